// tessrez-tree's calls of the system inside the test process: the opens of documents, reports and
// lists.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tree/system/system.h"

namespace
{

// The runner's opens: a document found in a walk or below the run's folder is never reached
// through a link, no open waits on a FIFO, and what was opened is told by its identity; a report
// is made when missing and never emptied by its open. An
// operand, as tessrez takes it, follows its link. The alarm is a hang guard only.
TEST(System, NoLinkBelowAWalkNoWaitOnAFifoAndTheFileItOpened)
{
    char made[] = "/tmp/tessrez-opener-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string dir = made;
    const std::string a = dir + "/a.djvu", fifo = dir + "/f.djvu";
    std::FILE *f = std::fopen(a.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("AT&T", f);
    std::fclose(f);
    ASSERT_EQ(mkdir((dir + "/s").c_str(), 0755), 0);
    f = std::fopen((dir + "/s/b.djvu").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(symlink("a.djvu", (dir + "/l.djvu").c_str()), 0);
    ASSERT_EQ(symlink("s", (dir + "/ls").c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct stat a_stat {
    };
    ASSERT_EQ(stat(a.c_str(), &a_stat), 0);
    // the file it opened, as the opener tells it and as the system tells it of the descriptor
    const auto is_a = [&a_stat](int fd, const file_facts &told) {
        file_facts facts;
        return fd >= 0 && describe_descriptor(fd, &facts) && facts.regular && told.regular &&
               facts.identity.device == static_cast<std::uint64_t>(a_stat.st_dev) &&
               facts.identity.inode == static_cast<std::uint64_t>(a_stat.st_ino) &&
               same_file(told.identity, facts.identity);
    };
    alarm(60);

    directory *d = open_directory(dir.c_str());
    ASSERT_NE(d, nullptr);
    for (const open_purpose purpose : {open_purpose::read, open_purpose::update}) {
        SCOPED_TRACE(purpose == open_purpose::update ? "for update" : "read-only");
        file_facts facts;
        const int fd = open_file_for_run(d, "a.djvu", purpose, &facts);
        EXPECT_TRUE(is_a(fd, facts));
        close(fd);
        errno = 0;
        EXPECT_EQ(open_file_for_run(d, "l.djvu", purpose), -1);
        EXPECT_EQ(errno, ELOOP);
        // a FIFO in a file's place is opened at once, and told for what it is
        const int fifo_fd = open_file_for_run(d, "f.djvu", purpose, &facts);
        ASSERT_GE(fifo_fd, 0);
        EXPECT_TRUE(facts.fifo);
        EXPECT_FALSE(facts.regular);
        close(fifo_fd);
    }
    EXPECT_EQ(open_subdirectory(d, "ls"), nullptr);
    close_directory(d);

    // below the run's folder, a part at a time
    file_facts facts;
    int fd = open_beneath(dir, "s/b.djvu", open_purpose::read);
    EXPECT_GE(fd, 0);
    close(fd);
    fd = open_beneath(dir, "./a.djvu", open_purpose::update, &facts);
    EXPECT_TRUE(is_a(fd, facts));
    close(fd);
    for (const char *through_a_link : {"l.djvu", "ls/b.djvu"}) {
        SCOPED_TRACE(through_a_link);
        errno = 0;
        EXPECT_EQ(open_beneath(dir, through_a_link, open_purpose::read), -1);
        EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
    }

    // an operand follows its link, as tessrez opens its file
    fd = open_file_for_run(nullptr, (dir + "/l.djvu").c_str(), open_purpose::read, &facts);
    EXPECT_TRUE(is_a(fd, facts));
    close(fd);

    // a FIFO as a file to read is opened at once, and a report on a FIFO without a reader is
    // refused at once
    std::FILE *read = open_stream(fifo.c_str(), open_purpose::read, &facts);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(kind_of_stream(read), stream_kind::pipe);
    EXPECT_TRUE(facts.fifo);
    std::fclose(read);
    errno = 0;
    EXPECT_EQ(open_stream(fifo.c_str(), open_purpose::add), nullptr);
    EXPECT_EQ(errno, ENXIO);
    // a report or a journal: made when missing, never emptied by the open
    const std::string report_path = dir + "/report_path.csv";
    std::FILE *report = open_stream(report_path.c_str(), open_purpose::add, &facts);
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(facts.regular);
    std::fputs("kept", report);
    std::fclose(report);
    report = open_stream(report_path.c_str(), open_purpose::add);
    ASSERT_NE(report, nullptr);
    std::fclose(report);
    std::FILE *again = std::fopen(report_path.c_str(), "rb");
    ASSERT_NE(again, nullptr);
    char text[8] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, again), 4u);
    std::fclose(again);
    std::remove(report_path.c_str());
    alarm(0);

    for (const char *name : {"/a.djvu", "/s/b.djvu", "/l.djvu", "/ls", "/f.djvu"})
        std::remove((dir + name).c_str());
    rmdir((dir + "/s").c_str());
    rmdir(dir.c_str());
}

} // namespace

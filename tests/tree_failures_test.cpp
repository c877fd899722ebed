// Failures in the middle of a book: a journal that fails, a close or a write of the document that
// fails, and times that cannot be given back; none leaves a book half converted or counted wrong.
// On Linux, with a library that makes a close fail once it has closed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "support.h"
#include "tree/records/record_check.h"
#include "tree_support.h"

namespace
{

// A journal that refuses a record in the middle of a book: the field is not written, and the
// fields already written get their old values back whether or not the journal takes the records
// of that, each give-back line only once its field is written back. The book is whole again.
TEST(TreeFailures, JournalThatFailsNeverLeavesABookHalfConverted)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    for (const char *from : {"2", "2+"}) {
        SCOPED_TRACE(std::string("journal records refused from the ") + from);
        scratch_dir dir;
        const std::string before = bundle({600, 600, 600});
        const std::string book = dir.file("book.djvu", before);
        const std::string journal = dir.path + "/j.csv";
        // the header is written at the journal's end, and each record at its own offset: the
        // book's times before the run and the first field's record go in the first write, the
        // second field's record in the second (without a sync: a synced journal takes all of a
        // file's records in one write)
        const run_result r =
            run_traced(tessrez_tree_binary(),
                       {"-f", "-P", journal, "-e", "trace=pwrite64", "-e",
                        std::string("inject=pwrite64:error=EIO:when=") + from, "-o", "/dev/null"},
                       {"-j", "1", "--no-sync", "--journal", journal, book, "300"});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, change_lines(book, {600, 600}, 300) + change_lines(book, {300}, 600));
        EXPECT_EQ(r.err.rfind(failure_line("Cannot write the journal", book, EIO), 0), 0u) << r.err;
        EXPECT_EQ(read_file(book), before);
    }
}

// A close of the document that fails after its writes: they may not all have reached it, so the
// file is opened again and its fields go back, last first, each after its line; the row counts
// no page rewritten, and under -P the file has its times again.
TEST(TreeFailures, AFailedCloseAfterTheWritesGivesTheFieldsBack)
{
    NATIVE_ONLY("a library is loaded into the program itself");
    LINUX_ONLY("a library loaded before the C library makes the close fail");
    if (std::string(CLOSE_FAILS_LIBRARY).empty() ||
        run_command({"ldd", tessrez_tree_binary()}).status != 0)
        GTEST_SKIP() << "the program is not linked dynamically here";
    scratch_dir dir;
    const std::string before = bundle({600, 150, 600});
    const std::string book = dir.file("book.djvu", before);
    const struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, book.c_str(), times, 0), 0);
    const std::string report_path = dir.path + "/r.csv";
    // the document's only close is the one after its writes
    const run_result r =
        run_command({"env", "LD_PRELOAD=" CLOSE_FAILS_LIBRARY, "TESSREZ_CLOSE_FAILS=" + book,
                     "ASAN_OPTIONS=verify_asan_link_order=0", tessrez_tree_binary(), "-j", "1",
                     "-P", "--report", report_path, "--journal", dir.path + "/j.csv", book, "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines(book, {600, 150, 600}, 300) + change_lines(book, {300}, 600) +
                         change_lines(book, {300}, 150) + change_lines(book, {300}, 600));
    const std::string failure = report("Cannot write", book, EIO);
    EXPECT_EQ(r.err, failure_line("Cannot write", book, EIO) + summary(1, 0, 0, 1) +
                         failures_in(report_path))
        << r.err;
    EXPECT_EQ(read_file(book), before);
    struct stat st {
    };
    ASSERT_EQ(stat(book.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(read_file(report_path), report_start_with_journal({book}, dir.path + "/j.csv") +
                                          csv_row(book, "failed", 0, failure, 0, "600 150 600"));
    // the journal has the book's times before its first write, each field's record before its
    // write, the times the writes left (here given back by -P already), and each give-back's
    // record after them
    const std::vector<std::size_t> offsets = info_field_offsets(before);
    const std::string identity = std::to_string(st.st_dev) + "," + std::to_string(st.st_ino);
    const std::string kept = "1000000000.000000000,1100000000.000000000," + identity;
    std::string records = checked_record(book + ",times-before," + kept);
    for (const auto &[at, from, to] :
         std::vector<std::tuple<std::size_t, int, int>>{{offsets[1], 600, 300},
                                                        {offsets[2], 150, 300},
                                                        {offsets[3], 600, 300},
                                                        {0, 0, 0},
                                                        {offsets[3], 300, 600},
                                                        {offsets[2], 300, 150},
                                                        {offsets[1], 300, 600}})
        records +=
            checked_record(at == 0 ? book + ",times-after," + kept
                                   : book + "," + std::to_string(at) + "," + std::to_string(from) +
                                         "," + std::to_string(to) + "," + identity);
    const std::string journal = read_file(dir.path + "/j.csv");
    ASSERT_GE(journal.size(), records.size());
    EXPECT_EQ(journal.substr(journal.size() - records.size()), records) << journal;
}

// A field's write that fails is not counted as rewritten: the second of three fails, and so does
// the give-back of the first, so the file holds one page at the new value, and its row says one.
TEST(TreeFailures, AFailedWriteIsNotCountedAsRewritten)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    const std::string book = dir.file("book.djvu", bundle({600, 600, 600}));
    const std::string report_path = dir.path + "/r.csv";
    const run_result r =
        run_traced(tessrez_tree_binary(),
                   {"-f", "-o", "/dev/null", "-P", book, "-e", "inject=pwrite64:error=EIO:when=2+"},
                   {"-j", "1", "--report", report_path, book, "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines(book, {600, 600}, 300));
    const std::string failure = report("Cannot write", book, EIO);
    EXPECT_EQ(r.err, failure_line("Cannot write", book, EIO) + summary(1, 1, 0, 1) +
                         failures_in(report_path))
        << r.err;
    EXPECT_EQ(read_file(book), bundle({300, 600, 600}));
    EXPECT_EQ(read_file(report_path),
              csv_header + csv_row(book, "failed", 1, failure, 0, "600 600 600"));
}

// -P on a file that the user may write but does not own, as in a folder shared by a group: the
// times cannot be given back, and that is known before the first write, so the file is failed
// whole instead of being left converted.
TEST(TreeFailures, KeepTimesOnAFileOfAnotherOwnerFailsBeforeAnyWrite)
{
    NATIVE_ONLY("the program runs as another user");
    NEED_PROGRAM("setpriv", "util-linux");
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the file to one user and run as another";
    scratch_dir dir;
    const std::string before = bundle({600, 150});
    const std::string book = dir.file("t/book.djvu", before);
    ASSERT_EQ(run_command({"chown", "-R", "65534:65534", dir.path}).status, 0);
    ASSERT_EQ(chown(book.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(book.c_str(), 0666), 0);
    const run_result r =
        run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     tessrez_tree_binary(), "-j", "1", "-P", dir.path + "/t", "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failure_line("Cannot give the file its times back", book, EPERM) +
                         summary(1, 0, 0, 1));
    EXPECT_EQ(read_file(book), before);
    // without -P the same user converts it
    const run_result plain =
        run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     tessrez_tree_binary(), "-j", "1", dir.path + "/t", "300"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(read_file(book), bundle({300, 300}));
}

} // namespace

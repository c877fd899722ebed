// The files tessrez-tree opens besides documents, and documents held by others: devices and FIFOs
// as reports and journals, a file another run holds, listed paths that would follow a link, and a
// list on a FIFO whose writer comes late.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support.h"
#include "tree_in_process.h"
#include "tree_support.h"

namespace
{

// Reports and journals are files: a device other than /dev/null or a terminal is refused as
// either, and a FIFO as a journal, a report to resume or a journal to undo, before any document is
// opened and without waiting for the FIFO's other end. /dev/null takes a report or a journal.
TEST(TreeFiles, DevicesAndFifosAreNoReportsOrJournals)
{
    LINUX_ONLY("devices and FIFOs of POSIX systems");
    scratch_dir dir;
    const std::string page = dir.file("t/a.djvu", single_page(600));
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string block;
    if (geteuid() == 0) {
        // a block device node of the test's own: the disk behind it need not exist
        block = dir.path + "/disk";
        ASSERT_EQ(mknod(block.c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    }
    const std::string t = dir.path + "/t";
    const struct {
        std::vector<std::string> args;
        std::string err; // empty: any refusal of the report that names it and writes nothing
    } cases[] = {
        {{"--report", "/dev/zero", t, "300"},
         "tessrez-tree: /dev/zero: A device, not a file: left as it is\n"},
        {{"--report", "/dev/full", t, "300"},
         "tessrez-tree: /dev/full: A device, not a file: left as it is\n"},
        {{"--journal", "/dev/zero", t, "300"},
         "tessrez-tree: /dev/zero: Not a journal, left as it is\n"},
        {{"--journal", fifo, t, "300"},
         "tessrez-tree: " + fifo + ": Not a journal, left as it is\n"},
        {{"--resume", fifo, t, "300"}, "tessrez-tree: " + fifo + ": Not a report to resume\n"},
        {{"--resume", "/dev/zero", t, "300"}, "tessrez-tree: /dev/zero: Not a report to resume\n"},
        {{"--undo", fifo}, "tessrez-tree: " + fifo + ": Not a journal\n"},
        {{"--undo", "/dev/zero"}, "tessrez-tree: /dev/zero: Not a journal\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const tree_run_result r = run_tree(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(page), single_page(600));
    }
    if (!block.empty()) {
        const tree_run_result r = run_tree({"--report", block, t, "300"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(block), std::string::npos) << r.err;
        EXPECT_EQ(read_file(page), single_page(600));
    }
    for (const char *option : {"--report", "--journal"}) {
        SCOPED_TRACE(option);
        const tree_run_result r = run_tree({option, "/dev/null", t, "300"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, change_lines(page, {600}, 300));
        if (r.in_process) {
            EXPECT_EQ(r.summary.taken, 1u);
            EXPECT_EQ(r.summary.pages, 1);
        }
        EXPECT_EQ(read_file(page), single_page(300));
        write_file(page, single_page(600));
    }
}

// A file that another run is rewriting, which holds its lock, is failed at once and left as it
// is; a rehearsal and a list do not need the lock; --undo takes it too.
TEST(TreeFiles, AFileAnotherRunHoldsIsFailedAtOnceAndLeftAsItIs)
{
    LINUX_ONLY("flock, as the other run takes it");
    scratch_dir dir;
    const std::string t = dir.path + "/t";
    const std::string a = dir.file("t/a.djvu", bundle({600, 600}));
    const std::string b = dir.file("t/b.djvu", bundle({600, 600}));
    const std::string c = dir.file("t/c.djvu", bundle({600, 600}));
    const int held = open(b.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    tree_run_result r = run_tree({"-n", "-j", "1", t, "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.in_process) {
        EXPECT_TRUE(r.summary.rehearsal);
        EXPECT_EQ(r.summary.taken, 3u);
        EXPECT_EQ(r.summary.pages, 6);
        EXPECT_EQ(r.summary.failed, 0u);
    }
    r = run_tree({"--list", "-q", "-j", "1", t});
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.in_process) {
        EXPECT_TRUE(r.summary.list);
        EXPECT_EQ(r.summary.taken, 3u);
        EXPECT_EQ(r.summary.failed, 0u);
        ASSERT_EQ(r.summary.resolutions.count({600, "none"}), 1u);
        EXPECT_EQ(r.summary.resolutions.at({600, "none"}).pages, 6);
        EXPECT_EQ(r.summary.resolutions.at({600, "none"}).files, 3);
    }

    const std::string journal = dir.path + "/j.csv";
    r = run_tree({"-j", "1", "--journal", journal, t, "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines(a, {600, 600}, 300) + change_lines(c, {600, 600}, 300));
    EXPECT_EQ(r.err,
              failure_line("File in use by another run", b) + summary(3, 4, 0, 1) + in_use_hint(1));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 3u);
        EXPECT_EQ(r.summary.pages, 4);
        EXPECT_EQ(r.summary.failed, 1u);
        EXPECT_EQ(r.summary.not_writable, 0u);
    }
    EXPECT_EQ(read_file(a), bundle({300, 300}));
    EXPECT_EQ(read_file(b), bundle({600, 600}));
    EXPECT_EQ(read_file(c), bundle({300, 300}));

    // the undo meets a file that a run holds: it is left, and reported
    ASSERT_EQ(flock(held, LOCK_UN), 0);
    const int held_a = open(a.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(held_a, LOCK_EX | LOCK_NB), 0);
    r = run_tree({"--undo", journal, "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              failure_line("File in use by another run", a) +
                  failure_line("File in use by another run", a) +
                  "tessrez-tree: 2 fields given back, 0 already old, 0 changed since, 2 failed, 1 "
                  "times given back\n");
    EXPECT_EQ(read_file(a), bundle({300, 300}));
    EXPECT_EQ(read_file(c), bundle({600, 600}));
    close(held_a);
    close(held);
}

// Listed paths follow the walk's rule: from the folder the run starts in, no link in any of their
// parts is followed, so a directory swapped for a link between the listing and the run takes the
// run nowhere else, and a listed link is not a regular file.
TEST(TreeFiles, ListedPathsFollowNoLinkBelowTheRunsFolder)
{
    LINUX_ONLY("links of POSIX systems");
    NATIVE_ONLY("the run starts in a folder of the test's");
    scratch_dir dir;
    const std::string outside = dir.file("outside/a.djvu", single_page(600));
    dir.file("outside/b.djvu", single_page(600));
    dir.file("t/sub/a.djvu", single_page(600));
    dir.file("t/sub/b.djvu", single_page(600));
    const std::string kept = dir.file("t/kept.djvu", single_page(600));
    ASSERT_EQ(symlink("kept.djvu", (dir.path + "/t/link.djvu").c_str()), 0);
    const std::string was_a_file = dir.file("t/was-a-file.djvu", single_page(600));
    // listed, then t/sub swapped for a link to outside, and a FIFO put in a listed file's place:
    // it is never waited on
    write_file(dir.path + "/list", "t/sub/a.djvu\n" + dir.path + "/t/sub/b.djvu\nt/link.djvu\n" +
                                       "t/was-a-file.djvu\n./t/kept.djvu\n");
    ASSERT_EQ(rename((dir.path + "/t/sub").c_str(), (dir.path + "/moved").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (dir.path + "/t/sub").c_str()), 0);
    ASSERT_EQ(unlink(was_a_file.c_str()), 0);
    ASSERT_EQ(mkfifo(was_a_file.c_str(), 0600), 0);
    const tree_run_result r = run_tree({"-j", "1", "--files-from", "list", "300"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines("./t/kept.djvu", {600}, 300));
    EXPECT_EQ(r.err,
              failure_line("Cannot open djvu file.", "t/sub/a.djvu", ENOTDIR) +
                  failure_line("Cannot open djvu file.", dir.path + "/t/sub/b.djvu", ENOTDIR) +
                  failure_line("Not a regular file", "t/link.djvu") +
                  failure_line("Not a regular file", "t/was-a-file.djvu") + summary(5, 1, 0, 4));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 5u);
        EXPECT_EQ(r.summary.found, 5u);
        EXPECT_EQ(r.summary.pages, 1);
        EXPECT_EQ(r.summary.failed, 4u);
        EXPECT_EQ(r.summary.not_djvu, 0u);
    }
    EXPECT_EQ(read_file(outside), single_page(600));
    EXPECT_EQ(read_file(dir.path + "/outside/b.djvu"), single_page(600));
    EXPECT_EQ(read_file(dir.path + "/moved/a.djvu"), single_page(600));
    EXPECT_EQ(read_file(kept), single_page(300));
}

// A list on a FIFO is opened without waiting for its writer, and read whole once one comes: the
// run waits for it, and does not take the FIFO's emptiness before then for the list's end.
TEST(TreeFiles, AListOnAFifoIsReadWholeWhenItsWriterComesLate)
{
    LINUX_ONLY("FIFOs of POSIX systems");
    NATIVE_ONLY("the program's threads are read from /proc");
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", bundle({600, 150}));
    const std::string list = dir.path + "/list";
    ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
    run_options options;
    options.seconds = 60; // a hang guard only
    const started_command c = start_tessrez_tree({"-j", "1", "--files-from", list, "300"}, options);
    const bool waiting = wait_until_waiting_in(c.pid, "poll");
    // never waiting for a reader that has gone
    const int writer = open(list.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (!waiting || writer < 0) {
        finish_tessrez(c);
        FAIL() << "the run did not wait for the list's writer";
    }
    const std::string lines = a + "\n" + b + "\n";
    ASSERT_EQ(write(writer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    close(writer);
    const run_result r = finish_tessrez(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(a, {600}, 300) + change_lines(b, {600, 150}, 300));
    EXPECT_EQ(r.err, summary(2, 3, 0, 0));
    EXPECT_EQ(read_file(a), single_page(300));
    EXPECT_EQ(read_file(b), bundle({300, 300}));
}

// Another program that writes a document in place and holds the file's flock while it does so,
// exclusive or shared, is never raced by a run: a run that meets the file while the program holds
// it fails it at once as another run's, writes none of it and ends with status 1, and the
// program's write stands, byte for byte; while a run holds a file, the program's lock waits.
TEST(TreeFiles, AProgramThatHoldsTheFilesFlockIsNeverRaced)
{
    LINUX_ONLY("flock, as another program takes it");
    const struct {
        const char *name;
        int lock;
    } kinds[] = {{"LOCK_EX", LOCK_EX}, {"LOCK_SH", LOCK_SH}};
    for (const auto &kind : kinds) {
        for (const char *jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string(kind.name) + ", -j " + jobs);
            scratch_dir dir;
            const std::string t = dir.path + "/t";
            const std::string a = dir.file("t/a.djvu", bundle({600, 600}));
            const std::string b = dir.file("t/b.djvu", bundle({600, 600}));
            const std::string report = dir.path + "/r.csv";
            // the program's own change, of the same size, made once its lock is held and the run
            // is over
            const std::string changed = bundle({600, 150});
            int ready[2], go[2];
            ASSERT_EQ(pipe(ready), 0);
            ASSERT_EQ(pipe(go), 0);
            const pid_t writer = fork();
            ASSERT_GE(writer, 0);
            if (writer == 0) {
                const int fd = open(b.c_str(), O_RDWR | O_CLOEXEC);
                char byte = fd >= 0 && flock(fd, kind.lock) == 0 ? 'y' : 'n';
                if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1)
                    _exit(2);
                const auto size = static_cast<ssize_t>(changed.size());
                _exit(pwrite(fd, changed.data(), changed.size(), 0) == size ? 0 : 1);
            }
            close(ready[1]);
            close(go[0]);
            char byte = 0;
            ASSERT_EQ(read(ready[0], &byte, 1), 1);
            ASSERT_EQ(byte, 'y');

            const tree_run_result r = run_tree({"-q", "-j", jobs, "--report", report, t, "300"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, failure_line("File in use by another run", b) + summary(2, 2, 0, 1) +
                                 failures_in(report) + in_use_hint(1));
            EXPECT_EQ(read_file(a), bundle({300, 300}));
            EXPECT_EQ(read_file(b), bundle({600, 600}));
            EXPECT_NE(read_file(report).find(b + ",failed,0,"), std::string::npos);

            ASSERT_EQ(write(go[1], "w", 1), 1);
            int status = -1;
            ASSERT_EQ(waitpid(writer, &status, 0), writer);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(read_file(b), changed);
            close(ready[0]);
            close(go[1]);
        }
    }

    // the run holds a file from its open to its close: the program's lock waits meanwhile
    NATIVE_ONLY("the program's threads are read from /proc");
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", bundle({600, 600}));
    held_run held({"-j", "1", dir.path + "/t", "300"});
    EXPECT_TRUE(held.wait_until_waiting_in("pipe_write"));
    // told once the run is over: a failure's text written now would wait on the full pipe
    const int fd = open(a.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<std::string> taken_meanwhile;
    for (const auto &kind : kinds)
        if (fd >= 0 && (flock(fd, kind.lock | LOCK_NB) == 0 || errno != EWOULDBLOCK))
            taken_meanwhile.push_back(kind.name);
    const tree_run_result r = held.finish();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(taken_meanwhile, std::vector<std::string>{});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(read_file(a), bundle({300, 300}));
    close(fd);
}

} // namespace

// The walk that the jobs share (-j more than 1): a directory met again, excludes of directories
// only, a directory gone between its listing and its open, and what a stop leaves of the walk and
// its counts. Where a run is held on a full pipe, or stopped by a signal, it is the program's;
// otherwise it is made in the test's process.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tree_in_process.h"
#include "tree_read_back.h"
#include "tree_support.h"

namespace
{

long rows_whose_result_is(const std::string &report, const std::string &result)
{
    long rows = 0;
    for (const std::vector<std::string> &fields : csv_records(report))
        rows += fields.size() > 1 && fields[1] == result;
    return rows;
}

long lines_in(const std::string &text)
{
    long lines = 0;
    for (const char c : text)
        lines += c == '\n';
    return lines;
}

} // namespace

// A directory named again inside another operand is walked once, whichever job meets it first:
// each of its files is taken once, and the other meeting is a repeat.
TEST(SharedWalk, ADirectoryMetAgainIsARepeat)
{
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        scratch_dir dir;
        for (int i = 0; i < 20; ++i)
            dir.file("t/sub/" + std::to_string(100 + i) + ".djvu", single_page(600));
        dir.file("t/top.djvu", single_page(600));
        const std::string report = dir.path + "/r.csv";
        const tree_run_result r =
            run_tree({"-j", jobs, "--report", report, dir.path + "/t", dir.path + "/t/sub", "300"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_in(r.out), 21);
        EXPECT_EQ(rows_whose_result_is(report, "rewritten"), 21);
        EXPECT_EQ(rows_whose_result_is(report, "repeat"), 1);
        EXPECT_EQ(r.err, summary(21, 21, 0, 0, 1));
        if (r.in_process) {
            EXPECT_EQ(r.summary.repeats, 1u);
            EXPECT_EQ(r.summary.found, 21u);
        }
    }
}

// A pattern that ends in a slash leaves out directories alone: a file of the same name is taken.
TEST(SharedWalk, APatternEndingInASlashLeavesOutDirectoriesOnly)
{
    struct pattern_case {
        const char *pattern;
        long taken;
    };
    const pattern_case table[] = {{"sub*/", 2}, {"sub*", 1}};
    for (const char *jobs : {"1", "4"}) {
        for (const pattern_case &p : table) {
            SCOPED_TRACE(std::string("-j ") + jobs + " --exclude " + p.pattern);
            scratch_dir dir;
            dir.file("t/sub1.djvu", single_page(600));
            dir.file("t/sub2/x.djvu", single_page(600));
            dir.file("t/sub2/deeper/y.djvu", single_page(600));
            dir.file("t/keep.djvu", single_page(600));
            const tree_run_result r =
                run_tree({"-q", "-j", jobs, "--exclude", p.pattern, "t", "300"}, dir.path);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, summary(static_cast<std::size_t>(p.taken), p.taken, 0, 0));
            EXPECT_EQ(read_file(dir.path + "/t/sub2/x.djvu"), single_page(600));
            EXPECT_EQ(read_file(dir.path + "/t/keep.djvu"), single_page(300));
            EXPECT_EQ(read_file(dir.path + "/t/sub1.djvu"), single_page(p.taken == 2 ? 300 : 600));
        }
    }
}

// A run stopped by a refused line counts the rest of the walk it shares, so that the summary says
// how many files of the whole tree were not taken.
TEST(SharedWalk, AStopByARefusedLineStillCountsTheWholeWalk)
{
    LINUX_ONLY("/dev/full");
    scratch_dir dir;
    for (int d = 0; d < 5; ++d)
        for (int i = 0; i < 30; ++i)
            dir.file("t/" + std::to_string(d) + "/" + std::to_string(100 + i) + ".djvu",
                     single_page(600));
    const tree_run_result r = run_tree({"-j", "4", "t", "300"}, dir.path, "/dev/full");
    EXPECT_EQ(r.status, 3);
    const std::string last = r.err.substr(r.err.rfind("tessrez-tree: stopped"));
    EXPECT_NE(r.err.find(" of 150 files not taken\n"), std::string::npos) << r.err;
    if (r.in_process) {
        EXPECT_EQ(r.summary.found, 150u);
        EXPECT_LT(r.summary.taken, 150u);
        EXPECT_FALSE(r.summary.walk_abandoned);
    }
}

// A directory listed by a job and gone before a job opens it is named and counted, with the walk
// shared as with one job. The jobs are held on their first change lines by a full pipe, with a's
// entries listed and its last, a directory, not yet reached, while that directory is moved away.
TEST(SharedWalk, ADirectoryGoneBetweenItsListingAndItsOpenIsNamedAndCounted)
{
    LINUX_ONLY("a pipe held full, and the program's threads read from /proc");
    NATIVE_ONLY("the program's threads are read from /proc");
    scratch_dir dir;
    const std::string t = dir.path + "/t";
    for (int i = 0; i < 400; ++i)
        dir.file("t/a/" + std::to_string(1000 + i) + ".djvu", single_page(600));
    dir.file("t/a/zz/x.djvu", single_page(600));
    held_run held({"-j", "2", t, "300"});
    // a job writes a change line of one of a's files: a is listed, zz its last entry
    EXPECT_TRUE(held.wait_until_waiting_in("pipe_write"));
    ASSERT_EQ(rename((t + "/a/zz").c_str(), (dir.path + "/zz").c_str()), 0);
    const tree_run_result r = held.finish();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, failure_line("Vanished during the run", t + "/a/zz", ENOENT) +
                         summary(401, 400, 0, 1) + vanished_hint(1));
    EXPECT_EQ(read_file(dir.path + "/zz/x.djvu"), single_page(600));
}

// A stop by a signal ends the walk the jobs share where it is: what it had not listed is not
// counted, and the summary says the walk was not finished.
TEST(SharedWalk, AStopBySignalEndsTheListing)
{
    LINUX_ONLY("POSIX signals");
    NATIVE_ONLY("the program's open directories are read from /proc");
    scratch_dir dir;
    const std::string t = dir.path + "/t";
    for (int d = 0; d < 3; ++d)
        for (int i = 0; i < 200; ++i)
            dir.file("t/" + std::to_string(d) + "/" + std::to_string(1000 + i) + ".djvu",
                     single_page(600));
    held_output held = held_on_full_pipe();
    const started_command c = start_tessrez_tree({"-j", "2", t, "300"}, held.options);
    hand_over(held);
    // the jobs are in the first folder, the others listed and not yet entered
    EXPECT_TRUE(wait_until_open(c.pid, t + "/0"));
    kill(c.pid, SIGTERM);
    // the pipe is read once the stop is taken, so that the jobs cannot run through the tree first
    while (read_file(c.err_name).find("stopping once the files in progress are done") ==
           std::string::npos)
        std::this_thread::yield();
    read_what_follows(held);
    const run_result r = finish_tessrez(c);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    const std::string stopped = "tessrez-tree: stopped with ";
    const std::size_t at = r.err.find(stopped);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(line.find(" files found so far not taken, and the walk not finished"),
              std::string::npos)
        << line;
    // the files found so far are those of the folder the jobs were in, not the whole tree
    long not_taken = 0, found = 0;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "tessrez-tree: stopped with %ld of the %ld files found so far",
                          &not_taken, &found),
              2)
        << line;
    EXPECT_LT(found, 600);
    // the last folder was never entered
    EXPECT_EQ(read_file(t + "/2/1000.djvu"), single_page(600));
}

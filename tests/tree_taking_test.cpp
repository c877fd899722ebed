// How tessrez-tree takes each file it finds, made in the test's process: a FIFO, a file of two
// names, the list's rows of a repeat, and the folder a file named alone is counted under.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"
#include "tree_in_process.h"
#include "tree_read_back.h"
#include "tree_support.h"

namespace
{

std::vector<std::vector<std::string>> rows_whose_result_is(const std::string &report,
                                                           const std::string &result)
{
    std::vector<std::vector<std::string>> rows;
    for (const std::vector<std::string> &fields : csv_records(report))
        if (fields.size() > 1 && fields[1] == result)
            rows.push_back(fields);
    return rows;
}

} // namespace

// A FIFO named as an operand is never opened for its reader to come, nor read: it fails as no
// regular file, and the run goes on to its end.
TEST(TreeTaking, FifoNamedAsAnOperandFailsAsNoRegularFile)
{
    LINUX_ONLY("FIFOs");
    scratch_dir dir;
    const std::string fifo = dir.path + "/pipe.djvu";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string page = dir.file("page.djvu", single_page(600));
    const tree_run_result r = run_tree({"-j", "1", fifo, page, "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines(page, {600}, 300));
    EXPECT_EQ(r.err, failure_line("Not a regular file", fifo) + summary(2, 1, 0, 1));
    EXPECT_EQ(read_file(page), single_page(300));
    if (r.in_process) {
        EXPECT_EQ(r.summary.failed, 1u);
        EXPECT_EQ(r.summary.taken, 2u);
    }
}

// A file of two names in one tree is taken under the first name a job meets and is a repeat
// under the other, whatever the number of jobs: its pages are rewritten once.
TEST(TreeTaking, FileOfTwoNamesIsTakenOnce)
{
    LINUX_ONLY("hard links");
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        scratch_dir dir;
        const std::string book = dir.file("a/book.djvu", bundle({600, 150}));
        const std::string other = dir.path + "/a/sub/same.djvu";
        ASSERT_EQ(mkdir((dir.path + "/a/sub").c_str(), 0700), 0);
        ASSERT_EQ(link(book.c_str(), other.c_str()), 0);
        const std::string report = dir.path + "/r.csv";
        const tree_run_result r =
            run_tree({"-j", jobs, "--report", report, dir.path + "/a", "300"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto rewritten = rows_whose_result_is(report, "rewritten");
        const auto repeats = rows_whose_result_is(report, "repeat");
        ASSERT_EQ(rewritten.size(), 1u);
        ASSERT_EQ(repeats.size(), 1u);
        EXPECT_NE(rewritten[0][0], repeats[0][0]);
        EXPECT_EQ(r.out, change_lines(rewritten[0][0], {600, 150}, 300));
        EXPECT_EQ(r.err, summary(1, 2, 0, 0, 1));
        EXPECT_EQ(read_file(book), bundle({300, 300}));
        if (r.in_process) {
            EXPECT_EQ(r.summary.repeats, 1u);
        }
    }
}

// A list's report gives a repeat the list's own columns, as every other row of it has.
TEST(TreeTaking, ListReportsARepeatInItsOwnColumns)
{
    scratch_dir dir;
    dir.file("a/book.djvu", bundle({600, 150}));
    const std::string report = dir.path + "/l.csv";
    const tree_run_result r =
        run_tree({"--list", "-q", "-j", "1", "--report", report, "a", "a"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto records = csv_records(report);
    ASSERT_FALSE(records.empty());
    const auto repeats = rows_whose_result_is(report, "repeat");
    ASSERT_EQ(repeats.size(), 1u);
    EXPECT_EQ(repeats[0][0], "a");
    EXPECT_EQ(repeats[0].size(), records[0].size());
    EXPECT_EQ(rows_whose_result_is(report, "page").size(), 2u);
    if (r.in_process) {
        EXPECT_EQ(r.summary.repeats, 1u);
    }
}

// With --depth, a file named alone is counted under its own folder, which no PATH is above.
TEST(TreeTaking, FileNamedAloneIsCountedUnderItsOwnFolder)
{
    struct named_alone {
        std::string operand, folder;
    };
    scratch_dir dir;
    const std::vector<named_alone> table = {
        {"a/b/book.djvu", "a/b"},
        {"book.djvu", "."},
        {dir.path + "/a/book.djvu", dir.path + "/a"},
    };
    for (const named_alone &n : table) {
        SCOPED_TRACE(n.operand);
        scratch_dir fresh;
        fresh.file("a/b/book.djvu", single_page(600));
        fresh.file("a/book.djvu", single_page(600));
        fresh.file("book.djvu", single_page(600));
        std::string operand = n.operand, folder = n.folder;
        if (operand.rfind(dir.path, 0) == 0) {
            operand = fresh.path + operand.substr(dir.path.size());
            folder = fresh.path + folder.substr(dir.path.size());
        }
        const tree_run_result r =
            run_tree({"--list", "-q", "--depth", "1", "-j", "1", operand}, fresh.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), folder);
        if (r.in_process) {
            ASSERT_EQ(r.summary.resolutions_by_folder.size(), 1u);
            EXPECT_EQ(r.summary.resolutions_by_folder.begin()->first, folder);
        }
    }
}

// A list of paths on a standard input that the program was started without reads as empty: the
// run takes its other operands and nothing else.
TEST(TreeTaking, ListOnAClosedStandardInputIsEmpty)
{
    scratch_dir dir;
    const std::string page = dir.file("page.djvu", single_page(600));
    run_options closed_input;
    closed_input.closed = {0};
    const run_result r =
        run_tessrez_tree({"-j", "1", "--files-from", "-", page, "300"}, closed_input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, change_lines(page, {600}, 300));
    EXPECT_EQ(r.err, summary(1, 1, 0, 0));
    EXPECT_EQ(read_file(page), single_page(300));
}

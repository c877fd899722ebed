// tessrez-tree --resume: a run stopped and resumed from its report takes each file once, and only
// rows of the same resolution and values, from the run's own folder, count as done.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support.h"
#include "tree_in_process.h"
#include "tree_piped.h"
#include "tree_read_back.h"
#include "tree_support.h"

namespace
{

// After a stop, by a signal or by SIGKILL, --resume takes what the report does not record as
// done: every file ends with one row of its own, and the bytes of one whole run.
TEST(TreeResume, AfterAStopEveryFileHasOneRowAndTheBytesOfOneWholeRun)
{
    LINUX_ONLY("POSIX signals");
    std::mt19937 random(1224);
    const int files = 40, pages = 20;
    for (const int signal : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGKILL");
        scratch_dir dir;
        const std::vector<std::string> paths = make_bundles(dir, files, pages);
        const std::string report_path = dir.path + "/r.csv";
        piped_run run = start_piped({"-j", "8", "--report", report_path, dir.path, "300"});
        ASSERT_TRUE(read_lines(run, std::uniform_int_distribution<std::size_t>(1, 400)(random)));
        const auto lines_before = std::count(run.text.begin(), run.text.end(), '\n');
        stop_piped(run, signal);
        const run_result stopped = finish_piped(run);
        EXPECT_EQ(stopped.status, 128 + signal);
        const std::size_t done = rows_of(read_file(report_path)).size();
        ASSERT_LT(done, paths.size()) << lines_before << " lines read before the stop\n"
                                      << stopped.err;

        const run_result r =
            run_tessrez_tree({"-j", "4", "--resume", report_path, dir.path, "300"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::size_t taken = paths.size() - done;
        EXPECT_NE(r.err.find(std::to_string(taken) + " files taken"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(", " + std::to_string(done) + " done before\n"), std::string::npos)
            << r.err;
        std::map<std::string, int> rows;
        for (const std::string &row : rows_of(read_file(report_path))) {
            ++rows[path_of(row)];
            // A file whose last field was written when the kill came has no row yet: the
            // resumed run finds nothing to change in it.
            const bool unchanged = row.find(",unchanged,0,,20,") != std::string::npos;
            EXPECT_TRUE(row.find(",rewritten,") != std::string::npos ||
                        (signal == SIGKILL && unchanged))
                << row;
        }
        for (const std::string &p : paths) {
            EXPECT_EQ(rows[p], 1) << p;
            EXPECT_EQ(read_file(p), rewritten_bundle(pages)) << p;
        }
        EXPECT_EQ(rows.size(), paths.size());
    }
}

TEST(TreeResume, OnlyRowsOfTheSameResolutionAndValuesCountAsDone)
{
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", single_page(600));
    const std::string report_path = dir.path + "/r.csv";
    ASSERT_EQ(run_tree({"-j", "1", "--report", report_path, a, "300"}).status, 0);
    const std::string made = read_file(report_path);
    // A resume at another resolution, or with other values, would rewrite every file under the
    // name of a resume: refused before any document is opened.
    const struct {
        std::vector<std::string> args;
        std::string why;
    } refused[] = {
        {{"--resume", report_path, dir.path + "/t", "150"},
         "The report was made at 300; --resume goes on at 300, not 150"},
        {{"--from", "600", "--resume", report_path, dir.path + "/t", "300"},
         "The report was made without --from; --resume goes on without --from, not with --from "
         "600"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.why);
        const tree_run_result r = run_tree(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, failure_line(c.why.c_str(), report_path));
        EXPECT_EQ(read_file(report_path), made);
        EXPECT_EQ(read_file(a), single_page(300));
        EXPECT_EQ(read_file(b), single_page(600));
    }
    // A report of an earlier version may mix rows of several values: the first row with a value
    // is its run's, and only rows of the resume's value and values count as done.
    const std::string mixed = csv_header + csv_row(b, "rewritten", 1, "", 0, "600", 150) +
                              csv_row(a, "rewritten", 1, "", 0, "600") +
                              csv_row(a, "unchanged", 0, "", 1, "150", 150, "300");
    write_file(report_path, mixed);
    tree_run_result r = run_tree({"-j", "1", "--resume", report_path, dir.path + "/t", "150"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(a, {300}, 150));
    if (r.in_process) {
        EXPECT_TRUE(r.summary.resumed);
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.pages, 1);
        EXPECT_EQ(r.summary.done_before, 1u);
    }
    EXPECT_EQ(read_file(report_path), mixed + csv_row(a, "rewritten", 1, "", 0, "300", 150));
    // and rows that count
    r = run_tree({"-j", "1", "--resume", report_path, dir.path + "/t", "150"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tessrez-tree: 0 files taken, 0 pages rewritten, 0 kept, 0 without pages, 0 "
                     "failed, 2 done before\n");
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 0u);
        EXPECT_EQ(r.summary.done_before, 2u);
    }
    // A report that is not one cannot be resumed.
    const std::string text = dir.file("notes.csv", "a,b\r\n");
    r = run_tree({"--resume", text, dir.path + "/t", "150"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, failure_line("Not a report to resume", text));
    EXPECT_EQ(read_file(text), "a,b\r\n");
}

// A report is resumed from the folder its run was started in: from another, whose files may have
// the same relative names, it is refused before any document is opened. A file of two names,
// done under one of them, is done before under the other too.
TEST(TreeResume, OnlyFromItsOwnFolderAndEachFileOnceWhateverItsNames)
{
    NATIVE_ONLY("the runs start in folders of the test's");
    LINUX_ONLY("hard links");
    scratch_dir dir;
    const std::string one = dir.path + "/one", two = dir.path + "/two";
    dir.file("one/t/a.djvu", single_page(600));
    const std::string other = dir.file("two/t/a.djvu", single_page(600));
    tree_run_result r = run_tree({"-q", "--report", "r.csv", "t", "300"}, one);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string report = read_file(one + "/r.csv");
    EXPECT_EQ(report, report_start(one) + csv_row("t/a.djvu", "rewritten", 1, "", 0, "600"));
    // the folder's row names where the run was started
    const auto records = named_records(one + "/r.csv");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("result"), "folder");
    EXPECT_EQ(records[0].at("path"), one);

    r = run_tree({"--resume", "../one/r.csv", "t", "300"}, two);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tessrez-tree: ../one/r.csv: The report was made in another folder, " + one +
                         "; --resume goes on from there\n");
    EXPECT_EQ(read_file(other), single_page(600));
    EXPECT_EQ(read_file(one + "/r.csv"), report);
    // the same folder by another name is the same folder
    const std::string alias = dir.path + "/alias";
    ASSERT_EQ(symlink(one.c_str(), alias.c_str()), 0);
    r = run_tree({"-q", "--resume", "r.csv", "t", "300"}, alias);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 0u);
        EXPECT_EQ(r.summary.done_before, 1u);
    }

    // z.djvu is a second name of a.djvu, which the report has as done; the run that made it
    // stopped before it met z.djvu.
    ASSERT_EQ(link((one + "/t/a.djvu").c_str(), (one + "/t/z.djvu").c_str()), 0);
    write_file(one + "/r.csv", report);
    r = run_tree({"--resume", "r.csv", "t", "300"}, one);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tessrez-tree: 0 files taken, 0 pages rewritten, 0 kept, 0 without pages, "
                     "0 failed, 2 done before\n");
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 0u);
        EXPECT_EQ(r.summary.done_before, 2u);
        EXPECT_EQ(r.summary.repeats, 0u);
    }
    EXPECT_EQ(read_file(one + "/t/z.djvu"), single_page(300));
    EXPECT_EQ(read_file(one + "/r.csv"), report);
}

} // namespace

// tessrez-tree --resume: a run stopped and resumed from its report takes each file once, and only
// rows of the same resolution and values, from the run's own folder, count as done.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// A run of several --from values records them in one quoted field, so that its report is resumed
// with the same values: a comma of theirs never makes a column of its own.
TEST(TreeResume, ARunOfSeveralFromValuesIsResumed)
{
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", bundle({150, 300}));
    const std::string report_path = dir.path + "/r.csv";
    tree_run_result r =
        run_tree({"-j", "1", "--from", "600,150", "--report", report_path, a, "72"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(report_path),
              report_start() + a + ",rewritten,1,,0,600,72,,\"600,150\"\r\n");
    r = run_tree({"-j", "1", "--from", "600,150", "--resume", report_path, dir.path + "/t", "72"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, b + ": converting DPI 150 to 72\n");
    EXPECT_EQ(read_file(a), single_page(72));
    EXPECT_EQ(read_file(b), bundle({72, 300}));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.done_before, 1u);
    }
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

namespace
{

// Every file's bytes, by its path.
std::map<std::string, std::string> bytes_of(const std::vector<std::string> &paths)
{
    std::map<std::string, std::string> bytes;
    for (const std::string &p : paths)
        bytes[p] = read_file(p);
    return bytes;
}

// The day's path as the README writes it: a run with a report and a journal, stopped (here after
// a few change lines, at several points), resumed with the report alone, which adds to the run's
// journal, then undone from the journal: every byte of every file is back. Resumed without a
// journal, the undo says how many rewritten files it cannot give back.
TEST(TreeResume, StoppedResumedAndUndoneGivesEveryByteBack)
{
    LINUX_ONLY("POSIX signals");
    for (const bool journal_kept : {true, false}) {
        for (const std::size_t lines : {1u, 100u, 300u}) {
            SCOPED_TRACE(std::to_string(lines) +
                         (journal_kept ? " lines" : " lines, --no-journal"));
            scratch_dir dir;
            // more files than the two jobs hold at once (64 each), which a stop lets them finish
            const std::vector<std::string> paths = make_bundles(dir, 300, 4);
            const std::map<std::string, std::string> before = bytes_of(paths);
            const std::string report = dir.path + "/run.csv", journal = dir.path + "/run.journal";
            piped_run run =
                start_piped({"-j", "2", "--report", report, "--journal", journal, dir.path, "300"});
            ASSERT_TRUE(read_lines(run, lines));
            stop_piped(run, SIGINT);
            EXPECT_EQ(finish_piped(run).status, 128 + SIGINT);
            const std::string stopped = read_file(report);
            // the rows after the header and the folder's
            const auto done =
                static_cast<std::size_t>(std::count(stopped.begin(), stopped.end(), '\n') - 2);
            ASSERT_LT(done, paths.size());

            std::vector<std::string> args{"-q", "--resume", report, dir.path, "300"};
            if (!journal_kept)
                args.insert(args.begin(), "--no-journal");
            const run_result resumed = run_tessrez_tree(args);
            EXPECT_EQ(resumed.status, 0) << resumed.err;
            const std::string adding =
                "tessrez-tree: " + report + ": adding to the run's journal " + journal + "\n";
            EXPECT_EQ(resumed.err.rfind(adding, 0) == 0, journal_kept) << resumed.err;
            for (const std::string &p : paths)
                EXPECT_TRUE(read_file(p) == rewritten_bundle(4)) << p;

            const run_result undo = run_tessrez_tree({"-q", "--undo", journal});
            if (journal_kept) {
                EXPECT_EQ(undo.status, 0) << undo.err;
                EXPECT_EQ(undo.err.find("no record"), std::string::npos) << undo.err;
                EXPECT_TRUE(bytes_of(paths) == before);
            } else {
                const std::size_t left = paths.size() - done;
                EXPECT_EQ(undo.status, 1) << undo.err;
                EXPECT_NE(undo.err.find("tessrez-tree: " + report + ": " + std::to_string(left) +
                                        (left == 1 ? " file the report says was rewritten has"
                                                   : " files the report says were rewritten have") +
                                        " no record in " + journal),
                          std::string::npos)
                    << undo.err;
            }
        }
    }
}

// A resume of a run with a journal at another value, --from or --fit, or whose journal is gone,
// is refused before any document is opened, with its reason: nothing is written.
TEST(TreeResume, AResumeOfAnotherRunIsRefusedAndWritesNothing)
{
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", bundle({600, 150}));
    const std::string report = dir.path + "/r.csv", journal = dir.path + "/j.csv";
    ASSERT_EQ(
        run_tree({"-q", "-j", "1", "--report", report, "--journal", journal, a, "300"}).status, 0);
    const std::string report_text = read_file(report), journal_text = read_file(journal);
    EXPECT_EQ(report_text.substr(0, report_text.find("\r\n", report_text.find("\r\n") + 2) + 2),
              report_start_with_journal({a}, journal));
    const std::string t = dir.path + "/t";
    const struct {
        std::vector<std::string> args;
        std::string err;
        bool journal_gone;
    } refused[] = {
        {{"--resume", report, t, "200"},
         failure_line("The report was made at 300; --resume goes on at 300, not 200", report),
         false},
        {{"--resume", report, "--from", "600,150", t, "300"},
         failure_line("The report was made without --from; --resume goes on without --from, not "
                      "with --from 600,150",
                      report),
         false},
        {{"--resume", report, "--fit", "a4", t},
         failure_line("The report was made without --fit; --resume goes on without it", report),
         false},
        {{"--resume", report, t, "300"},
         "tessrez-tree: " + journal +
             ": Cannot open the journal that the report names: No such file or directory; "
             "--no-journal resumes without one\n",
         true},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.err);
        if (c.journal_gone) {
            ASSERT_EQ(std::rename(journal.c_str(), (journal + ".away").c_str()), 0);
        }
        const tree_run_result r = run_tree(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(report), report_text);
        EXPECT_EQ(read_file(c.journal_gone ? journal + ".away" : journal), journal_text);
        EXPECT_EQ(read_file(a), single_page(300));
        EXPECT_EQ(read_file(b), bundle({600, 150}));
    }
    // The journal names its report after its folder.
    const auto records = csv_records(journal + ".away");
    ASSERT_GE(records.size(), 3u);
    // (its check, last, aside)
    EXPECT_EQ(std::vector<std::string>(records[2].begin(), records[2].end() - 1),
              (std::vector<std::string>{report, "report", "", "", "", ""}));
    // One folder of the run, or another PATH, is taken, and said to be another.
    ASSERT_EQ(std::rename((journal + ".away").c_str(), journal.c_str()), 0);
    const tree_run_result r = run_tree({"-q", "-j", "1", "--resume", report, t, "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tessrez-tree: " + report + ": adding to the run's journal " + journal +
                         "\ntessrez-tree: " + report + ": the report's run took '" + a +
                         "'; --resume takes '" + t + "'\n" +
                         summary(1, 2, 0, 0).substr(0, summary(1, 2, 0, 0).size() - 1) +
                         ", 1 done before\n");
}

// Rows that a crash tore are read past, and their files taken again: a row holding NUL bytes, the
// row after the hole, and a last row that the end cuts short; a report whose header was torn with
// nothing under it is read as an empty one.
TEST(TreeResume, TornRowsAreReadPastAndTheirFilesTakenAgain)
{
    scratch_dir dir;
    std::vector<std::string> paths;
    for (const char *name : {"a", "b", "c", "d", "e"})
        paths.push_back(dir.file(std::string("t/") + name + ".djvu", single_page(600)));
    const std::string report = dir.path + "/r.csv";
    ASSERT_EQ(run_tree({"-q", "-j", "1", "--report", report, dir.path + "/t", "300"}).status, 0);
    const std::string whole = read_file(report);
    const std::vector<std::string> rows = rows_of(whole);
    ASSERT_EQ(rows.size(), 5u);
    std::vector<std::size_t> ends{csv_header.size()};
    for (const std::string &row : rows)
        ends.push_back(ends.back() + row.size());
    std::string torn = whole;
    // from the middle of b's row to the middle of c's never written, then d's whole, and e's cut
    // short by the end
    std::fill(torn.begin() + static_cast<long>(ends[1] + rows[1].size() / 2),
              torn.begin() + static_cast<long>(ends[2] + rows[2].size() / 2), '\0');
    torn.resize(torn.size() - 3);
    write_file(report, torn);
    tree_run_result r = run_tree({"-q", "-j", "1", "--resume", report, dir.path + "/t", "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tessrez-tree: " + report +
                         ": 2 rows torn by a crash, read past (those at the end cut off): their "
                         "files are taken again\n" +
                         summary(3, 0, 0, 0, 0, 3).substr(0, summary(3, 0, 0, 0, 0, 3).size() - 1) +
                         ", 2 done before\n");
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 3u);
        EXPECT_EQ(r.summary.done_before, 2u);
    }
    // the hole in the middle is left as it is, the row cut short at the end cut off
    const std::string after = read_file(report);
    EXPECT_EQ(after.substr(0, ends[4]), torn.substr(0, ends[4]));
    EXPECT_EQ(after.substr(ends[4]), csv_row(paths[1], "unchanged", 0, "", 1, "300") +
                                         csv_row(paths[2], "unchanged", 0, "", 1, "300") +
                                         csv_row(paths[4], "unchanged", 0, "", 1, "300"));

    // A header torn, with nothing under it: an empty report, every file taken.
    for (const std::string &start :
         {std::string(20, '\0') + csv_header.substr(20, 10), csv_header.substr(0, 11),
          csv_header.substr(0, 30) + std::string(40, '\0')}) {
        write_file(report, start);
        r = run_tree({"-q", "-j", "1", "--resume", report, dir.path + "/t", "300"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err,
                  "tessrez-tree: " + report +
                      ": the report's header was torn, and nothing written under it: read "
                      "as an empty report\n" +
                      summary(5, 0, 0, 0, 0, 5).substr(0, summary(5, 0, 0, 0, 0, 5).size() - 1) +
                      ", 0 done before\n");
        EXPECT_EQ(read_file(report).substr(0, csv_header.size()), csv_header);
        EXPECT_EQ(rows_of(read_file(report)).size(), 5u);
    }
    // A file that is no report, though it holds NUL bytes, is left as it is.
    const std::string document = single_page(300);
    write_file(report, document);
    r = run_tree({"-q", "--resume", report, dir.path + "/t", "300"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(report), document);
}

} // namespace

// tessrez-tree over archives too big for one sitting: a run stopped by a signal, resumed from its
// report, undone from its journal, fed a list of files, told what to leave out, and cut into
// shards. Where the subject is what a run takes and records, the runs are made in the test's own
// process and what they did is checked as values too; where it is the process (its signals, its
// streams, its limits, faults the system is made to give it, two of it at once), the program is
// run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tree/records/journal.h"
#include "tree/rules/settings.h"
#include "tree_in_process.h"
#include "tree_piped.h"
#include "tree_read_back.h"
#include "tree_support.h"

namespace
{

std::string old_values_of(int pages, int dpi)
{
    std::string text;
    for (int i = 0; i < pages; ++i)
        text += (i == 0 ? "" : " ") + std::to_string(dpi);
    return text;
}

// A signal after some lines stops the run once the files in progress are done: each file wholly
// old or wholly new, a row for exactly the files done, the summary, and 128 + the signal.
TEST(TreeStop, SignalsFinishTheFilesInProgressAndEndTheRun)
{
    LINUX_ONLY("POSIX signals; a Windows console's Ctrl-C is not a signal wine passes on");
    const struct {
        int signal;
        const char *name;
    } cases[] = {{SIGINT, "Interrupt"}, {SIGTERM, "Terminated"}, {SIGHUP, "Hangup"}};
    std::mt19937 random(20261224);
    const int files = 48, pages = 30;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::vector<std::string> paths = make_bundles(dir, files, pages);
        const std::string report_path = dir.path + "/r.csv";
        piped_run run = start_piped({"-j", "8", "--report", report_path, dir.path, "300"});
        const std::size_t lines = std::uniform_int_distribution<std::size_t>(1, 600)(random);
        ASSERT_TRUE(read_lines(run, lines));
        stop_piped(run, c.signal);
        const run_result r = finish_piped(run);

        EXPECT_EQ(r.status, 128 + c.signal) << r.err;
        EXPECT_EQ(r.err.rfind("tessrez-tree: " + std::string(c.name) +
                                  ": stopping once the files in progress are done; a second "
                                  "signal ends at once\n",
                              0),
                  0u)
            << r.err;
        std::set<std::string> rewritten;
        for (const std::string &p : paths) {
            const std::string bytes = read_file(p);
            if (bytes == rewritten_bundle(pages))
                rewritten.insert(p);
            else
                EXPECT_EQ(bytes, bundle(std::vector<std::uint16_t>(pages, 600))) << p;
        }
        std::set<std::string> rowed;
        for (const std::string &row : rows_of(read_file(report_path))) {
            EXPECT_EQ(row,
                      csv_row(path_of(row), "rewritten", pages, "", 0, old_values_of(pages, 600)));
            rowed.insert(path_of(row));
        }
        EXPECT_EQ(rowed, rewritten);
        EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')),
                  rewritten.size() * pages);
        EXPECT_LT(rewritten.size(), paths.size());
        // the summary says how to go on
        EXPECT_NE(r.err.find("tessrez-tree: to go on, run the same command with --resume " +
                             report_path + " in place of --report " + report_path + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("tessrez-tree: " + std::to_string(rewritten.size()) +
                             " files taken, " + std::to_string(rewritten.size() * pages) +
                             " pages rewritten, 0 kept, 0 without pages, 0 failed\n"),
                  std::string::npos)
            << r.err;
    }
}

// Whether the process holds a document open: it has begun taking files, and takes its signals.
bool holds_a_document(int pid)
{
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 3; fd < 64; ++fd) {
        char target[4096];
        const ssize_t n = readlink((fd_dir + std::to_string(fd)).c_str(), target, sizeof target);
        if (n > 5 &&
            std::string(target, static_cast<std::size_t>(n)).find(".djvu") != std::string::npos)
            return true;
    }
    return false;
}

// Waits until the process holds a document open (the deadline only ends a broken run's wait).
void wait_until_it_holds_a_document(int pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!holds_a_document(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

// The child of pid that runs the program at binary, or -1 while there is none.
int child_running(int pid, const std::string &binary)
{
    std::istringstream children(
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (int child = 0; children >> child;) {
        char target[4096];
        const ssize_t n =
            readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == binary)
            return child;
    }
    return -1;
}

// A second signal ends the run at once. The jobs are held by a tracer that keeps every write of
// a field waiting five seconds, which no signal of the run ends, so they cannot finish their
// books; the process ends by the signal, with no summary.
TEST(TreeStop, SecondSignalEndsAtOnce)
{
    LINUX_ONLY("POSIX signals");
    NATIVE_ONLY("the program is traced and its open files are read from /proc");
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    scratch_dir dir;
    make_bundles(dir, 8, 30);
    run_options options;
    options.seconds = 120;
    const started_command c = start_command(
        {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-f", "-o", "/dev/null", "-e",
         "inject=pwrite64:delay_enter=5000000", tessrez_tree_binary(), "-j", "2", dir.path, "300"},
        options);
    // The deadline only keeps a broken run from holding the test for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto waiting = [&] { return std::chrono::steady_clock::now() < deadline; };
    const std::string binary = std::filesystem::canonical(tessrez_tree_binary()).string();
    int run = -1;
    while ((run < 0 || read_file(c.out_name).find('\n') == std::string::npos) && waiting()) {
        run = run < 0 ? child_running(c.pid, binary) : run;
        std::this_thread::yield();
    }
    ASSERT_GT(run, 0);
    kill(run, SIGINT);
    const std::string said = "tessrez-tree: Interrupt: stopping";
    while (read_file(c.err_name).find(said) == std::string::npos && waiting())
        std::this_thread::yield();
    kill(run, SIGINT);
    const run_result r = finish_command(c);
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("files taken"), std::string::npos) << r.err;
}

// One signal ends a run whose jobs wait to write to a full pipe that nobody reads: once they get
// no further, their writes are interrupted, the files in progress fail with their fields as they
// were, and the run ends with its summary and every book whole.
TEST(TreeStop, OneSignalEndsARunHeldOnAPipeThatNobodyReads)
{
    LINUX_ONLY("POSIX signals");
    NATIVE_ONLY("the program's open files are read from /proc");
    scratch_dir dir;
    const std::vector<std::string> paths = make_bundles(dir, 8, 30);
    const std::string report_path = dir.path + "/r.csv";
    // the hang guard is far off: the run ends a second after the signal
    held_output held = held_on_full_pipe();
    const started_command c =
        start_tessrez_tree({"-j", "2", "--report", report_path, dir.path, "300"}, held.options);
    hand_over(held);
    wait_until_it_holds_a_document(c.pid);
    kill(c.pid, SIGTERM);
    const run_result r = finish_tessrez(c);
    close(held.read_end);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(
        r.err.rfind("tessrez-tree: Terminated: stopping once the files in progress are done", 0),
        0u)
        << r.err;
    EXPECT_NE(r.err.find("Cannot write the change line"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" pages rewritten, 0 kept, 0 without pages, "), std::string::npos)
        << r.err;
    for (const std::string &p : paths)
        EXPECT_EQ(read_file(p), bundle(std::vector<std::uint16_t>(30, 600))) << p;
    const std::vector<std::string> rows = rows_of(read_file(report_path));
    EXPECT_FALSE(rows.empty());
    for (const std::string &row : rows)
        EXPECT_NE(row.find(",failed,0,"), std::string::npos) << row;
}

// A SIGHUP ignored when the run starts (nohup, a script's background job) stays ignored: of a
// SIGHUP and then a SIGTERM, the SIGTERM stops the run.
TEST(TreeStop, AHangupIgnoredAtTheStartStaysIgnored)
{
    LINUX_ONLY("POSIX signals");
    NATIVE_ONLY("the program's open files are read from /proc");
    scratch_dir dir;
    make_bundles(dir, 4, 30);
    held_output held = held_on_full_pipe();
    const started_command c = start_command({"sh", "-c", "trap '' HUP && exec \"$@\"", "sh",
                                             tessrez_tree_binary(), "-j", "2", dir.path, "300"},
                                            held.options);
    hand_over(held);
    wait_until_it_holds_a_document(c.pid);
    kill(c.pid, SIGHUP);
    kill(c.pid, SIGTERM);
    const run_result r = finish_command(c);
    close(held.read_end);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(r.err.rfind("tessrez-tree: Terminated: stopping", 0), 0u) << r.err;
}

// A stop leaves the rest of the walk: the run does not list the whole tree to end. The job is
// held on a full pipe, so the walk is held by its queue long before the tree's end.
TEST(TreeStop, AStopLeavesTheRestOfTheWalk)
{
    LINUX_ONLY("POSIX signals");
    NATIVE_ONLY("the program's open files are read from /proc");
    scratch_dir dir;
    for (int d = 0; d < 20; ++d)
        for (int f = 0; f < 50; ++f)
            dir.file("t/" + std::to_string(100 + d) + "/" + std::to_string(100 + f) + ".djvu",
                     single_page(600));
    held_output held = held_on_full_pipe();
    const started_command c = start_tessrez_tree({"-j", "1", dir.path + "/t", "300"}, held.options);
    hand_over(held);
    wait_until_it_holds_a_document(c.pid);
    kill(c.pid, SIGTERM);
    const run_result r = finish_tessrez(c);
    close(held.read_end);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    const std::regex stopped("stopped with ([0-9]+) of the ([0-9]+) files found so far not taken, "
                             "and the walk not finished\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, stopped)) << r.err;
    EXPECT_LT(std::stoul(m[2].str()), 1000u) << r.err;
}

// The peek that a user tries first, a pipe into head: the reader goes in the middle of a book, and
// the book is left wholly as it was, not half at the new value, with its failure.
TEST(TreeStop, ReaderGoneInTheMiddleOfABookLeavesItWhole)
{
    LINUX_ONLY("pipes of POSIX systems");
    scratch_dir dir;
    const std::string book = dir.file("ledger.djvu", bundle(std::vector<std::uint16_t>(400, 600)));
    const std::string report_path = dir.path + "/r.csv";
    piped_run run = start_piped({"-j", "1", "--report", report_path, book, "300"});
    ASSERT_TRUE(read_lines(run, 5));
    close(run.out);
    run.out = -1;
    const run_result r = finish_tessrez(run.command);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind(failure_line("Cannot write the change line", book, EPIPE), 0), 0u)
        << r.err;
    EXPECT_EQ(read_file(book), bundle(std::vector<std::uint16_t>(400, 600)));
    const std::vector<std::string> rows = rows_of(read_file(report_path));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].rfind(book + ",failed,0,", 0), 0u) << rows[0];
}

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
    // another resolution: a is taken again
    tree_run_result r = run_tree({"-j", "1", "--resume", report_path, dir.path + "/t", "150"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, change_lines(a, {300}, 150) + change_lines(b, {600}, 150));
    if (r.in_process) {
        EXPECT_TRUE(r.summary.resumed);
        EXPECT_EQ(r.summary.taken, 2u);
        EXPECT_EQ(r.summary.pages, 2);
        EXPECT_EQ(r.summary.done_before, 0u);
    }
    // the same resolution with --from: the rows without it do not count
    r = run_tree({"-j", "1", "--from", "300", "--resume", report_path, dir.path + "/t", "150"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, summary(2, 0, 0, 0, 0, 2).substr(0, summary(2, 0, 0, 0, 0, 2).size() - 1) +
                         ", 0 done before\n");
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 2u);
        EXPECT_EQ(r.summary.kept, 2);
        EXPECT_EQ(r.summary.done_before, 0u);
    }
    // and rows that count
    r = run_tree({"-j", "1", "--resume", report_path, dir.path + "/t", "150"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tessrez-tree: 0 files taken, 0 pages rewritten, 0 kept, 0 without pages, 0 "
                     "failed, 2 done before\n");
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 0u);
        EXPECT_EQ(r.summary.done_before, 2u);
    }
    const auto rows = file_rows(report_path);
    EXPECT_EQ(column_of(rows, "path"), (std::vector<std::string>{a, a, b, a, b}));
    EXPECT_EQ(column_of(rows, "new"),
              (std::vector<std::string>{"300", "150", "150", "150", "150"}));
    EXPECT_EQ(column_of(rows, "from"), (std::vector<std::string>{"", "", "", "300", "300"}));
    EXPECT_EQ(rows_of(read_file(report_path)),
              (std::vector<std::string>{csv_row(a, "rewritten", 1, "", 0, "600"),
                                        csv_row(a, "rewritten", 1, "", 0, "300", 150),
                                        csv_row(b, "rewritten", 1, "", 0, "600", 150),
                                        csv_row(a, "unchanged", 0, "", 1, "150", 150, "300"),
                                        csv_row(b, "unchanged", 0, "", 1, "150", 150, "300")}));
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

// A journalled run is undone byte for byte, after a whole run and after a kill at any moment.
TEST(TreeUndo, EveryFileGetsItsBytesBack)
{
    LINUX_ONLY("a kill of wine's processes is not a kill of a Windows program");
    std::mt19937 random(7);
    for (int round = 0; round < 6; ++round) {
        const bool whole = round == 0;
        SCOPED_TRACE(whole ? "a whole run" : "killed, round " + std::to_string(round));
        scratch_dir dir;
        for (int i = 0; i < 60; ++i)
            dir.file("t/" + std::to_string(100 + i) + ".djvu",
                     i % 3 == 0 ? single_page(72) : bundle({600, 300, 150, 600, 1200}));
        dir.file("t/cut.djvu", bundle({600, 600}).substr(0, 90));
        const auto before = snapshot(dir.path + "/t");
        const std::string journal = dir.path + "/j.csv";
        piped_run run = start_piped({"-j", "8", "--journal", journal, dir.path + "/t", "300"});
        if (!whole) {
            // 180 lines in all; a pipe of one page lets the run be some 60 ahead
            ASSERT_TRUE(read_lines(run, std::uniform_int_distribution<std::size_t>(1, 60)(random)));
            kill(run.command.pid, SIGKILL);
        }
        const run_result r = finish_piped(run);
        EXPECT_EQ(r.status, whole ? 1 : 128 + SIGKILL); // the cut file fails
        // a kill may come after the first line and before its field
        if (whole) {
            EXPECT_NE(snapshot(dir.path + "/t"), before);
        }

        const run_result undo = run_tessrez_tree({"--undo", journal});
        EXPECT_EQ(undo.status, 0) << undo.err;
        EXPECT_EQ(snapshot(dir.path + "/t"), before);
        // each line of the undo gives one field back
        const std::string tail = " already old, 0 changed since, 0 failed";
        EXPECT_NE(undo.err.find(std::to_string(std::count(undo.out.begin(), undo.out.end(), '\n')) +
                                " fields given back, "),
                  std::string::npos)
            << undo.err;
        EXPECT_NE(undo.err.find(tail), std::string::npos) << undo.err;
        // a second undo finds every field old already
        const run_result again = run_tessrez_tree({"--undo", journal});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(snapshot(dir.path + "/t"), before);
    }
}

// A field that someone changed since the run is left as it is, and said; a journal whose records
// are not the run's own is refused before any field is touched, and a file that is not a journal
// is never made one.
TEST(TreeUndo, AFieldChangedSinceIsLeftAsItIs)
{
    scratch_dir dir;
    const std::string a = dir.file("a.djvu", bundle({600, 600}));
    const std::string journal = dir.path + "/j.csv";
    const tree_run_result run = run_tree({"--journal", journal, a, "300"});
    ASSERT_EQ(run.status, 0);
    // the journal holds the second page's field with its value before and after
    const std::vector<std::size_t> fields = info_field_offsets(bundle({600, 600}));
    const std::vector<std::vector<std::string>> records = csv_records(journal);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0], journal_columns());
    bool recorded = false;
    for (const std::vector<std::string> &record : records)
        if (record.size() > 3 && record[0] == a && record[1] == std::to_string(fields[2]))
            recorded = record[2] == "600" && record[3] == "300";
    EXPECT_TRUE(recorded);
    // someone sets the second page to 72 since
    std::string changed = read_file(a);
    changed.replace(fields[2], 2, std::string("\x48\x00", 2));
    write_file(a, changed);
    const tree_run_result undo = run_tree({"--undo", journal});
    EXPECT_EQ(undo.status, 1);
    EXPECT_EQ(undo.out, change_lines(a, {300}, 600));
    EXPECT_EQ(undo.err,
              "tessrez-tree: " + a + ": Changed since the run, left as it is (the field at " +
                  std::to_string(fields[2]) +
                  ")\ntessrez-tree: 1 fields given back, 0 already old, 1 changed since, 0 "
                  "failed\n");
    std::string expected = bundle({600, 600});
    expected.replace(fields[2], 2, std::string("\x48\x00", 2));
    EXPECT_EQ(read_file(a), expected);
    // a record that is not the run's own is refused before any field is touched
    const std::string damaged = dir.file("damaged.csv", "path,offset,old,new\r\n" + a +
                                                            ",214,600,300\r\n" + a + ",-2,1,2\r\n");
    const tree_run_result refused_undo = run_tree({"--undo", damaged});
    EXPECT_EQ(refused_undo.status, 2);
    EXPECT_EQ(refused_undo.out, "");
    EXPECT_EQ(refused_undo.err, failure_line("Not a journal", damaged));
    EXPECT_EQ(read_file(a), expected);
    // a journal is never anything else
    const std::string notes = dir.file("notes.txt", "notes\n");
    const tree_run_result refused = run_tree({"--journal", notes, a, "150"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, failure_line("Not a journal, left as it is", notes));
    EXPECT_EQ(read_file(notes), "notes\n");
    EXPECT_EQ(read_file(a), expected);
}

// --undo checks every record before it writes any field, and each field right before its write:
// a record that is not the journal's refuses the whole journal; two records of one field go back
// last first; -q writes no line.
TEST(TreeUndo, ItsChecksBeforeEachWrite)
{
    const std::string header = "path,offset,old,new,device,inode";
    const struct {
        const char *name;
        std::string from, to;
    } damaged[] = {
        {"text after the offset's digits", ",30,600,", ",30x,600,"},
        {"a minus sign", ",30,600,", ",30,-600,"},
        {"an offset below 14", ",30,600,", ",13,600,"},
        {"a header that is not the journal's", header, header + "s"},
    };
    for (const auto &c : damaged) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string a = dir.file("a.djvu", single_page(600));
        const std::string journal = dir.path + "/j.csv";
        ASSERT_EQ(run_tree({"-q", "--journal", journal, a, "300"}).status, 0);
        std::string text = read_file(journal);
        const std::size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, c.from.size(), c.to);
        write_file(journal, text);
        const tree_run_result r = run_tree({"--undo", journal});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, failure_line("Not a journal", journal));
        EXPECT_EQ(read_file(a), single_page(300));
    }

    scratch_dir dir;
    const std::string a = dir.file("a.djvu", single_page(600));
    const std::string journal = dir.path + "/j.csv";
    ASSERT_EQ(run_tree({"-q", "--journal", journal, a, "300"}).status, 0);
    ASSERT_EQ(run_tree({"-q", "--journal", journal, a, "150"}).status, 0);
    // the field's two records, one a run
    std::vector<std::string> values;
    for (const std::map<std::string, std::string> &record : named_records(journal))
        if (record.at("path") == a && record.at("offset") == "30")
            values.push_back(record.at("old") + " " + record.at("new"));
    EXPECT_EQ(values, (std::vector<std::string>{"600 300", "300 150"}));
    // rehearsed: exactly the undo's lines, the field's two records one after the other, and
    // nothing written
    tree_run_result r = run_tree({"--undo", journal, "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(a, {150}, 300) + change_lines(a, {300}, 600));
    EXPECT_EQ(r.err, "tessrez-tree: 2 fields given back, 0 already old, 0 changed since, 0 failed, "
                     "2 times given back (dry run: nothing written)\n");
    EXPECT_EQ(read_file(a), single_page(150));
    r = run_tree({"--undo", journal});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(a, {150}, 300) + change_lines(a, {300}, 600));
    EXPECT_EQ(r.err, "tessrez-tree: 2 fields given back, 0 already old, 0 changed since, 0 failed, "
                     "2 times given back\n");
    EXPECT_EQ(read_file(a), single_page(600));
    // -q: the same without its lines
    ASSERT_EQ(run_tree({"-q", "--journal", dir.path + "/q.csv", a, "300"}).status, 0);
    r = run_tree({"-q", "--undo", dir.path + "/q.csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(a), single_page(600));
    // a field that is no longer inside an INFO (the file written over since) is left as it is
    ASSERT_EQ(run_tree({"-q", "--journal", dir.path + "/i.csv", a, "300"}).status, 0);
    std::string other = single_page(300);
    other.replace(other.find("INFO"), 4, "INFX");
    write_file(a, other);
    r = run_tree({"--undo", dir.path + "/i.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(
        r.err.find("tessrez-tree: " + a + ": Changed since the run, left as it is (the field at "),
        std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(a), other);
}

// An undo whose change line standard output refuses leaves that line's field as it is, and stops
// there.
TEST(TreeUndo, AChangeLineRefusedLeavesItsFieldAsItIs)
{
    LINUX_ONLY("/dev/full");
    scratch_dir dir;
    const std::string a = dir.file("a.djvu", single_page(600));
    const std::string journal = dir.path + "/j.csv";
    ASSERT_EQ(run_tree({"-q", "--journal", journal, a, "300"}).status, 0);
    ASSERT_EQ(run_tree({"-q", "--journal", journal, a, "150"}).status, 0);
    // standard output refuses the first line: its field stays, and the undo stops there
    const tree_run_result r = run_tree({"--undo", journal}, "", "/dev/full");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind(failure_line("Cannot write the change line", a, ENOSPC), 0), 0u) << r.err;
    EXPECT_EQ(read_file(a), single_page(150));
}

// A file cut short between the passes: the second field's read right before its write finds the
// file's end, `Cannot read`, not `File changed`, and the first field goes back.
TEST(TreeRuns, AFileCutBetweenThePassesFailsWithCannotRead)
{
    LINUX_ONLY("pipes of POSIX systems");
    scratch_dir dir;
    const std::string before = bundle({600, 600});
    const std::string book = dir.file("book.djvu", before);
    const std::vector<std::size_t> fields = info_field_offsets(before);
    // room for the first field's line: the run waits on the second's, the first field written
    const std::string line = change_lines(book, {600}, 300);
    held_run run({"-j", "1", book, "300"}, line.size());
    ASSERT_TRUE(run.wait_until_written(line.size()));
    // cut inside the second page's INFO, the first page's whole
    ASSERT_EQ(truncate(book.c_str(), static_cast<off_t>(fields[2])), 0);
    const tree_run_result r = run.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, line + line + change_lines(book, {300}, 600));
    EXPECT_EQ(r.err, failure_line("Cannot read", book) + summary(1, 0, 0, 1)) << r.err;
    EXPECT_EQ(read_file(book), before.substr(0, fields[2]));
}

// A file saved in place by another program between the passes, with the same values: the run's
// writes went to the file it opened, which no name holds any more. The row does not say that the
// file at the path was rewritten, and that file is left as it is.
TEST(TreeRuns, AFileReplacedBetweenThePassesIsNotReportedRewritten)
{
    LINUX_ONLY("pipes of POSIX systems");
    scratch_dir dir;
    const std::string before = bundle({600, 600});
    const std::string book = dir.file("book.djvu", before);
    // room for the first field's line: the run waits on the second's, the first field written
    const std::string line = change_lines(book, {600}, 300);
    held_run run({"-j", "1", book, "300"}, line.size());
    ASSERT_TRUE(run.wait_until_written(line.size()));
    const std::string saved = dir.file("saved.djvu", before);
    ASSERT_EQ(rename(saved.c_str(), book.c_str()), 0);
    const tree_run_result r = run.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, line + line + change_lines(book, {300}, 600) + change_lines(book, {300}, 600));
    EXPECT_EQ(r.err, failure_line("File replaced during the run", book) + summary(1, 0, 0, 1))
        << r.err;
    EXPECT_EQ(read_file(book), before);
}

// The same for a single page, read in one call before its line: the line is what the run waits
// on, so the file is still looked at after its write.
TEST(TreeRuns, ASinglePageReplacedWhileItsLineWaitsIsNotReportedRewritten)
{
    LINUX_ONLY("a pipe held full, and the run's threads read from /proc");
    NATIVE_ONLY("the run's threads are read from /proc");
    scratch_dir dir;
    const std::string before = single_page(600);
    const std::string page = dir.file("page.djvu", before);
    held_run held({"-j", "1", page, "300"});
    ASSERT_TRUE(held.wait_until_waiting_in("pipe_write"));
    const std::string saved = dir.file("saved.djvu", before);
    ASSERT_EQ(rename(saved.c_str(), page.c_str()), 0);
    const tree_run_result r = held.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines(page, {600}, 300) + change_lines(page, {300}, 600));
    EXPECT_EQ(r.err, failure_line("File replaced during the run", page) + summary(1, 0, 0, 1))
        << r.err;
    EXPECT_EQ(read_file(page), before);
    if (r.in_process) {
        EXPECT_EQ(r.summary.failed, 1u);
    }
}

// A field's journal record comes after its change line: a line that standard output refuses
// leaves no record, and the field as it is.
TEST(TreeRuns, AFieldsRecordComesOnlyAfterItsLine)
{
    LINUX_ONLY("/dev/full");
    scratch_dir dir;
    const std::string a = dir.file("a.djvu", single_page(600));
    const std::string journal = dir.path + "/j.csv";
    const tree_run_result r = run_tree({"--journal", journal, a, "300"}, "", "/dev/full");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind(failure_line("Cannot write the change line", a, ENOSPC), 0), 0u) << r.err;
    EXPECT_EQ(read_file(a), single_page(600));
    EXPECT_EQ(read_file(journal), "path,offset,old,new,device,inode\r\n" +
                                      csv_field(std::filesystem::current_path().string()) +
                                      ",0,,,,\r\n");
}

// Out of descriptors, the run ends: the file it could not open has no row and is taken again by a
// resume, no further file is taken, and the status says the run ended early.
TEST(TreeRuns, RunningOutOfOpenFilesEndsTheRunResumably)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", single_page(600));
    const std::string report_path = dir.path + "/r.csv";
    const run_result r =
        run_traced(tessrez_tree_binary(),
                   {"-f", "-o", "/dev/null", "-P", a, "-e", "inject=openat:error=EMFILE:when=1"},
                   {"-j", "1", "--report", report_path, a, b, "300"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(failure_line("Out of open files: the run stops here", a, EMFILE)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(summary(0, 0, 0, 0)), std::string::npos) << r.err;
    EXPECT_EQ(read_file(report_path), csv_header);
    EXPECT_EQ(read_file(a), single_page(600));
    EXPECT_EQ(read_file(b), single_page(600));
    const run_result resumed = run_tessrez_tree({"-q", "--resume", report_path, a, b, "300"});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(read_file(a), single_page(300));
    EXPECT_EQ(read_file(b), single_page(300));
}

// One rule for what is taken, whether a walk finds a file or a list names it: --exclude matches
// the path as printed, the path below its PATH, or a name, a trailing slash meaning directories
// only; --ext sets the suffixes taken, in any letter case. A pattern that left out nothing says so.
TEST(TreeLists, OneRuleForWhatIsTakenByWalksAndLists)
{
    NATIVE_ONLY("the runs start in a folder of the test's");
    scratch_dir dir;
    const std::vector<std::string> files = {
        "archive/Letters/1890/a.djvu", "archive/Letters/1891/b.djvu",
        "archive/Books/c.djvu",        "archive/Books/Letters.djvu",
        "archive/UPPER.DJV",           "archive/page.djvu.bak",
        "archive/copy.djvu~",          "archive/scan0001"};
    std::string list;
    for (const std::string &f : files) {
        dir.file(f, single_page(600));
        list += f + "\n";
    }
    write_file(dir.path + "/list", list);
    const struct {
        const char *name;
        std::vector<std::string> options;
        std::vector<std::string> taken;
        std::string said; // after the summary
    } cases[] = {
        {"every DjVu name",
         {},
         {"archive/Books/Letters.djvu", "archive/Books/c.djvu", "archive/Letters/1890/a.djvu",
          "archive/Letters/1891/b.djvu", "archive/UPPER.DJV"},
         ""},
        {"the path as printed",
         {"--exclude", "archive/Letters/1890"},
         {"archive/Books/Letters.djvu", "archive/Books/c.djvu", "archive/Letters/1891/b.djvu",
          "archive/UPPER.DJV"},
         ""},
        {"the path below PATH, of a directory",
         {"--exclude", "Letters/1890/"},
         {"archive/Books/Letters.djvu", "archive/Books/c.djvu", "archive/Letters/1891/b.djvu",
          "archive/UPPER.DJV"},
         ""},
        {"a name",
         {"--exclude", "Letters"},
         {"archive/Books/Letters.djvu", "archive/Books/c.djvu", "archive/UPPER.DJV"},
         ""},
        {"names of directories only",
         {"--exclude", "Letters*/"},
         {"archive/Books/Letters.djvu", "archive/Books/c.djvu", "archive/UPPER.DJV"},
         ""},
        {"a pattern that leaves out nothing",
         {"--exclude", "Letter"},
         {"archive/Books/Letters.djvu", "archive/Books/c.djvu", "archive/Letters/1890/a.djvu",
          "archive/Letters/1891/b.djvu", "archive/UPPER.DJV"},
         "tessrez-tree: --exclude 'Letter' left out nothing\n"},
        {"other suffixes",
         {"--ext", ".DJVU,bak"},
         {"archive/Books/Letters.djvu", "archive/Books/c.djvu", "archive/Letters/1890/a.djvu",
          "archive/Letters/1891/b.djvu", "archive/page.djvu.bak"},
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool listed : {false, true}) {
            SCOPED_TRACE(listed ? "listed" : "walked");
            std::vector<std::string> args = {"-n", "-j", "1"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            if (listed)
                args.insert(args.end(), {"--files-from", "list"});
            else
                args.push_back("archive");
            args.push_back("300");
            const tree_run_result r = run_tree(args, dir.path);
            EXPECT_EQ(r.status, 0) << r.err;
            std::vector<std::string> lines;
            std::istringstream out(r.out);
            for (std::string line; std::getline(out, line);)
                lines.push_back(line);
            std::sort(lines.begin(), lines.end());
            std::vector<std::string> expected;
            for (const std::string &f : c.taken)
                expected.push_back(f + ": converting DPI 600 to 300");
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(lines, expected);
            const std::string end = "(dry run: nothing written)\n" + c.said;
            ASSERT_GE(r.err.size(), end.size());
            EXPECT_EQ(r.err.substr(r.err.size() - end.size()), end) << r.err;
            if (r.in_process) {
                EXPECT_TRUE(r.summary.rehearsal);
                EXPECT_EQ(r.summary.taken, c.taken.size());
                EXPECT_EQ(r.summary.found, c.taken.size());
                EXPECT_EQ(r.summary.pages, static_cast<long>(c.taken.size()));
                EXPECT_EQ(r.summary.unmatched_excludes, c.said.empty()
                                                            ? std::vector<std::string>{}
                                                            : std::vector<std::string>{"Letter"});
            }
        }
    }
    // a file named as an operand is taken whatever its name
    const tree_run_result r = run_tree({"-n", "archive/scan0001", "300"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "archive/scan0001: converting DPI 600 to 300\n");
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.not_djvu, 0u);
    }
}

// --status as a process: the tally on standard output and nothing on standard error, 1 when a
// file's last row is failed; a file that is not a report, 2 with why on standard error and nothing
// on standard output; standard output that refuses the tally, 3.
TEST(TreeStatus, TheTallyOnStandardOutputAndWhyNotOnStandardError)
{
    scratch_dir dir;
    const std::string first = dir.path + "/shard-0.csv", resumed = dir.path + "/shard-1.csv";
    write_file(
        first,
        csv_header + csv_row("a.djvu", "rewritten", 1, "", 0, "600") +
            csv_row("b.djvu", "failed", 0, report("Premature end of file", "b.djvu")) +
            csv_row("c.djvu", "failed", 0, report("Cannot open djvu file.", "c.djvu", ENOENT)) +
            csv_row("d.djvu", "repeat", 0, "", 0, "", 0));
    write_file(resumed,
               csv_header + csv_row("b.djvu", "rewritten", 1, "", 0, "600") +
                   csv_row("e.djvu", "failed", 0, report("Premature end of file", "e.djvu")));

    run_result r = run_tessrez_tree({"--status", first, resumed});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "done 2\n"
                     "failed 2\n"
                     "  1 Cannot open djvu file.\n"
                     "    c.djvu\n"
                     "  1 Premature end of file\n"
                     "    e.djvu\n"
                     "repeat 1\n");
    EXPECT_EQ(r.err, "");
    // a file that is not a report
    const std::string notes = dir.file("notes.txt", "notes\n");
    r = run_tessrez_tree({"--status", resumed, notes});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failure_line("Not a report", notes));
    EXPECT_EQ(read_file(notes), "notes\n");

    LINUX_ONLY("/dev/full");
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    run_options options;
    options.out_fd = full;
    r = run_tessrez_tree({"--status", resumed}, options);
    close(full);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, failure_line("Cannot write to standard output", "", ENOSPC));
}

// --list --depth N: a table of resolutions for each folder N levels below each PATH, the files of
// higher folders counted where they lie; on standard output with -q, the same with one job as
// with many.
TEST(TreeLists, TablesOfResolutionsPerFolder)
{
    NATIVE_ONLY("the runs start in a folder of the test's");
    scratch_dir dir;
    dir.file("archive/Letters/1890/a.djvu", single_page(600));
    dir.file("archive/Letters/b.djvu", single_page(300));
    dir.file("archive/Books/c.djvu", bundle({300, 150}));
    dir.file("archive/top.djvu", single_page(72));
    const std::string head = "     dpi      pages      files\n";
    const struct {
        const char *depth;
        std::string tables;
        std::string counts; // each folder's resolutions, as dpi:pages/files
    } cases[] = {
        {"0",
         "archive\n" + head + "      72          1          1\n" +
             "     150          1          1\n" + "     300          2          2\n" +
             "     600          1          1\n",
         "archive 72:1/1 150:1/1 300:2/2 600:1/1\n"},
        {"1",
         "archive\n" + head + "      72          1          1\n" + "archive/Books\n" + head +
             "     150          1          1\n" + "     300          1          1\n" +
             "archive/Letters\n" + head + "     300          1          1\n" +
             "     600          1          1\n",
         "archive 72:1/1\narchive/Books 150:1/1 300:1/1\narchive/Letters 300:1/1 600:1/1\n"},
    };
    const auto counts_of = [](const std::map<std::int32_t, resolution_count> &counts) {
        std::string text;
        for (const auto &[dpi, count] : counts)
            text += " " + std::to_string(dpi) + ":" + std::to_string(count.pages) + "/" +
                    std::to_string(count.files);
        return text;
    };
    for (const auto &c : cases) {
        for (const char *jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string("depth ") + c.depth + ", jobs " + jobs);
            const tree_run_result r =
                run_tree({"--list", "-q", "-j", jobs, "--depth", c.depth, "archive"}, dir.path);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.tables);
            EXPECT_EQ(r.err.rfind(
                          "tessrez-tree: 4 files listed, 5 pages, 0 without pages, 0 failed\n", 0),
                      0u)
                << r.err;
            if (r.in_process) {
                EXPECT_TRUE(r.summary.list);
                EXPECT_TRUE(r.summary.tables_on_standard_output);
                EXPECT_EQ(r.summary.taken, 4u);
                EXPECT_EQ(r.summary.pages, 5);
                std::string counts;
                for (const auto &[folder, held] : r.summary.resolutions_by_folder)
                    counts += folder + counts_of(held) + "\n";
                EXPECT_EQ(counts, c.counts);
                EXPECT_EQ(counts_of(r.summary.resolutions), " 72:1/1 150:1/1 300:2/2 600:1/1");
            }
        }
    }
}

// --undo gives back the times a file had before the run, where the file still has the times the
// run left it with: not to a file touched since. Rehearsed, it says so and gives nothing back.
TEST(TreeUndo, GivesTheTimesBackToFilesAsTheRunLeftThem)
{
    LINUX_ONLY("file times set to the nanosecond");
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", single_page(600));
    const struct timespec before[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
    for (const std::string &p : {a, b})
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), before, 0), 0);
    const std::string journal = dir.path + "/j.csv";
    ASSERT_EQ(run_tree({"-q", "-j", "1", "--journal", journal, dir.path + "/t", "300"}).status, 0);
    // the journal holds each file's times before the run: a's as they were set
    std::string a_before;
    for (const std::map<std::string, std::string> &record : named_records(journal))
        if (record.at("path") == a && record.at("offset") == times_before_text)
            a_before = record.at("old") + " " + record.at("new");
    EXPECT_EQ(a_before, "1000000000.123456789 1100000000.987654321");
    // b is touched after the run
    const struct timespec touched[2] = {{1200000000, 0}, {1200000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, b.c_str(), touched, 0), 0);
    const auto times_of = [](const std::string &p) {
        struct stat st {
        };
        EXPECT_EQ(stat(p.c_str(), &st), 0);
        return std::make_pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    };
    const auto a_after_run = times_of(a);

    tree_run_result r = run_tree({"--undo", journal, "-n", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tessrez-tree: 2 fields given back, 0 already old, 0 changed since, 0 failed, "
                     "1 times given back (dry run: nothing written)\n");
    EXPECT_EQ(times_of(a), a_after_run);

    r = run_tree({"--undo", journal, "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tessrez-tree: 2 fields given back, 0 already old, 0 changed since, 0 failed, "
                     "1 times given back\n");
    // the times before a read of the test's own changes the access time
    struct stat st {
    };
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, before[0].tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, before[0].tv_nsec);
    EXPECT_EQ(times_of(a), std::make_pair(before[1].tv_sec, before[1].tv_nsec));
    EXPECT_EQ(read_file(a), single_page(600));
    EXPECT_EQ(read_file(b), single_page(600));
    // b's times are the undo's own, neither the run's nor the ones it had before
    EXPECT_NE(times_of(b), std::make_pair(before[1].tv_sec, before[1].tv_nsec));
}

// --files-from takes each listed path as an operand, whatever it holds: one a line, or ending in
// NUL bytes with -0, from a file or from standard input.
TEST(TreeLists, EveryListedPathIsTakenAsAnOperand)
{
    LINUX_ONLY("names that Windows cannot hold, and a shell for standard input");
    NATIVE_ONLY("the shell that gives the list on standard input starts the program itself");
    const std::vector<std::string> names = {"plain.djvu", "a,b.djvu", "say \"hi\".djvu",
                                            "caf\xe9.djvu", "new\nline.djvu"};
    const struct {
        const char *name;
        bool nul;        // the list ends its paths in NUL bytes
        bool from_stdin; // given as "-", on standard input
        bool operand;    // the first file is also an operand, before the list
    } cases[] = {
        {"NUL-separated, from a file", true, false, false},
        {"one a line, from standard input", false, true, false},
        {"NUL-separated, from standard input, after an operand", true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::vector<std::string> listed;
        for (const std::string &n : names)
            if (c.nul || n.find('\n') == std::string::npos)
                listed.push_back(dir.file("t/" + n, single_page(600)));
        dir.file("d/inner.djvu", single_page(600));
        listed.push_back(dir.path + "/d"); // a directory listed is walked
        std::string text;
        for (const std::string &p : listed)
            text += p + (c.nul ? '\0' : '\n');
        const std::string list = dir.file("list", text);
        std::vector<std::string> args{"-j", "1", "--report", dir.path + "/r.csv"};
        if (c.nul)
            args.push_back("-0");
        args.insert(args.end(), {"--files-from", c.from_stdin ? "-" : list});
        if (c.operand)
            args.push_back(listed[0]);
        args.push_back("300");
        std::vector<std::string> command{"sh", "-c", "exec \"$0\" \"$@\" < \"$LIST\"",
                                         tessrez_tree_binary()};
        command.insert(command.end(), args.begin(), args.end());
        command.insert(command.begin(), {"env", "LIST=" + list});
        const run_result r = run_command(command);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string out, rows = csv_header;
        for (std::size_t i = 0; i + 1 < listed.size(); ++i) {
            out += change_lines(listed[i], {600}, 300);
            rows += csv_row(listed[i], "rewritten", 1, "", 0, "600");
        }
        out += change_lines(dir.path + "/d/inner.djvu", {600}, 300);
        rows += csv_row(dir.path + "/d/inner.djvu", "rewritten", 1, "", 0, "600");
        if (c.operand) // the listed first file is the operand's repeat, after the operand
            rows.insert(csv_header.size() + csv_row(listed[0], "rewritten", 1, "", 0, "600").size(),
                        csv_row(listed[0], "repeat", 0, "", 0, "", 0));
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(read_file(dir.path + "/r.csv"), rows);
        for (std::size_t i = 0; i + 1 < listed.size(); ++i)
            EXPECT_EQ(read_file(listed[i]), single_page(300));
    }
    // a list that cannot be opened ends the run before any file is
    const run_result r = run_tessrez_tree({"--files-from", "/nonexistent/list", "300"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, failure_line("Cannot open the file list", "/nonexistent/list", ENOENT));
}

// --exclude leaves out files and directories below an operand: a pattern without a slash by its
// name, one with a slash by its path below the operand; a listed path by the same rules.
TEST(TreeLists, ExcludedFilesAndDirectoriesAreLeftOut)
{
    scratch_dir dir;
    const std::string t = dir.path + "/t";
    for (const char *name : {"a/keep.djvu", "a/scratch/x.djvu", "b/scratch.djvu", "b/keep.djvu",
                             "c/old/y.djvu", "c/keep.djvu", "keep.djvu"})
        dir.file(std::string("t/") + name, single_page(600));
    const tree_run_result r =
        run_tree({"-j", "1", "--exclude", "scratch*", "--exclude", "c/old", t, "300"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, change_lines(t + "/a/keep.djvu", {600}, 300) +
                         change_lines(t + "/b/keep.djvu", {600}, 300) +
                         change_lines(t + "/c/keep.djvu", {600}, 300) +
                         change_lines(t + "/keep.djvu", {600}, 300));
    EXPECT_EQ(r.err, summary(4, 4, 0, 0));
    if (r.in_process) {
        EXPECT_EQ(r.summary.found, 4u);
        EXPECT_EQ(r.summary.taken, 4u);
        EXPECT_TRUE(r.summary.unmatched_excludes.empty());
    }
    EXPECT_EQ(read_file(t + "/a/scratch/x.djvu"), single_page(600));
    EXPECT_EQ(read_file(t + "/c/old/y.djvu"), single_page(600));
    // the same rules for the paths of a list: a directory in a listed path is matched as the walk
    // matches the directories it meets
    const std::string list = dir.file("list", t + "/a/scratch/x.djvu\n" + t + "/c/old/y.djvu\n" +
                                                  t + "/b/scratch.djvu\n");
    const tree_run_result l =
        run_tree({"-j", "1", "--exclude", "scratch*", "--files-from", list, "150"});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out, change_lines(t + "/c/old/y.djvu", {600}, 150));
    if (l.in_process) {
        EXPECT_EQ(l.summary.found, 1u);
        EXPECT_EQ(l.summary.taken, 1u);
        EXPECT_EQ(l.summary.pages, 1);
    }
}

// The shards of one tree are disjoint and hold every file between them, as one whole run does.
TEST(TreeShards, ShardsOfATreeHoldEveryFileOnce)
{
    scratch_dir dir;
    std::set<std::string> all;
    for (int i = 0; i < 120; ++i)
        all.insert(dir.file("t/" + std::to_string(i % 7) + "/" + std::to_string(i) + ".djvu",
                            single_page(600)));
    // FNV-1a of 64 bits over the path's bytes as printed, as the manual gives it: the shards of
    // one tree hold the same files on every machine. Which files fall in which shard depends on
    // the scratch folder's name, so each row's shard is checked, not how many a shard holds.
    std::map<std::string, int> taken;
    for (int k = 0; k < 5; ++k) {
        const std::string report_path = dir.path + "/shard" + std::to_string(k) + ".csv";
        const tree_run_result r = run_tree({"-j", "3", "--shard", std::to_string(k) + "/5",
                                            "--report", report_path, dir.path + "/t", "300"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> rows = rows_of(read_file(report_path));
        for (const std::string &row : rows) {
            ++taken[path_of(row)];
            EXPECT_EQ(path_hash(path_of(row)) % 5, static_cast<std::uint64_t>(k)) << path_of(row);
        }
        // the rows read back by the library: every file of the shard rewritten, and no other
        const auto read_back = file_rows(report_path);
        EXPECT_EQ(read_back.size(), rows.size());
        for (const std::map<std::string, std::string> &row : read_back) {
            EXPECT_EQ(row.at("result"), "rewritten") << row.at("path");
            EXPECT_EQ(path_hash(row.at("path")) % 5, static_cast<std::uint64_t>(k))
                << row.at("path");
        }
        if (r.in_process) {
            EXPECT_EQ(r.summary.found, rows.size());
            EXPECT_EQ(r.summary.taken, rows.size());
            EXPECT_EQ(r.summary.pages, static_cast<long>(rows.size()));
        }
    }
    EXPECT_EQ(taken.size(), all.size());
    for (const std::string &p : all) {
        EXPECT_EQ(taken[p], 1) << p;
        EXPECT_EQ(read_file(p), single_page(300)) << p;
    }
}

// Jobs side by side, each holding several files at once, their records going to the journal
// together: each field is written only once the journal write that holds its record is done, as
// the system saw the calls, one after another.
TEST(TreeUndo, EachFieldIsWrittenOnlyOnceTheJournalHoldsItsRecord)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    for (int i = 0; i < 48; ++i)
        dir.file("t/" + std::to_string(i) + ".djvu",
                 i % 4 == 0 ? bundle({600, 600}) : single_page(600));
    const std::string journal = dir.path + "/j.csv", trace = dir.path + "/trace";
    const run_result r = run_traced(
        tessrez_tree_binary(), {"-f", "-y", "-s", "65536", "-e", "trace=pwrite64", "-o", trace},
        {"-q", "-j", "8", "--journal", journal, dir.path + "/t", "300"});
    ASSERT_EQ(r.status, 0) << r.err;
    // pid, then the call or its end: pwrite64(fd</path>, "data", size, offset ... or <... pwrite64
    // resumed>
    const std::regex call(R"re(^(\d+) +pwrite64\(\d+<([^>]*)>, "(.*)", \d+, (\d+))re");
    const std::regex resumed(R"re(^(\d+) +<\.\.\. pwrite64 resumed>)re");
    std::map<std::string, std::string> journal_writes_begun; // by pid
    std::string journal_written;
    std::istringstream lines(read_file(trace));
    int fields = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, resumed)) {
            const auto begun = journal_writes_begun.find(m[1]);
            if (begun != journal_writes_begun.end()) {
                journal_written += begun->second;
                journal_writes_begun.erase(begun);
            }
            continue;
        }
        if (!std::regex_search(line, m, call))
            continue;
        if (m[2] == journal) {
            if (line.find("<unfinished ...>") != std::string::npos)
                journal_writes_begun[m[1]] = m[3];
            else
                journal_written += m[3];
            continue;
        }
        ++fields;
        EXPECT_NE(journal_written.find(std::string(m[2]) + "," + std::string(m[4]) + ",600,300,"),
                  std::string::npos)
            << "written before its record: " << line;
    }
    EXPECT_EQ(fields, 60);
}

// Faults in the journal's writes, at each of them, once and from then on: a record that is refused
// stops the run before its field is written, so that the journal still holds every write made, and
// the undo gives every byte back. Faults in reading the report to resume: the run ends before any
// document is opened, and says so.
TEST(TreeUndo, JournalOrReportThatFailsLosesNothing)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    // the header, then one record for each of the 6 fields that change
    for (int occurrence = 1; occurrence <= 7; ++occurrence) {
        for (const char *how : {"", "+"}) {
            // the header is the journal's first write; each record is written at its offset
            const std::string injection =
                occurrence == 1 ? std::string("write:error=EIO:when=1") + how
                                : "pwrite64:error=EIO:when=" + std::to_string(occurrence - 1) + how;
            SCOPED_TRACE(injection);
            scratch_dir dir;
            dir.file("t/a.djvu", bundle({600, 150, 1200, 72}));
            dir.file("t/b.djvu", bundle({600, 600}));
            const auto before = snapshot(dir.path + "/t");
            const std::string journal = dir.path + "/j.csv";
            const run_result r =
                run_traced(tessrez_tree_binary(),
                           {"-f", "-o", "/dev/null", "-P", journal, "-e", "inject=" + injection},
                           {"-j", "1", "--journal", journal, dir.path + "/t", "300"});
            EXPECT_EQ(r.status,
                      occurrence == 1 ? 2 : 3); // refused before any document, or ended early
            // refused at its header, the journal fails alone; later, with the file it was for
            EXPECT_NE(r.err.find(occurrence == 1
                                     ? failure_line("Cannot write the journal", journal, EIO)
                                     : ": Cannot write the journal: "),
                      std::string::npos)
                << r.err;
            if (occurrence == 1)
                continue; // refused before any document is opened
            const run_result undo = run_tessrez_tree({"--undo", journal});
            EXPECT_EQ(undo.status, 0) << undo.err;
            EXPECT_EQ(snapshot(dir.path + "/t"), before);
        }
    }
    for (const char *from : {"1+", "2+"}) {
        // jobs side by side, whose records share the journal's writes: a refused write fails
        // every file whose record it held, and none of their fields is written (how many writes the
        // records take depends on the jobs: the first, or every one after it, is refused)
        SCOPED_TRACE(std::string("8 jobs, records refused from write ") + from);
        scratch_dir dir;
        for (int i = 0; i < 48; ++i)
            dir.file("t/" + std::to_string(i) + ".djvu",
                     i % 4 == 0 ? bundle({600, 600}) : single_page(600));
        const auto before = snapshot(dir.path + "/t");
        const std::string journal = dir.path + "/j.csv";
        const run_result r =
            run_traced(tessrez_tree_binary(),
                       {"-f", "-o", "/dev/null", "-P", journal, "-e",
                        std::string("inject=pwrite64:error=EIO:when=") + from},
                       {"-q", "-j", "8", "--journal", journal, dir.path + "/t", "300"});
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find(": Cannot write the journal: "), std::string::npos) << r.err;
        const run_result undo = run_tessrez_tree({"--undo", journal});
        EXPECT_EQ(undo.status, 0) << undo.err;
        EXPECT_EQ(snapshot(dir.path + "/t"), before);
    }
    {
        // a journal whose close fails: its records may not all have reached it, and the run
        // says so, though every record was taken
        scratch_dir dir;
        dir.file("t/a.djvu", bundle({600, 150}));
        const auto before = snapshot(dir.path + "/t");
        const std::string journal = dir.path + "/j.csv";
        const run_result r =
            run_traced(tessrez_tree_binary(),
                       {"-f", "-o", "/dev/null", "-P", journal, "-e", "trace=close", "-e",
                        "inject=close:error=EIO"},
                       {"-q", "-j", "1", "--journal", journal, dir.path + "/t", "300"});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err,
                  failure_line("Cannot write the journal", journal, EIO) + summary(1, 2, 0, 0))
            << r.err;
        const run_result undo = run_tessrez_tree({"--undo", journal});
        EXPECT_EQ(undo.status, 0) << undo.err;
        EXPECT_EQ(snapshot(dir.path + "/t"), before);
    }
    for (int occurrence = 1; occurrence <= 3; ++occurrence) {
        const std::string injection = "read:error=EIO:when=" + std::to_string(occurrence);
        SCOPED_TRACE(injection);
        scratch_dir dir;
        const std::string a = dir.file("t/a.djvu", single_page(600));
        const std::string report_path = dir.path + "/r.csv";
        // a report as long as a few reads of the C library's buffer
        std::string rows = csv_header;
        for (int i = 0; i < 400; ++i)
            rows += csv_row(dir.path + "/t/other" + std::to_string(i) + ".djvu", "rewritten", 1, "",
                            0, "600");
        write_file(report_path, rows);
        const run_result r =
            run_traced(tessrez_tree_binary(),
                       {"-f", "-o", "/dev/null", "-P", report_path, "-e", "inject=" + injection},
                       {"-j", "1", "--resume", report_path, dir.path + "/t", "300"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, failure_line("Not a report to resume", report_path, EIO));
        EXPECT_EQ(read_file(a), single_page(600));
        EXPECT_EQ(read_file(report_path), rows);
    }
}

} // namespace

namespace
{

// Two runs over one tree at once, as a resubmitted task or a second shell makes them: every book
// ends wholly at the new value, none is given back half way, and both reports are true: each book
// is rewritten by one run, and the other finds it done already or in the first one's hands.
TEST(TreeRuns, TwoRunsAtOnceLeaveEveryBookWholeAndBothReportsTrue)
{
    LINUX_ONLY("flock, and two processes started side by side");
    const int books = 40, pages = 20;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        scratch_dir dir;
        const std::vector<std::string> paths = make_bundles(dir, books, pages);
        const std::string reports[] = {dir.path + ".r1.csv", dir.path + ".r2.csv"};
        run_options options;
        options.seconds = 120;
        const started_command first =
            start_tessrez_tree({"-q", "-j", "4", "--report", reports[0], dir.path, "300"}, options);
        const started_command second =
            start_tessrez_tree({"-q", "-j", "4", "--report", reports[1], dir.path, "300"}, options);
        const run_result a = finish_tessrez(first);
        const run_result b = finish_tessrez(second);
        for (const run_result *r : {&a, &b})
            EXPECT_TRUE(r->status == 0 || r->status == 1) << r->err;
        std::map<std::string, std::vector<std::string>> results;
        for (const std::string &report : reports) {
            for (const std::string &row : rows_of(read_file(report))) {
                const std::string rest = row.substr(row.find(',') + 1);
                results[path_of(row)].push_back(rest.substr(0, rest.find(',')));
                if (rest.compare(0, 6, "failed") == 0) {
                    EXPECT_NE(row.find("File in use by another run"), std::string::npos) << row;
                }
            }
            std::remove(report.c_str());
        }
        for (const std::string &p : paths) {
            EXPECT_EQ(read_file(p), rewritten_bundle(pages)) << p;
            std::vector<std::string> seen = results[p];
            std::sort(seen.begin(), seen.end());
            ASSERT_EQ(seen.size(), 2u) << p;
            EXPECT_TRUE(seen == (std::vector<std::string>{"failed", "rewritten"}) ||
                        seen == (std::vector<std::string>{"rewritten", "unchanged"}))
                << p << ": " << seen[0] << ", " << seen[1];
        }
    }
}

} // namespace

namespace
{

// A rehearsal says it is one, and its report is never taken as the run's: resuming it does every
// file that it would have rewritten, and leaves out only those that needed nothing.
TEST(TreeRuns, ARehearsalsReportIsResumedAsNothingDone)
{
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", bundle({600, 600}));
    const std::string b = dir.file("t/b.djvu", single_page(300));
    const std::string c = dir.file("t/c.djvu", single_page(150));
    const std::string t = dir.path + "/t", report_path = dir.path + "/r.csv";
    tree_run_result r = run_tree({"-n", "-j", "1", "--report", report_path, t, "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(a, {600, 600}, 300) + change_lines(c, {150}, 300));
    EXPECT_EQ(r.err, "tessrez-tree: 3 files taken, 3 pages rewritten, 1 kept, 0 without pages, 0 "
                     "failed (dry run: nothing written)\n");
    EXPECT_EQ(read_file(report_path), std::string(csv_header) +
                                          csv_row(a, "would-rewrite", 2, "", 0, "600 600") +
                                          csv_row(b, "unchanged", 0, "", 1, "300") +
                                          csv_row(c, "would-rewrite", 1, "", 0, "150"));
    EXPECT_EQ(read_file(a), bundle({600, 600}));
    if (r.in_process) {
        EXPECT_TRUE(r.summary.rehearsal);
        EXPECT_EQ(r.summary.taken, 3u);
        EXPECT_EQ(r.summary.pages, 3);
        EXPECT_EQ(r.summary.kept, 1);
    }
    EXPECT_EQ(column_of(file_rows(report_path), "result"),
              (std::vector<std::string>{"would-rewrite", "unchanged", "would-rewrite"}));

    r = run_tree({"-j", "1", "--resume", report_path, t, "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(a, {600, 600}, 300) + change_lines(c, {150}, 300));
    EXPECT_EQ(r.err, "tessrez-tree: 2 files taken, 3 pages rewritten, 0 kept, 0 without pages, 0 "
                     "failed, 1 done before\n");
    if (r.in_process) {
        EXPECT_TRUE(r.summary.resumed);
        EXPECT_FALSE(r.summary.rehearsal);
        EXPECT_EQ(r.summary.taken, 2u);
        EXPECT_EQ(r.summary.done_before, 1u);
    }
    EXPECT_EQ(column_of(file_rows(report_path), "result"),
              (std::vector<std::string>{"would-rewrite", "unchanged", "would-rewrite", "rewritten",
                                        "rewritten"}));
    EXPECT_EQ(read_file(a), bundle({300, 300}));
    EXPECT_EQ(read_file(c), single_page(300));
}

} // namespace

namespace
{

// A journal whose last record the end of the file cuts short, at every offset of that record, as
// a full disk or a kill in the middle of its write leaves it: the undo gives back every whole
// record and names the cut one, and a run that adds to the journal cuts it off first, so that no
// record is glued onto it.
TEST(TreeUndo, AJournalsCutLastRecordCostsOnlyItself)
{
    NATIVE_ONLY("the journal names each file by the identity the program's own system gives it");
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", single_page(600));
    const std::string c = dir.file("t/c.djvu", single_page(600));
    const std::string journal = dir.path + "/j.csv";
    ASSERT_EQ(run_tree({"-q", "-j", "1", "--journal", journal, dir.path + "/t", "300"}).status, 0);
    const std::string whole = read_file(journal);
    // c's field record, the last before the record of the times the run left c with
    const std::size_t last = whole.rfind(csv_field(c) + ",30,");
    ASSERT_NE(last, std::string::npos);
    const std::size_t last_end = whole.find("\r\n", last) + 2;
    for (std::size_t cut = last + 1; cut < last_end; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
        write_file(journal, whole.substr(0, cut));
        // the cut record's field was never written: c is still at 600
        write_file(a, single_page(300));
        write_file(b, single_page(300));
        write_file(c, single_page(600));
        const tree_run_result r = run_tree({"--undo", journal, "-q"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "tessrez-tree: " + journal +
                             ": the last record was cut short, and its field never written: left "
                             "out\ntessrez-tree: 2 fields given back, 0 already old, 0 changed "
                             "since, 0 failed\n");
        for (const std::string &p : {a, b, c})
            EXPECT_EQ(read_file(p), single_page(600)) << p;
        // a run that adds to it: the journal reads back whole, and undoes that run too
        const tree_run_result again = run_tree({"-q", "-j", "1", "--journal", journal, c, "150"});
        EXPECT_EQ(again.status, 0) << again.err;
        if (again.in_process) {
            EXPECT_EQ(again.summary.taken, 1u);
            EXPECT_EQ(again.summary.pages, 1);
        }
        struct stat s {
        };
        ASSERT_EQ(stat(c.c_str(), &s), 0);
        // the cut record is gone; the new run's records of c follow: its times, its field, the
        // times it left
        const std::string added = read_file(journal);
        ASSERT_EQ(added.compare(0, last, whole, 0, last), 0) << added;
        const std::string identity = std::to_string(s.st_dev) + "," + std::to_string(s.st_ino);
        const std::string tail = added.substr(last);
        EXPECT_EQ(tail.rfind(csv_field(c) + ",times-before,", 0), 0u) << tail;
        EXPECT_NE(tail.find("\r\n" + csv_field(c) + ",30,600,150," + identity + "\r\n" +
                            csv_field(c) + ",times-after,"),
                  std::string::npos)
            << tail;
        EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 3) << tail;
        // read back whole by the library: every record of the header's columns
        for (const std::vector<std::string> &record : csv_records(journal))
            EXPECT_EQ(record.size(), journal_column_count) << added;
    }
}

// A record that a kill cut short, or that was never written, while the other jobs' records went on:
// the bytes it never got read as NUL, and the records around it stay whole and apart. Its field
// was never written; every other field is given back, wherever the cut fell.
TEST(TreeUndo, ARecordCutBetweenWholeOnesCostsOnlyItself)
{
    NATIVE_ONLY("the journal names each file by the identity the program's own system gives it");
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", single_page(600));
    const std::string c = dir.file("c.djvu", single_page(600));
    const std::string journal = dir.path + "/j.csv";
    ASSERT_EQ(run_tree({"-q", "-j", "1", "--journal", journal, dir.path + "/t", "300"}).status, 0);
    const std::string whole = read_file(journal);
    // c's field record, as a job that the kill found writing it would have begun it, between a's
    // records and b's
    struct stat s {
    };
    ASSERT_EQ(stat(c.c_str(), &s), 0);
    const std::string record = csv_field(c) + ",30,600,300," + std::to_string(s.st_dev) + "," +
                               std::to_string(s.st_ino) + "\r\n";
    const std::size_t between = whole.find(csv_field(b) + ",times-before,");
    ASSERT_NE(between, std::string::npos);
    for (std::size_t cut = 0; cut < record.size(); ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        write_file(journal, whole.substr(0, between) + record.substr(0, cut) +
                                std::string(record.size() - cut, '\0') + whole.substr(between));
        write_file(a, single_page(300));
        write_file(b, single_page(300));
        const tree_run_result r = run_tree({"--undo", journal});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, change_lines(b, {300}, 600) + change_lines(a, {300}, 600));
        EXPECT_EQ(r.err, "tessrez-tree: " + journal +
                             ": 1 records cut short by the end of the run, their fields never "
                             "written: left out\ntessrez-tree: 2 fields given back, 0 already old, "
                             "0 changed since, 0 failed\n");
        for (const std::string &p : {a, b, c})
            EXPECT_EQ(read_file(p), single_page(600)) << p;
        // a run that adds to it goes on after the hole, and its records are undone too
        const tree_run_result added = run_tree({"-q", "-j", "1", "--journal", journal, c, "150"});
        ASSERT_EQ(added.status, 0);
        if (added.in_process) {
            EXPECT_EQ(added.summary.taken, 1u);
            EXPECT_EQ(added.summary.pages, 1);
        }
        const tree_run_result again = run_tree({"--undo", journal, "-q"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(read_file(c), single_page(600));
    }
}

// A report whose last row the end of the file cuts short: a resume takes every whole row as done,
// cuts the cut row off and takes its file again.
TEST(TreeRuns, AReportsCutLastRowCostsOnlyItself)
{
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", single_page(600));
    const std::string t = dir.path + "/t", report_path = dir.path + "/r.csv";
    ASSERT_EQ(run_tree({"-q", "-j", "1", "--report", report_path, t, "300"}).status, 0);
    const std::string whole = read_file(report_path);
    const std::size_t last = whole.rfind(csv_field(b));
    ASSERT_NE(last, std::string::npos);
    for (std::size_t cut = last + 1; cut < whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
        write_file(report_path, whole.substr(0, cut));
        write_file(b, single_page(600));
        const tree_run_result r = run_tree({"-j", "1", "--resume", report_path, t, "300"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, change_lines(b, {600}, 300));
        if (r.in_process) {
            EXPECT_EQ(r.summary.taken, 1u);
            EXPECT_EQ(r.summary.done_before, 1u);
        }
        EXPECT_EQ(r.err, "tessrez-tree: " + report_path +
                             ": the last row was cut short; it is cut off, and its file taken "
                             "again\ntessrez-tree: 1 files taken, 1 pages rewritten, 0 kept, 0 "
                             "without pages, 0 failed, 1 done before\n");
        EXPECT_EQ(read_file(report_path), whole);
        EXPECT_EQ(column_of(file_rows(report_path), "path"), (std::vector<std::string>{a, b}));
        EXPECT_EQ(read_file(b), single_page(300));
    }
}

} // namespace

namespace
{

// The run's journal, met in the walked tree under a DjVu name, is passed over as its report is.
TEST(TreeUndo, TheJournalInTheTreeIsPassedOver)
{
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string journal = dir.path + "/t/journal.djvu";
    const tree_run_result r = run_tree({"-j", "1", "--journal", journal, dir.path + "/t", "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(a, {600}, 300));
    EXPECT_EQ(r.err, summary(1, 1, 0, 0));
    EXPECT_EQ(read_file(journal).rfind("path,offset,old,new,device,inode\r\n", 0), 0u);
    if (r.in_process) {
        EXPECT_EQ(r.summary.found, 1u);
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.not_djvu, 0u);
    }
    // the journal names a alone: its times, its field, its times after
    std::vector<std::string> named;
    for (const std::map<std::string, std::string> &record : named_records(journal))
        named.push_back(record.at("path") + " " + record.at("offset"));
    ASSERT_EQ(named.size(), 4u);
    EXPECT_EQ(named[1], a + " " + times_before_text);
    EXPECT_EQ(named[2], a + " 30");
    EXPECT_EQ(named[3], a + " " + times_after_text);
}

} // namespace

namespace
{

// More that the suite let through: a report of the four columns of earlier versions is replaced
// with --force and refused without it; a path with a quote is resumed as done; a sharded run's
// summary counts its shard's files alone; a rehearsal of a file on a read-only file system fails
// it with the system's reason.
TEST(TreeRuns, EdgesOfReportsShardsAndRehearsals)
{
    LINUX_ONLY("a file name with a quote");
    scratch_dir dir;
    const std::string t = dir.path + "/t";
    const std::string quoted = dir.file("t/say \"hi\", then.djvu", single_page(600));
    const std::string plain = dir.file("t/plain.djvu", single_page(600));
    const std::string report_path = dir.path + "/r.csv";

    write_file(report_path, "path,result,pages,report\r\nold.djvu,rewritten,1,\r\n");
    tree_run_result r = run_tree({"-q", "-j", "1", "--report", report_path, t, "300"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, failure_line("The report holds an earlier run; --resume goes on with it, "
                                  "--force replaces it",
                                  report_path));
    EXPECT_EQ(read_file(quoted), single_page(600));
    r = run_tree({"-q", "-j", "1", "--force", "--report", report_path, t, "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(report_path), std::string(csv_header) +
                                          csv_row(plain, "rewritten", 1, "", 0, "600") +
                                          csv_row(quoted, "rewritten", 1, "", 0, "600"));
    EXPECT_EQ(column_of(file_rows(report_path), "path"), (std::vector<std::string>{plain, quoted}));

    // the quoted path is read back from the report as done
    write_file(plain, single_page(600));
    write_file(report_path,
               std::string(csv_header) + csv_row(quoted, "rewritten", 1, "", 0, "600"));
    write_file(quoted, single_page(600)); // would be taken again, were it not done
    r = run_tree({"-j", "1", "--resume", report_path, t, "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(plain, {600}, 300));
    EXPECT_EQ(read_file(quoted), single_page(600));
    EXPECT_NE(r.err.find(", 1 done before\n"), std::string::npos) << r.err;
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.done_before, 1u);
    }

    // a shard's summary counts its own files
    for (int i = 0; i < 20; ++i)
        dir.file("s/" + std::to_string(i) + ".djvu", single_page(600));
    std::size_t taken = 0;
    for (int k = 0; k < 3; ++k) {
        r = run_tree(
            {"-q", "-j", "2", "--shard", std::to_string(k) + "/3", dir.path + "/s", "300"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::size_t n = 0;
        for (int i = 0; i < 20; ++i)
            n += path_hash(dir.path + "/s/" + std::to_string(i) + ".djvu") % 3 ==
                 static_cast<std::uint64_t>(k);
        EXPECT_EQ(r.err, summary(n, static_cast<long>(n), 0, 0));
        if (r.in_process) {
            EXPECT_EQ(r.summary.found, n);
            EXPECT_EQ(r.summary.taken, n);
        }
        taken += n;
    }
    EXPECT_EQ(taken, 20u);
}

TEST(TreeRuns, ARehearsalOnAReadOnlyFileSystemFailsTheFile)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    const std::string page = dir.file("page.djvu", single_page(600));
    // the file system refuses writing: the check a rehearsal makes says so
    const run_result r = run_traced(tessrez_tree_binary(),
                                    {"-f", "-o", "/dev/null", "-e", "trace=faccessat,faccessat2",
                                     "-e", "inject=faccessat,faccessat2:error=EROFS"},
                                    {"-n", "-j", "1", page, "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failure_line("Cannot open djvu file.", page, EROFS) +
                         "tessrez-tree: 1 files taken, 0 pages rewritten, 0 kept, 0 without "
                         "pages, 1 failed (dry run: nothing written)\n" +
                         read_only_hint(1));
    EXPECT_EQ(read_file(page), single_page(600));
}

} // namespace

namespace
{

// A run that no thread can be started for ends with a line that says so, not with an abort: the
// report holds its header, whole, and the files are as they were.
TEST(TreeRuns, ThreadsThatCannotBeStartedEndTheRunWithAReason)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    const std::string page = dir.file("t/a.djvu", single_page(600));
    const std::string report_path = dir.path + "/r.csv";
    // the system refuses every new thread, as it does when memory or its limits run out
    const run_result r = run_traced(tessrez_tree_binary(),
                                    {"-f", "-o", "/dev/null", "-e", "trace=clone,clone3", "-e",
                                     "inject=clone,clone3:error=EAGAIN"},
                                    {"-j", "4", "--report", report_path, dir.path + "/t", "300"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failure_line("Cannot start a thread", "", EAGAIN));
    EXPECT_EQ(read_file(report_path), csv_header);
    EXPECT_EQ(read_file(page), single_page(600));
}

} // namespace

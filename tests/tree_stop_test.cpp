// tessrez-tree stopped by a signal: the files in progress are finished and the run ends, a second
// signal ends it at once, and a run held on a pipe that nobody reads or on its list of files ends
// too. The program is run, since the subject is the process and its signals.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tree_piped.h"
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
// no further, their writes are interrupted, the files in progress are left with their fields as
// they were and no row, for a resume to take, and the run ends with its summary and every book
// whole.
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
    EXPECT_EQ(r.err.find("Cannot write the change line"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(std::strerror(EINTR)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" not taken"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" pages rewritten, 0 kept, 0 without pages, "), std::string::npos)
        << r.err;
    for (const std::string &p : paths)
        EXPECT_EQ(read_file(p), bundle(std::vector<std::uint16_t>(30, 600))) << p;
    EXPECT_EQ(rows_of(read_file(report_path)), std::vector<std::string>{});
}

// An undo stopped by a signal while it waits on a pipe that nobody reads gives back the field in
// progress and ends, saying that running it again gives back the rest; the second undo does, and
// every book is as it was before the run.
TEST(TreeStop, AnUndoStoppedBySignalSaysHowToGiveBackTheRest)
{
    LINUX_ONLY("POSIX signals");
    NATIVE_ONLY("the program's threads are read from /proc");
    scratch_dir dir;
    const int files = 6, pages = 10;
    const std::vector<std::string> paths = make_bundles(dir, files, pages);
    const std::string journal = dir.path + "/j.csv";
    const run_result run =
        run_tessrez_tree({"-q", "-j", "1", "--journal", journal, dir.path, "300"});
    ASSERT_EQ(run.status, 0) << run.err;
    held_output held = held_on_full_pipe();
    const started_command c = start_tessrez_tree({"--undo", journal}, held.options);
    hand_over(held);
    ASSERT_TRUE(wait_until_held_on_a_pipe(c.pid));
    ASSERT_EQ(kill(c.pid, SIGTERM), 0);
    const std::string said =
        "tessrez-tree: Terminated: stopping once the field in progress is given back\n";
    while (read_file(c.err_name).find(said) == std::string::npos)
        std::this_thread::yield();
    const std::string out = read_what_follows(held);
    const run_result r = finish_tessrez(c);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    const std::string hint = "tessrez-tree: to give back the rest, run the same command again: the "
                             "fields given back already are found old and left as they are\n";
    ASSERT_GE(r.err.size(), hint.size());
    EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint) << r.err;
    std::size_t whole = 0;
    for (const std::string &p : paths)
        whole += read_file(p) == bundle(std::vector<std::uint16_t>(pages, 600)) ? 1u : 0u;
    EXPECT_LT(whole, paths.size());

    const run_result again = run_tessrez_tree({"--undo", journal});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find(hint), std::string::npos) << again.err;
    for (const std::string &p : paths)
        EXPECT_EQ(read_file(p), bundle(std::vector<std::uint16_t>(pages, 600))) << p;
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

// One stop signal ends a run whose list of files is a pipe that stays open: the file in progress
// is done, no other is taken, and the run does not wait for the rest of the list.
TEST(TreeStop, OneSignalEndsARunWaitingOnItsListOfFiles)
{
    LINUX_ONLY("FIFOs and signals of POSIX systems");
    NATIVE_ONLY("the signal goes to the program itself");
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string list = dir.path + "/list";
    ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
    run_options options;
    options.seconds = 60; // a hang guard; the run ends at the signal
    const started_command c = start_tessrez_tree({"-j", "2", "--files-from", list, "300"}, options);
    const int writer = open(list.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string line = a + "\n";
    ASSERT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // the first file is done once its change line is out
    const std::string done = change_lines(a, {600}, 300);
    while (read_file(c.out_name) != done)
        std::this_thread::yield();
    ASSERT_EQ(kill(c.pid, SIGTERM), 0);
    const run_result r = finish_tessrez(c);
    close(writer);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.out, done);
    EXPECT_NE(r.err.find("stopping once the files in progress are done"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tessrez-tree: to go on, run the same command again: the pages that "
                         "hold 300 already are kept (with --report FILE, a run can be resumed)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(a), single_page(300));
}

} // namespace

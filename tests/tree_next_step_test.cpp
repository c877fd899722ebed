// tessrez-tree tells a newcomer what to do next: a line after the summary for each plain kind of
// failure, once a run; a stop that ends a file's wait leaves the file for a resume rather than
// failing it; --status keeps the system's error of the run's line; and a name that holds a
// control character is shown quoted on one line wherever a person reads it, while the reports
// keep its bytes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "tree_in_process.h"
#include "tree_read_back.h"
#include "tree_support.h"

namespace
{

// How many times text holds part.
std::size_t count_of(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Each plain failure's next step is said once after the summary, with the count of its files,
// whatever the mode that met it, and the files are left as they were.
TEST(TreeNextStep, EachPlainFailureSaysItsNextStepOnce)
{
    const std::string cut = single_page(600).substr(0, 30);
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files; // under t/
        std::vector<std::string> args;                          // before t
        std::string hint;
        bool hold_b; // t/b.djvu is held by another run meanwhile
    } cases[] = {
        {"two cut files",
         {{"a.djvu", cut}, {"b.djvu", single_page(600)}, {"c.djvu", cut}},
         {"300"},
         cut_short_hint(2),
         false},
        {"a cut file, listed",
         {{"a.djvu", cut}, {"b.djvu", single_page(600)}},
         {"--list", "-q"},
         cut_short_hint(1, "run again"),
         false},
        {"a cut file, rehearsed", {{"a.djvu", cut}}, {"-n", "300"}, cut_short_hint(1), false},
        {"a file another run holds",
         {{"a.djvu", single_page(600)}, {"b.djvu", single_page(600)}},
         {"300"},
         in_use_hint(1),
         true},
        {"a page that --fit sets out of range",
         {{"a.djvu", sized_page({10, 14, 72})}, {"b.djvu", sized_page({1275, 1650, 72})}},
         {"--fit", "letter"},
         fit_out_of_range_hint(1),
         false},
        {"a value of the table out of range",
         {{"a.djvu", single_page(600)}, {"b.djvu", single_page(600)}},
         {"--values", "v.csv"},
         value_out_of_range_hint(1),
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        for (const auto &[name, bytes] : c.files)
            dir.file("t/" + name, bytes);
        dir.file("v.csv", "path,dpi\nt/a.djvu,1300\nt/b.djvu,300\n");
        int held = -1;
        if (c.hold_b) {
            held = open((dir.path + "/t/b.djvu").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        }
        std::vector<std::string> args = {"-j", "1", "--report", "r.csv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end() - (c.args.back() == "300" ? 1 : 0), "t");
        const tree_run_result r = run_tree(args, dir.path);
        if (held >= 0)
            close(held);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(count_of(r.err, c.hint), 1u) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.hint.size())), c.hint)
            << r.err;
        // the failing files: a.djvu, or b.djvu where it is held, and c.djvu, cut too
        for (const auto &[name, bytes] : c.files) {
            if (name == (c.hold_b ? "b.djvu" : "a.djvu") || name == "c.djvu") {
                EXPECT_EQ(read_file(dir.path + "/t/" + name), bytes) << name;
            }
        }
        if (r.in_process) {
            const run_summary &s = r.summary;
            EXPECT_EQ(s.cut_short + s.in_use + s.fit_out_of_range + s.value_out_of_range, s.failed);
        }
    }
}

// The run's line of a failure with a system error, and --status over the run's report, tell the
// same text: the message and the system's error.
TEST(TreeNextStep, TheStatusKeepsTheSystemsErrorOfTheRunsLine)
{
    scratch_dir dir;
    dir.file("t/a.djvu", single_page(600));
    const std::string missing = dir.path + "/t/missing.djvu";
    const tree_run_result r =
        run_tree({"-j", "1", "--report", "r.csv", "t", missing, "300"}, dir.path);
    EXPECT_EQ(r.status, 1);
    const std::string line = failure_line("Cannot open djvu file.", missing, ENOENT);
    ASSERT_EQ(r.err.rfind(line, 0), 0u) << r.err;
    const std::string told = line.substr(line.find(": ", line.find(missing)) + 2);
    EXPECT_EQ(told, "Cannot open djvu file: " + std::string(std::strerror(ENOENT)) + "\n");
    const tree_run_result status = run_tree({"--status", "r.csv"}, dir.path);
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, "done 1\nfailed 1\n  1 " + told + "    " + missing + "\nrepeat 0\n");
    EXPECT_EQ(status.err, "");
}

// A name with a line end, a tab or an escape is shown on one line, quoted as a shell gives it
// back, in the failure lines, the summary's lines, and --status; a plain name as it is. The change
// lines keep tessrez's text and the report keeps the bytes.
TEST(TreeNextStep, NamesWithControlCharactersAreShownQuotedOnOneLine)
{
    LINUX_ONLY("names that Windows cannot hold");
    const struct {
        const char *name;
        const char *shown;
    } cases[] = {
        {"new\nline.djvu", "$'t/new\\nline.djvu'"},     {"tab\there.djvu", "$'t/tab\\there.djvu'"},
        {"\x1b[31mred.djvu", "$'t/\\x1b[31mred.djvu'"}, {"it's\r.djvu", "$'t/it\\'s\\r.djvu'"},
        {"plain 'name'.djvu", "t/plain 'name'.djvu"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        scratch_dir dir;
        const std::string name = std::string("t/") + c.name;
        dir.file(name, single_page(600).substr(0, 30));
        dir.file("t/good.djvu", single_page(600));
        // a report of the same name beside t, which the summary names quoted too
        const std::string report = std::string("r") + c.name;
        const std::string shown = c.shown;
        const std::string shown_report = shown[0] == '$' ? "$'r" + shown.substr(4) : report;
        const tree_run_result r = run_tree({"-j", "1", "--report", report, "t", "300"}, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, change_lines("t/good.djvu", {600}, 300));
        EXPECT_EQ(r.err, "tessrez-tree: " + shown + ": Premature end of file\n" +
                             summary(2, 1, 0, 1) + failures_in(shown_report) + cut_short_hint(1));
        // the report keeps the bytes
        const auto rows = file_rows(dir.path + "/" + report);
        std::map<std::string, std::string> results;
        for (const auto &row : rows)
            results[row.at("path")] = row.at("result");
        EXPECT_EQ(results, (std::map<std::string, std::string>{{name, "failed"},
                                                               {"t/good.djvu", "rewritten"}}));
        const tree_run_result status = run_tree({"--status", report}, dir.path);
        EXPECT_EQ(status.out,
                  "done 1\nfailed 1\n  1 Premature end of file\n    " + shown + "\nrepeat 0\n");
    }
}

// A stop while the jobs wait on a pipe that nobody reads interrupts their waits: the files in hand
// are left as they were, with no row and no failure (never "Interrupted system call"), counted as
// not taken, and a resume takes them. The run is made in this process, stopped by a signal sent to
// it once a job waits in its write.
TEST(TreeNextStep, AStopLeavesTheFilesInHandForAResume)
{
    LINUX_ONLY("POSIX signals");
    NATIVE_ONLY("the run's threads are read from /proc");
    take_stop_signals();
    scratch_dir dir;
    const std::vector<std::string> paths = make_bundles(dir, 6, 4);
    const std::string report = dir.path + "/r.csv";
    held_run run({"-j", "2", "--report", report, dir.path, "300"});
    ASSERT_TRUE(run.wait_until_waiting_in("pipe_write"));
    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    const tree_run_result r = run.finish_before_reading();
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(r.err.find(std::strerror(EINTR)), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Cannot write the change line"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" not taken"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(summary(0, 0, 0, 0)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tessrez-tree: to go on, run the same command with --resume " + report +
                         " in place of --report " + report + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(rows_of(read_file(report)).size(), 0u) << read_file(report);
    for (const std::string &p : paths)
        EXPECT_EQ(read_file(p), bundle(std::vector<std::uint16_t>(4, 600))) << p;
    if (r.in_process) {
        EXPECT_TRUE(r.summary.stopped);
        EXPECT_EQ(r.summary.failed, 0u);
    }

    // The resume, a process of its own, takes every file once.
    const run_result resumed =
        run_tessrez_tree({"-q", "-j", "2", "--resume", report, dir.path, "300"});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    std::vector<std::string> rowed;
    for (const std::string &row : rows_of(read_file(report)))
        if (row.find(",folder,") == std::string::npos)
            rowed.push_back(row);
    EXPECT_EQ(rowed.size(), paths.size());
    for (const std::string &p : paths)
        EXPECT_EQ(read_file(p), rewritten_bundle(4)) << p;
}

} // namespace

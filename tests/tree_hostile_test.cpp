// tessrez-tree against trees, reports and command lines that a careless user or an attacker makes:
// links put into the tree during the run, directories that cannot be read, trees deeper than any
// path, reports that name documents, the same file reached twice, and output that fails.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support.h"
#include "tree/records/csv.h"
#include "tree_in_process.h"
#include "tree_read_back.h"
#include "tree_support.h"

namespace
{

namespace fs = std::filesystem;

// --- The report ---

TEST(TreeReport, NamingAnythingButAnEarlierReportIsRefusedBeforeAnyDocumentIsOpened)
{
    scratch_dir dir;
    const std::string doc = single_page(600);
    const std::string a = dir.file("t/a.djvu", doc);
    const std::string b = dir.file("t/b.djvu", doc);
    const std::string notes = dir.file("notes.txt", "my notes\n");
    const std::string earlier = dir.file("t/earlier.djvu", std::string(csv_header) + "x,y\r\n");
    const std::string fresh = dir.path + "/t/fresh.djvu";
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string err;
        bool made; // the report path exists afterwards
    } cases[] = {
        // a user who reads --report as a flag
        {"a document",
         {"--report", a, b, "300"},
         tree_failure("Not a report, left as it is", a),
         true},
        {"a text file",
         {"--report", notes, b, "300"},
         tree_failure("Not a report, left as it is", notes),
         true},
        {"an earlier report that is an operand",
         {"--report", earlier, earlier, b, "300"},
         tree_failure("The report is a file to be taken", earlier),
         true},
        {"a new file that is an operand",
         {"--report", fresh, fresh, "300"},
         tree_failure("The report is a file to be taken", fresh),
         false},
        // The Windows runtime refuses to open a directory as a file with "access denied".
        {"a directory",
         {"--report", dir.path, b, "300"},
         tree_failure("Cannot open the report", dir.path, tool_is_windows() ? EACCES : EISDIR),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string notes_before = read_file(notes), earlier_before = read_file(earlier);
        const tree_run_result r = run_tree(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(a), doc);
        EXPECT_EQ(read_file(b), doc);
        EXPECT_EQ(read_file(notes), notes_before);
        EXPECT_EQ(read_file(earlier), earlier_before);
        EXPECT_EQ(fs::exists(c.args[1]), c.made);
    }
}

TEST(TreeReport, FifoWithoutAReaderFailsAtOnce)
{
    LINUX_ONLY("Windows has no FIFOs in the file system");
    scratch_dir dir;
    const std::string page = dir.file("page.djvu", single_page(600));
    const std::string fifo = dir.path + "/report.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const tree_run_result r = run_tree({"--report", fifo, page, "300"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, tree_failure("Cannot open the report", fifo, ENXIO));
    EXPECT_EQ(read_file(page), single_page(600));
}

// A FIFO report whose reader takes a byte at a time: the jobs wait on it, and every row comes
// through whole, once, in full.
TEST(TreeReport, FifoWhoseReaderIsSlowGetsEveryRowWhole)
{
    LINUX_ONLY("Windows has no FIFOs in the file system");
    scratch_dir dir;
    const std::vector<std::string> paths = make_bundles(dir, 120, 3);
    const std::string fifo = dir.path + "/report.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // a buffer of one page, which the rows overflow, so that the jobs wait on the reader
    ASSERT_GT(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    run_options options;
    options.seconds = 120;
    const started_command c =
        start_tessrez_tree({"-q", "-j", "8", "--report", fifo, dir.path, "300"}, options);
    // the run holds the FIFO open from its start to its end; the reader waits for it to end
    ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
    std::string got;
    char byte = 0;
    bool opened = false;
    for (;;) {
        const ssize_t n = read(reader, &byte, 1);
        if (n == 1) {
            got += byte;
            opened = true;
        } else if (n == 0 && opened) {
            break;
        } else if (n == 0) {
            std::this_thread::yield(); // no writer yet
        } else if (errno != EINTR) {
            break;
        }
    }
    close(reader);
    const run_result r = finish_tessrez(c);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rows;
    ASSERT_EQ(got.rfind(csv_header, 0), 0u) << got.substr(0, 200);
    for (std::size_t at = csv_header.size(); at < got.size();) {
        const std::size_t end = got.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a row cut short: " << got.substr(at);
        rows.push_back(got.substr(at, end + 2 - at));
        at = end + 2;
    }
    std::vector<std::string> expected;
    for (const std::string &p : paths) {
        expected.push_back(csv_row(p, "rewritten", 3, "", 0, "600 600 600"));
        EXPECT_EQ(read_file(p), rewritten_bundle(3)) << p;
    }
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
}

// A report inside the tree it reports on, with a DjVu suffix: the walk meets it, and leaves it.
TEST(TreeReport, ReportInsideTheTreeIsNeverTakenAsADocument)
{
    scratch_dir dir;
    const std::string page = dir.file("page.djvu", single_page(600));
    const std::string report_path = dir.path + "/report.djvu";
    const tree_run_result r = run_tree({"-j", "1", "--report", report_path, dir.path, "300"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, change_lines(page, {600}, 300));
    EXPECT_EQ(r.err, summary(1, 1, 0, 0));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.found, 1u);
        EXPECT_EQ(r.summary.pages, 1);
        EXPECT_EQ(r.summary.failed, 0u);
        EXPECT_EQ(r.summary.not_djvu, 0u);
    }
    EXPECT_EQ(read_file(page), single_page(300));
    EXPECT_EQ(read_file(report_path),
              std::string(csv_header) + csv_row(page, "rewritten", 1, "", 0, "600"));
    // read back: the folder's row and the page's, none for the report
    const auto rows = named_records(report_path);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("result"), "folder");
    EXPECT_EQ(rows[1].at("path"), page);
    EXPECT_EQ(rows[1].at("result"), "rewritten");
}

// Names that need quoting, and a failure whose report holds the name: each row reads back as
// its fields.
TEST(TreeReport, FieldsThatHoldCommasQuotesAndLineEndsAreQuoted)
{
    scratch_dir dir;
    std::vector<std::string> names = {"a,b.djvu"};
    if (!tool_is_windows()) { // Windows names hold no quote and no line end
        names.push_back("say \"hi\".djvu");
        names.push_back("cr\rlf.djvu");
    }
    std::string rows = csv_header;
    std::string out;
    for (const std::string &n : names) {
        const std::string p = dir.file(n, single_page(600));
        out += change_lines(p, {600}, 300);
        rows += csv_row(p, "rewritten", 1, "", 0, "600");
    }
    const std::string cut = dir.file("z,cut.djvu", single_page(600).substr(0, 20));
    rows += "\"" + cut + "\",failed,0,\"tessrez: Premature end of file: " + cut +
            "\",0,,300,Premature end of file,\r\n";
    const std::string report_path = dir.path + "/r.csv";
    std::vector<std::string> args{"-j", "1", "--report", report_path};
    for (const std::string &n : names)
        args.push_back(dir.path + "/" + n);
    args.push_back(cut);
    args.push_back("300");
    const tree_run_result r = run_tree(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, failure_line("Premature end of file", cut) +
                         summary(names.size() + 1, static_cast<long>(names.size()), 0, 1) +
                         failures_in(report_path));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, names.size() + 1);
        EXPECT_EQ(r.summary.pages, static_cast<long>(names.size()));
        EXPECT_EQ(r.summary.failed, 1u);
    }
    EXPECT_EQ(read_file(report_path), rows);
    // each row reads back as its fields: the names, and the failure's text and reason, as they
    // were
    const auto read = named_records(report_path);
    ASSERT_EQ(read.size(), names.size() + 2);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(read[i + 1].at("path"), dir.path + "/" + names[i]);
        EXPECT_EQ(read[i + 1].at("result"), "rewritten");
        EXPECT_EQ(read[i + 1].at("report"), "");
    }
    const auto &failed = read.back();
    EXPECT_EQ(failed.at("path"), cut);
    EXPECT_EQ(failed.at("result"), "failed");
    EXPECT_EQ(failed.at("report"), "tessrez: Premature end of file: " + cut);
    EXPECT_EQ(failed.at("reason"), "Premature end of file");
}

// A row far longer than a pipe's or a disk block's unit goes to the report in one write, so that a
// kill leaves whole rows: a file that cannot be opened, at a path of 4,000 bytes that the row holds
// twice.
TEST(TreeReport, LongRowInOneWrite)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    std::string deep = dir.path;
    while (deep.size() < 3800) {
        deep += "/" + std::string(200, static_cast<char>('a' + deep.size() % 26));
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    const std::string missing = deep + "/missing.djvu";
    const std::string report_path = dir.path + "/r.csv";
    const std::string trace = dir.path + "/trace";
    const run_result r = run_traced(tessrez_tree_binary(),
                                    {"-f", "-P", report_path, "-e", "trace=write", "-o", trace},
                                    {"-j", "1", "--report", report_path, missing, "300"});
    const std::string failure = report("Cannot open djvu file.", missing, ENOENT);
    ASSERT_EQ(r.status, 1) << r.err;
    const std::string row = csv_row(missing, "failed", 0, failure);
    ASSERT_GT(row.size(), 4096u);
    EXPECT_EQ(read_file(report_path), std::string(csv_header) + row);
    const std::regex write_call(R"(write\(\d+, .*, \d+\) = (\d+))");
    std::vector<std::size_t> sizes;
    const std::string text = read_file(trace);
    for (std::sregex_iterator it(text.begin(), text.end(), write_call), end; it != end; ++it)
        sizes.push_back(std::stoul((*it)[1]));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{csv_header.size(), row.size()})) << text;
}

// The report refuses a row: nothing more is written to it, whichever job's row comes next, and
// the run stops. A close that fails is a failure too.
TEST(TreeReport, RefusedRowOrCloseIsAFailure)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("jobs ") + jobs);
        scratch_dir dir;
        const std::vector<std::string> paths = make_bundles(dir, 40, 2);
        const std::string report_path = dir.path + "/report.csv";
        const std::string log = dir.path + "/writes.log";
        const run_result r = run_traced(tessrez_tree_binary(),
                                        {"-f", "-P", report_path, "-e", "trace=write", "-e",
                                         "inject=write:error=EIO:when=3", "-o", log},
                                        {"-j", jobs, "--report", report_path, dir.path, "300"});
        EXPECT_EQ(r.status, 3);
        // after the refused write, none: not by the job that met it, nor by the others as they
        // finish their files
        std::istringstream writes(read_file(log));
        bool refused = false;
        for (std::string line; std::getline(writes, line);) {
            EXPECT_FALSE(refused && line.find("write(") != std::string::npos) << line;
            refused = refused || line.find("INJECTED") != std::string::npos;
        }
        EXPECT_TRUE(refused);
        // Each thread's third write is refused. With one job: the header with the folder's row,
        // and the first row, which went before the refused one; with more, whole rows of files
        // done.
        std::string rows = read_file(report_path);
        if (std::string(jobs) == "1") {
            EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 3) << rows;
        }
        ASSERT_EQ(rows.rfind(csv_header, 0), 0u);
        rows.erase(0, csv_header.size());
        for (std::size_t at = 0; at < rows.size();) {
            const std::size_t end = rows.find("\r\n", at);
            ASSERT_NE(end, std::string::npos) << "a row cut short: " << rows.substr(at);
            const std::string path = rows.substr(at, rows.find(',', at) - at);
            EXPECT_EQ(rows.substr(at, end + 2 - at),
                      csv_row(path, "rewritten", 2, "", 0, "600 600"));
            EXPECT_EQ(read_file(path), rewritten_bundle(2));
            at = end + 2;
        }
        EXPECT_EQ(r.err.rfind(tree_failure("Cannot write the report", report_path, EIO), 0), 0u)
            << r.err;
        EXPECT_NE(r.err.find("files not taken\n"), std::string::npos) << r.err;
        for (const std::string &p : paths) {
            const std::string after = read_file(p);
            EXPECT_TRUE(after == bundle({600, 600}) || after == rewritten_bundle(2)) << p;
        }
    }
    scratch_dir dir;
    const std::string page = dir.file("page.djvu", single_page(600));
    const std::string report_path = dir.path + "/report.csv";
    const run_result r = run_traced(tessrez_tree_binary(),
                                    {"-f", "-P", report_path, "-e", "trace=close", "-e",
                                     "inject=close:error=EIO", "-o", "/dev/null"},
                                    {"--report", report_path, page, "300"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, change_lines(page, {600}, 300));
    EXPECT_EQ(r.err,
              tree_failure("Cannot write the report", report_path, EIO) + summary(1, 1, 0, 0));
    EXPECT_EQ(read_file(page), single_page(300));
}

// --- The walk of the trees ---

// Links put in place of directories and files while the run goes on. The job is held on its
// first change line by a pipe that is full, and the walk by its queue, until the tree has been
// changed; then the pipe is read. Wherever the walk meets a change, nothing outside the tree is
// opened: a directory it holds open stays the one it read, wherever it was moved, a directory
// replaced by a link is refused, and a file replaced by a link is refused, or left as a link is.
TEST(TreeWalk, LinksPutIntoTheTreeDuringTheRunAreNeverFollowed)
{
    LINUX_ONLY("links and pipes of POSIX systems");
    NATIVE_ONLY("the run's open directories are read from /proc");
    scratch_dir dir;
    const std::string t = dir.path + "/t";
    const std::string victim = dir.file("outside/victim.djvu", single_page(600));
    const std::string lone = dir.file("outside/lone.djvu", single_page(600));
    dir.file("t/aaa.djvu", single_page(600));
    dir.file("t/b/victim.djvu", single_page(600));
    for (int i = 0; i < 400; ++i)
        dir.file("t/c/" + std::to_string(1000 + i) + ".djvu", single_page(600));
    dir.file("t/d/victim.djvu", single_page(600));
    dir.file("t/e/lone.djvu", single_page(600));

    held_run held({"-j", "1", t, "300"});
    // The walk has read t and b and is queueing c's files once it holds c open; it cannot reach d
    // or e before the pipe is read.
    EXPECT_TRUE(wait_until_open(held.pid(), t + "/c"));
    for (const char *moved : {"b", "d"}) {
        ASSERT_EQ(rename((t + "/" + moved).c_str(), (dir.path + "/moved-" + moved).c_str()), 0);
        ASSERT_EQ(symlink("../outside", (t + "/" + moved).c_str()), 0);
    }
    for (const char *file : {"c/1399.djvu", "e/lone.djvu"}) {
        ASSERT_EQ(unlink((t + "/" + file).c_str()), 0);
        ASSERT_EQ(symlink("../../outside/lone.djvu", (t + "/" + file).c_str()), 0);
    }
    const tree_run_result r = held.finish();
    const std::string &out = r.out;

    EXPECT_EQ(read_file(victim), single_page(600));
    EXPECT_EQ(read_file(lone), single_page(600));
    EXPECT_EQ(read_file(dir.path + "/moved-d/victim.djvu"), single_page(600));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(tree_failure("Cannot read directory", t + "/d", ENOTDIR)),
              std::string::npos)
        << r.err;
    for (const char *never : {"/d/", "/e/", "/c/1399.djvu"})
        EXPECT_EQ(out.find(t + never), std::string::npos) << never;
    const std::string refused_link =
        failure_line("Cannot open djvu file.", t + "/c/1399.djvu", ELOOP);
    const std::size_t at = r.err.find(t + "/c/1399.djvu");
    if (at != std::string::npos) {
        EXPECT_NE(r.err.find(refused_link), std::string::npos) << r.err;
    }
    // b's file is the one the walk found, rewritten where it went, or refused like d.
    const bool b_taken =
        out.find(t + "/b/victim.djvu: converting DPI 600 to 300\n") != std::string::npos;
    EXPECT_EQ(read_file(dir.path + "/moved-b/victim.djvu"), single_page(b_taken ? 300 : 600));
    if (!b_taken) {
        EXPECT_NE(r.err.find(tree_failure("Cannot read directory", t + "/b", ENOTDIR)),
                  std::string::npos)
            << r.err;
    }
}

// A tree deeper than any path the system takes: a document at the bottom of 5,000 directories, and
// below 20 names of 250 bytes.
TEST(TreeWalk, TreesDeeperThanAnyPathAreWalkedToTheBottom)
{
    LINUX_ONLY("directories made and read relative to their parents");
    const struct {
        const char *name;
        int levels;
        std::size_t name_length;
    } cases[] = {{"5,000 levels", 5000, 1}, {"names of 250 bytes", 20, 250}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string path = dir.path + "/top";
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < c.levels; ++i) {
            const std::string name(c.name_length, static_cast<char>('a' + i % 26));
            ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
            const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = next;
            path += "/" + name;
        }
        const std::string doc = bundle({600, 150});
        const int out = openat(fd, "deep.djvu", O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(write(out, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
        close(out);
        const std::string deep = path + "/deep.djvu";
        ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));

        const tree_run_result r = run_tree({dir.path + "/top", "300"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, change_lines(deep, {600, 150}, 300));
        EXPECT_EQ(r.err, summary(1, 2, 0, 0));
        if (r.in_process) {
            EXPECT_EQ(r.summary.taken, 1u);
            EXPECT_EQ(r.summary.found, 1u);
            EXPECT_EQ(r.summary.pages, 2);
            EXPECT_EQ(r.summary.failed, 0u);
        }
        const int in = openat(fd, "deep.djvu", O_RDONLY);
        std::string after(doc.size() + 1, '\0');
        after.resize(static_cast<std::size_t>(read(in, after.data(), after.size())));
        close(in);
        close(fd);
        EXPECT_EQ(after, bundle({300, 300}));
        // removal by path would stop at the system's limit
        EXPECT_EQ(run_command({"rm", "-rf", dir.path + "/top"}).status, 0);
    }
}

// Under a limit of 64 open files a deep tree is walked whole, by one job and by many: the walk
// holds a bounded number of directories whatever the depth, and as many jobs run as the limit
// leaves room for. At every level a directory comes before the level's document, so that each
// level still has an entry to take when the walk goes below it.
TEST(TreeWalk, DeepTreesAreWalkedWholeUnderALowLimitOfOpenFiles)
{
    NATIVE_ONLY("a shell sets the limit and starts the program itself");
    LINUX_ONLY("limits of open files");
    scratch_dir dir;
    std::vector<std::string> docs;
    std::string below = "top";
    for (int i = 0; i < 150; ++i) {
        below += "/a";
        docs.push_back(dir.file(below + "/z.djvu", single_page(600)));
    }
    for (const char *jobs : {"1", "8", "15"}) {
        SCOPED_TRACE(jobs);
        const run_result r =
            run_command({"sh", "-c", "ulimit -n 64 && exec \"$@\"", "sh", tessrez_tree_binary(),
                         "-q", "-j", jobs, dir.path + "/top", "300"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, summary(150, 150, 0, 0));
        for (const std::string &d : docs) {
            EXPECT_EQ(read_file(d), single_page(300)) << d;
            write_file(d, single_page(600));
        }
    }
}

// The run raises its limit of open files to the most it may have: started with a soft limit of
// 32 under a higher hard one, it holds the hard one as its soft limit while it runs.
TEST(TreeWalk, TheLimitOfOpenFilesIsRaisedToTheHardOne)
{
    LINUX_ONLY("limits of open files");
    NATIVE_ONLY("the program's limits are read from /proc");
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= 32)
        GTEST_SKIP() << "the hard limit of open files is " << limit.rlim_max;
    scratch_dir dir;
    make_bundles(dir, 2, 2);
    held_output held = held_on_full_pipe();
    const started_command c = start_command({"sh", "-c", "ulimit -Sn 32 && exec \"$@\"", "sh",
                                             tessrez_tree_binary(), "-j", "1", dir.path, "300"},
                                            held.options);
    hand_over(held);
    // held on its first change line, with a document open: the limit is raised by then
    std::string limits;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (wait_until_open(c.pid, dir.path + "/book0000.djvu")) {
            limits = read_file("/proc/" + std::to_string(c.pid) + "/limits");
            break;
        }
    }
    read_what_follows(held); // the run goes on once its lines are read
    const run_result r = finish_command(c);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::regex open_files("Max open files +([0-9]+) +([0-9]+) +files");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(limits, m, open_files)) << limits;
    EXPECT_EQ(m[1].str(), m[2].str()) << limits;
    EXPECT_NE(m[1].str(), "32") << limits;
}

// Below the levels it holds, the walk goes back up through "..", checked to be the directory it
// left. Under a limit of 64 open files it holds 14 and queues 14 files; the job is held on its
// first change line by a full pipe, and the walk by its queue once it has opened d15 (or d16,
// when the job took its file before the queue was full). d15 is then moved out of the tree: its
// files are still taken through the directories the walk holds, but going back up, the ".." of
// d15 is not d14, and the walk ends there with the reason rather than go on from another
// directory.
TEST(TreeWalk, GoingBackUpThroughAMovedDirectoryEndsTheWalkWithTheReason)
{
    LINUX_ONLY("limits of open files, and directories moved while the run goes on");
    NATIVE_ONLY("the program's open files are read from /proc");
    scratch_dir dir;
    std::string below = "top";
    std::vector<std::string> above; // the documents of d1 to d14
    for (int i = 1; i <= 40; ++i) {
        below += "/d" + std::to_string(i);
        const std::string doc = dir.file(below + "/a.djvu", single_page(600));
        if (i <= 14)
            above.push_back(doc);
    }
    const std::string left = dir.file("top/d1/d2/zz.djvu", single_page(600));
    const std::string d14 = dir.path + "/top/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14";
    held_output held = held_on_full_pipe();
    const started_command c =
        start_command({"sh", "-c", "ulimit -n 64 && exec \"$@\"", "sh", tessrez_tree_binary(), "-j",
                       "1", dir.path + "/top", "300"},
                      held.options);
    hand_over(held);
    ASSERT_TRUE(wait_until_open(c.pid, d14 + "/d15"));
    ASSERT_EQ(rename((d14 + "/d15").c_str(), (dir.path + "/moved").c_str()), 0);
    std::string out = read_what_follows(held);
    const run_result r = finish_command(c);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(tree_failure("Cannot read directory", d14, ESTALE)), std::string::npos)
        << r.err;
    for (const std::string &doc : above)
        EXPECT_EQ(read_file(doc), single_page(300)) << doc;
    std::string moved = dir.path + "/moved";
    for (int i = 15; i <= 40; ++i) {
        EXPECT_EQ(read_file(moved + "/a.djvu"), single_page(300)) << moved << r.err;
        moved += "/d" + std::to_string(i + 1);
    }
    // above d14, nothing more is taken
    EXPECT_EQ(read_file(left), single_page(600));
    EXPECT_EQ(out.find("zz.djvu"), std::string::npos);
}

// Runs tessrez-tree as a user that file modes apply to: as root, as nobody over a tree given to
// nobody.
run_result run_as_a_user(const scratch_dir &dir, const std::vector<std::string> &args)
{
    if (geteuid() != 0)
        return run_tessrez_tree(args);
    EXPECT_EQ(run_command({"chown", "-R", "65534:65534", dir.path}).status, 0);
    std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  tessrez_tree_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

// A directory that cannot be listed, or listed but not entered, and one whose listing fails: each
// is a failure of its own, and the walk goes on after it.
TEST(TreeWalk, DirectoriesThatCannotBeReadAreFailuresOfTheirOwn)
{
    NATIVE_ONLY("the program runs as another user, or under strace");
    NEED_PROGRAM("setpriv", "util-linux");
    const struct {
        const char *name;
        mode_t mode;
    } cases[] = {{"listed, not entered", 0600}, {"entered, not listed", 0300}, {"neither", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        const std::string a = dir.file("a.djvu", single_page(600));
        const std::string inside = dir.file("b/inside.djvu", single_page(600));
        const std::string c_page = dir.file("c.djvu", single_page(600));
        ASSERT_EQ(chmod((dir.path + "/b").c_str(), c.mode), 0);
        const run_result r = run_as_a_user(dir, {"-j", "1", dir.path, "300"});
        chmod((dir.path + "/b").c_str(), 0755);
        const std::string failure =
            c.mode == 0600 ? failure_line("Cannot open djvu file.", inside, EACCES)
                           : tree_failure("Cannot read directory", dir.path + "/b", EACCES);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, change_lines(a, {600}, 300) + change_lines(c_page, {600}, 300));
        EXPECT_EQ(r.err,
                  failure + summary(3, 2, 0, 1) + (c.mode == 0600 ? not_writable_hint(1) : ""));
        EXPECT_EQ(read_file(inside), single_page(600));
        EXPECT_EQ(read_file(c_page), single_page(300));
    }

    // The system fails to list a directory.
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    const std::string a = dir.file("a.djvu", single_page(600));
    const std::string inside = dir.file("b/inside.djvu", single_page(600));
    const std::string report_path = dir.path + "/report.csv";
    const run_result r = run_traced(tessrez_tree_binary(),
                                    {"-f", "-P", dir.path + "/b", "-e", "trace=getdents64", "-e",
                                     "inject=getdents64:error=EIO", "-o", "/dev/null"},
                                    {"-j", "1", "--report", report_path, dir.path, "300"});
    const std::string failure = tree_failure("Cannot read directory", dir.path + "/b", EIO);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines(a, {600}, 300));
    EXPECT_EQ(r.err, failure + summary(2, 1, 0, 1) + failures_in(report_path));
    EXPECT_EQ(read_file(inside), single_page(600));
    // the report's row keeps the text a failure of a directory has always had there
    const std::string report_text =
        "tessrez-tree: Cannot read directory: " + dir.path + "/b: : " + std::strerror(EIO) + "\n\n";
    EXPECT_EQ(read_file(report_path), std::string(csv_header) +
                                          csv_row(a, "rewritten", 1, "", 0, "600") +
                                          csv_row(dir.path + "/b", "failed", 0, report_text));
}

// Which names are taken: a suffix with its dot, in any case, as the whole name too; and how
// operands are named in what is printed.
TEST(TreeWalk, FilesTakenByTheirSuffixAndOperandsAsTyped)
{
    scratch_dir dir;
    const std::string page = single_page(600);
    for (const char *name :
         {".djvu", ".djv", "a.DjVu", "backup.olddjvu", "b.djvux", "cdjvu", "sub/d.djv"})
        dir.file(std::string("t/") + name, page);
    const tree_run_result r = run_tree({"-j", "1", dir.path + "/t/", "300"});
    const std::string t = dir.path + "/t/";
    EXPECT_EQ(r.status, 0);
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 4u);
        EXPECT_EQ(r.summary.found, 4u);
        EXPECT_EQ(r.summary.pages, 4);
    }
    EXPECT_EQ(r.out, change_lines(t + ".djv", {600}, 300) + change_lines(t + ".djvu", {600}, 300) +
                         change_lines(t + "a.DjVu", {600}, 300) +
                         change_lines(t + "sub/d.djv", {600}, 300));
    EXPECT_EQ(r.err, summary(4, 4, 0, 0));
    for (const char *name : {"backup.olddjvu", "b.djvux", "cdjvu"})
        EXPECT_EQ(read_file(t + name), page) << name;

    // A link to a directory, given as an operand, is walked.
    LINUX_ONLY("links");
    ASSERT_EQ(symlink("t/sub", (dir.path + "/link").c_str()), 0);
    const tree_run_result l = run_tree({"-j", "1", dir.path + "/link", "150"});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out, change_lines(dir.path + "/link/d.djv", {300}, 150));
    EXPECT_EQ(l.err, summary(1, 1, 0, 0));
    if (l.in_process) {
        EXPECT_EQ(l.summary.taken, 1u);
        EXPECT_EQ(l.summary.pages, 1);
        EXPECT_EQ(l.summary.new_dpi, 150);
    }
}

// --- The same file reached twice ---

TEST(TreeWalk, EachFileIsTakenOnce)
{
    scratch_dir dir;
    const std::string big = dir.file("big.djvu", bundle(std::vector<std::uint16_t>(2000, 600)));
    std::vector<std::string> args{"-j", "16", "--report", dir.path + "/r.csv"};
    for (int i = 0; i < 16; ++i)
        args.push_back(big);
    args.push_back("300");
    const tree_run_result r = run_tree(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, change_lines(big, std::vector<int>(2000, 600), 300));
    EXPECT_EQ(r.err, summary(1, 2000, 0, 0, 15));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.found, 1u);
        EXPECT_EQ(r.summary.pages, 2000);
        EXPECT_EQ(r.summary.repeats, 15u);
    }
    EXPECT_EQ(read_file(big), rewritten_bundle(2000));
    std::string old_values = "600";
    for (int i = 1; i < 2000; ++i)
        old_values += " 600";
    const std::string big_row = csv_row(big, "rewritten", 2000, "", 0, old_values);
    std::string rows = csv_header + big_row;
    for (int i = 0; i < 15; ++i)
        rows += csv_row(big, "repeat", 0, "", 0, "", 0);
    const std::string written = read_file(dir.path + "/r.csv");
    EXPECT_EQ(written.size(), rows.size());
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 18);
    EXPECT_NE(written.find(big_row), std::string::npos);
    // read back: one row rewrites the book, and the fifteen others are its repeats
    std::size_t rewritten = 0, repeats = 0;
    for (const auto &row : named_records(dir.path + "/r.csv")) {
        if (row.at("result") == "folder")
            continue;
        EXPECT_EQ(row.at("path"), big);
        rewritten += row.at("result") == "rewritten";
        repeats += row.at("result") == "repeat";
        if (row.at("result") == "rewritten") {
            EXPECT_EQ(row.at("pages"), "2000");
        }
    }
    EXPECT_EQ(rewritten, 1u);
    EXPECT_EQ(repeats, 15u);

    // Operands that overlap, and a second name of a file, in walk order.
    LINUX_ONLY("hard links");
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/sub/b.djvu", single_page(600));
    ASSERT_EQ(link(a.c_str(), (dir.path + "/t/sub/c.djvu").c_str()), 0);
    const std::string report_path = dir.path + "/r2.csv";
    const tree_run_result o = run_tree(
        {"-j", "1", "--report", report_path, dir.path + "/t", dir.path + "/t/sub", a, "150"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, change_lines(a, {600}, 150) + change_lines(b, {600}, 150));
    EXPECT_EQ(o.err, summary(2, 2, 0, 0, 3));
    if (o.in_process) {
        EXPECT_EQ(o.summary.taken, 2u);
        EXPECT_EQ(o.summary.found, 2u);
        EXPECT_EQ(o.summary.pages, 2);
        EXPECT_EQ(o.summary.repeats, 3u);
    }
    EXPECT_EQ(read_file(a), single_page(150));
    EXPECT_EQ(read_file(report_path),
              std::string(csv_header) + csv_row(a, "rewritten", 1, "", 0, "600", 150) +
                  csv_row(b, "rewritten", 1, "", 0, "600", 150) +
                  csv_row(dir.path + "/t/sub/c.djvu", "repeat", 0, "", 0, "", 0) +
                  csv_row(dir.path + "/t/sub", "repeat", 0, "", 0, "", 0) +
                  csv_row(a, "repeat", 0, "", 0, "", 0));
}

// Two file systems whose files and directories have the same inode numbers, each with a file of
// two names: a file is the same only with the same device too, so every file of each is taken
// once, and the second name and the operands that name taken files again are the repeats. The
// file systems are the test's own, in a mount namespace of its process, where the run is made.
TEST(TreeWalk, TwoFileSystemsWithTheSameInodeNumbersAreTwoTrees)
{
    own_file_system fs("1m");
    NEED_OWN_FILE_SYSTEM(fs);
    const std::string &dir = fs.dir.path;
    for (const char *m : {"A", "B"}) {
        ASSERT_EQ(mkdir((dir + "/" + m).c_str(), 0755), 0);
        ASSERT_TRUE(fs.mount_at(dir + "/" + m, "1m"));
        fs.dir.file(std::string(m) + "/d/a.djvu", single_page(600));
        fs.dir.file(std::string(m) + "/b.djvu", single_page(600));
        ASSERT_EQ(link((dir + "/" + m + "/b.djvu").c_str(), (dir + "/" + m + "/c.djvu").c_str()),
                  0);
    }
    // the same numbers on both: the directories, the files, the file of two names
    for (const char *path : {"/d", "/d/a.djvu", "/b.djvu"}) {
        struct stat a {
        }, b{};
        ASSERT_EQ(stat((dir + "/A" + path).c_str(), &a), 0);
        ASSERT_EQ(stat((dir + "/B" + path).c_str(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino) << path;
        EXPECT_NE(a.st_dev, b.st_dev) << path;
    }
    const std::string report = dir + "/r.csv";
    const tree_run_result r =
        run_tree({"-j", "1", "--report", report, "A", "B", "A/d/a.djvu", "B/d/a.djvu", "300"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines("A/b.djvu", {600}, 300) + change_lines("A/d/a.djvu", {600}, 300) +
                         change_lines("B/b.djvu", {600}, 300) +
                         change_lines("B/d/a.djvu", {600}, 300));
    EXPECT_EQ(r.err, summary(4, 4, 0, 0, 4));
    const auto row = [](const char *path) { return csv_row(path, "rewritten", 1, "", 0, "600"); };
    const auto repeat = [](const char *path) { return csv_row(path, "repeat", 0, "", 0, "", 0); };
    EXPECT_EQ(read_file(report), report_start(dir) + row("A/b.djvu") + repeat("A/c.djvu") +
                                     row("A/d/a.djvu") + row("B/b.djvu") + repeat("B/c.djvu") +
                                     row("B/d/a.djvu") + repeat("A/d/a.djvu") +
                                     repeat("B/d/a.djvu"));
    for (const char *path :
         {"A/b.djvu", "A/c.djvu", "A/d/a.djvu", "B/b.djvu", "B/c.djvu", "B/d/a.djvu"})
        EXPECT_EQ(read_file(dir + "/" + path), single_page(300)) << path;
    EXPECT_EQ(r.summary.repeats, 4u);
}

// --- Change lines ---

// Lines of many files side by side: each whole, and the widest values whole.
TEST(TreeOutput, EveryLineWholeWithManyJobs)
{
    scratch_dir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 200; ++i)
        paths.push_back(dir.file("f" + std::to_string(1000 + i) + ".djvu",
                                 bundle({60000, 10000, 600, 150, 72})));
    const tree_run_result r = run_tree({"-j", "8", dir.path, "1000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, summary(200, 1000, 0, 0));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 200u);
        EXPECT_EQ(r.summary.pages, 1000);
        EXPECT_EQ(r.summary.kept, 0);
        EXPECT_EQ(r.summary.new_dpi, 1000);
    }
    std::vector<std::string> lines, expected;
    for (std::size_t at = 0; at < r.out.size();) {
        const std::size_t end = r.out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(r.out.substr(at, end + 1 - at));
        at = end + 1;
    }
    for (const std::string &p : paths) {
        for (int old : {60000, 10000, 600, 150, 72})
            expected.push_back(change_lines(p, {old}, 1000));
        EXPECT_EQ(read_file(p), bundle({1000, 1000, 1000, 1000, 1000}));
    }
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

// --- The command line ---

TEST(TreeCommandLine, EdgesOfEveryValue)
{
    scratch_dir dir;
    const std::string page = dir.path + "/page.djvu";
    const run_result help = run_tessrez_tree({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage_text());
    EXPECT_EQ(help.err, "");
    // each value at its edge, taken: the refusals one past each edge are the command line's, and
    // tested in process
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out, err;
        int dpi_before, dpi_after;
    } cases[] = {
        {"1024 jobs",
         {"-j", "1024", page, "300"},
         0,
         change_lines(page, {600}, 300),
         summary(1, 1, 0, 0),
         600,
         300},
        {"resolution 25",
         {page, "25"},
         0,
         change_lines(page, {300}, 25),
         summary(1, 1, 0, 0),
         300,
         25},
        {"resolution 1200",
         {page, "1200"},
         0,
         change_lines(page, {25}, 1200),
         summary(1, 1, 0, 0),
         25,
         1200},
        {"options after the operands",
         {page, "--from", "1,1200", "-q", "72", "-j1"},
         0,
         "",
         summary(1, 1, 0, 0),
         1200,
         72},
        // a lone dash is a file name like any other
        {"a lone dash",
         {"-", "300"},
         1,
         "",
         failure_line("Cannot open djvu file.", "-", ENOENT) + summary(1, 0, 0, 1),
         72,
         72},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // each row with a file of its own, whatever the rows before did to theirs
        write_file(page, single_page(static_cast<std::uint16_t>(c.dpi_before)));
        const run_result r = run_tessrez_tree(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(page), single_page(static_cast<std::uint16_t>(c.dpi_after)));
    }

    LINUX_ONLY("/dev/full");
    for (const char *option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        run_options options;
        options.out_fd = full;
        const run_result r = run_tessrez_tree({option}, options);
        close(full);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, failure_line("Cannot write to standard output", "", ENOSPC));
    }
}

// --- Resources ---

// Many damaged files in one run: no descriptor is left open by a failure, so the last files are
// still opened and taken.
TEST(TreeResources, ManyFailuresLeaveNoDescriptorBehind)
{
    LINUX_ONLY("a descriptor limit set for the run");
    NATIVE_ONLY("the shell that sets the limit starts the program itself");
    scratch_dir dir;
    for (int i = 0; i < 1100; ++i)
        dir.file("f" + std::to_string(10000 + i) + ".djvu", single_page(600).substr(0, 20));
    const std::string last = dir.file("z.djvu", single_page(600));
    const run_result r = run_command({"sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\"",
                                      tessrez_tree_binary(), "-j", "4", dir.path, "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines(last, {600}, 300));
    EXPECT_NE(r.err.find(summary(1101, 1, 0, 1100)), std::string::npos) << r.err.substr(0, 400);
    EXPECT_EQ(read_file(last), single_page(300));
}

// With standard output closed and /dev/null not to be had, nothing is opened: a change line could
// otherwise land in the document that took descriptor 1.
TEST(TreeResources, ClosedOutputThatCannotBeReplacedStopsBeforeAnyDocument)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    LINUX_ONLY("closed descriptors and /dev/null");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    const std::vector<std::string> paths = make_bundles(dir, 2, 2);
    const std::string out = dir.path + "/out";
    const run_result r = run_command({"sh", "-c",
                                      "ASAN_OPTIONS=detect_leaks=0 exec strace -qq -f -o /dev/null "
                                      "-e trace=openat -e inject=openat:error=EACCES -P "
                                      "/dev/null \"$0\" \"$@\" >&-",
                                      tessrez_tree_binary(), "-j", "1", dir.path, "300"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, failure_line("Cannot open /dev/null", "", EACCES));
    for (const std::string &p : paths)
        EXPECT_EQ(read_file(p), bundle({600, 600}));
}

} // namespace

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

} // namespace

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
        // second field's record in the second
        const run_result r =
            run_traced(tessrez_tree_binary(),
                       {"-f", "-P", journal, "-e", "trace=pwrite64", "-e",
                        std::string("inject=pwrite64:error=EIO:when=") + from, "-o", "/dev/null"},
                       {"-j", "1", "--journal", journal, book, "300"});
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
    EXPECT_EQ(read_file(report_path),
              csv_header + csv_row(book, "failed", 0, failure, 0, "600 150 600"));
    // the journal has the book's times before its first write, each field's record before its
    // write, the times the writes left (here given back by -P already), and each give-back's
    // record after them
    const std::vector<std::size_t> offsets = info_field_offsets(before);
    const std::string identity = std::to_string(st.st_dev) + "," + std::to_string(st.st_ino);
    const std::string kept = "1000000000.000000000,1100000000.000000000," + identity + "\r\n";
    std::string records = book + ",times-before," + kept;
    for (const auto &[at, from, to] :
         std::vector<std::tuple<std::size_t, int, int>>{{offsets[1], 600, 300},
                                                        {offsets[2], 150, 300},
                                                        {offsets[3], 600, 300},
                                                        {0, 0, 0},
                                                        {offsets[3], 300, 600},
                                                        {offsets[2], 300, 150},
                                                        {offsets[1], 300, 600}})
        records += at == 0 ? book + ",times-after," + kept
                           : book + "," + std::to_string(at) + "," + std::to_string(from) + "," +
                                 std::to_string(to) + "," + identity + "\r\n";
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

namespace
{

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
        ASSERT_EQ(r.summary.resolutions.count(600), 1u);
        EXPECT_EQ(r.summary.resolutions.at(600).pages, 6);
        EXPECT_EQ(r.summary.resolutions.at(600).files, 3);
    }

    const std::string journal = dir.path + "/j.csv";
    r = run_tree({"-j", "1", "--journal", journal, t, "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines(a, {600, 600}, 300) + change_lines(c, {600, 600}, 300));
    EXPECT_EQ(r.err, failure_line("File in use by another run", b) + summary(3, 4, 0, 1));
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

} // namespace

namespace
{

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

} // namespace

namespace
{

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

} // namespace

namespace
{

// --undo gives back only the run's own files: it opens the journal's paths from the folder the
// run was started in, wherever it is run, with no link followed below it, and leaves alone a file
// that is not the one the run changed. A journal of an earlier version is still undone by path.
TEST(TreeUndo, GivesBackOnlyTheRunsOwnFiles)
{
    LINUX_ONLY("links of POSIX systems");
    NATIVE_ONLY("the runs start in folders of the test's");
    scratch_dir dir;
    const std::string run = dir.path + "/run", other = dir.path + "/other";
    const std::string a = dir.file("run/t/a.djvu", single_page(600));
    const std::string b = dir.file("run/t/sub/b.djvu", single_page(600));
    const std::string c = dir.file("run/t/c.djvu", single_page(600));
    const std::string outside = dir.file("run/outside/b.djvu", single_page(300));
    const std::string other_a = dir.file("other/t/a.djvu", single_page(300));
    const tree_run_result made = run_tree({"-q", "-j", "1", "--journal", "j.csv", "t", "300"}, run);
    ASSERT_EQ(made.status, 0) << made.err;
    if (made.in_process) {
        EXPECT_EQ(made.summary.taken, 3u);
        EXPECT_EQ(made.summary.pages, 3);
    }
    // the run's folder swapped below: t/sub becomes a link to outside, and c another file
    ASSERT_EQ(rename((run + "/t/sub").c_str(), (run + "/moved").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (run + "/t/sub").c_str()), 0);
    // (the run's c kept under another name, so that the new c cannot get its inode number)
    ASSERT_EQ(rename(c.c_str(), (run + "/c-of-the-run.djvu").c_str()), 0);
    write_file(c, single_page(300));

    // undone from another folder that holds the same relative paths
    const tree_run_result r = run_tree({"--undo", run + "/j.csv", "-q"}, other);
    EXPECT_EQ(r.status, 1);
    // last record first: b, c, a
    EXPECT_EQ(r.err, failure_line("Cannot open djvu file.", "t/sub/b.djvu", ENOTDIR) +
                         failure_line("Not the file the run changed, left as it is", "t/c.djvu") +
                         "tessrez-tree: 1 fields given back, 0 already old, 0 changed since, 2 "
                         "failed, 1 times given back\n");
    EXPECT_EQ(read_file(a), single_page(600));
    EXPECT_EQ(read_file(other_a), single_page(300));
    EXPECT_EQ(read_file(outside), single_page(300));
    EXPECT_EQ(read_file(run + "/moved/b.djvu"), single_page(300));
    EXPECT_EQ(read_file(c), single_page(300));
    EXPECT_EQ(read_file(run + "/c-of-the-run.djvu"), single_page(300));

    // a journal of an earlier version: four columns, no folder, undone by path
    write_file(a, single_page(300));
    write_file(run + "/old.csv", "path,offset,old,new\r\nt/a.djvu,30,600,300\r\n");
    const tree_run_result old = run_tree({"--undo", "old.csv", "-q"}, run);
    EXPECT_EQ(old.status, 0) << old.err;
    EXPECT_EQ(read_file(a), single_page(600));
}

} // namespace

namespace
{

// A directory listed, then moved away before the walk opens it: named on standard error and
// counted in the summary, never passed over in silence. The walk is held by its full queue while
// the job is held on its first change line by a full pipe.
TEST(TreeWalk, ADirectoryGoneDuringTheWalkIsNamedAndCounted)
{
    LINUX_ONLY("a pipe held full, and the program's open directories read from /proc");
    NATIVE_ONLY("the program's open directories are read from /proc");
    scratch_dir dir;
    const std::string t = dir.path + "/t";
    for (int i = 0; i < 400; ++i)
        dir.file("t/a/" + std::to_string(1000 + i) + ".djvu", single_page(600));
    const std::string moved_file = dir.file("t/b/x.djvu", single_page(600));
    held_run held({"-j", "1", t, "300"});
    // t is listed, b among its entries, and the walk is queueing a's files: it cannot reach b
    // before the pipe is read
    EXPECT_TRUE(wait_until_open(held.pid(), t + "/a"));
    ASSERT_EQ(rename((t + "/b").c_str(), (dir.path + "/b").c_str()), 0);
    const tree_run_result r = held.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "tessrez-tree: " + t +
                  "/b: gone during the walk\n"
                  "tessrez-tree: 400 files taken, 400 pages rewritten, 0 kept, 0 without pages, "
                  "0 failed, 1 entries gone during the walk\n");
    EXPECT_EQ(read_file(dir.path + "/b/x.djvu"), single_page(600));
    if (r.in_process) {
        EXPECT_EQ(r.summary.gone, 1u);
    }
    (void)moved_file;
}

} // namespace

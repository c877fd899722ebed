// tessrez-tree's walk of hostile trees: links put into the tree during the run, trees deeper than
// any path, low limits of open files, directories moved, gone or that cannot be read, which names
// are taken, and the same file reached twice.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support.h"
#include "tree_in_process.h"
#include "tree_read_back.h"
#include "tree_support.h"

namespace
{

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
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, failure_line("Vanished during the run", t + "/b", ENOENT) +
                         summary(401, 400, 0, 1) + vanished_hint(1));
    EXPECT_EQ(read_file(dir.path + "/b/x.djvu"), single_page(600));
    if (r.in_process) {
        EXPECT_EQ(r.summary.gone, 1u);
    }
    (void)moved_file;
}

// An entry that vanishes between its folder's listing and its open, a directory or a file, moved
// out of the tree, fails the run as vanished: its line, its row, the count in the summary with the
// next step, and status 1. --status names it by that reason, and a resume takes it again once it
// is back. The jobs are held on their first change lines by a full pipe, with a listed and zz,
// its last entry, not yet reached.
TEST(TreeWalk, AnEntryThatVanishesHasItsRowAndAResumeTakesItAgain)
{
    LINUX_ONLY("a pipe held full, and the program's threads read from /proc");
    NATIVE_ONLY("the program's threads are read from /proc");
    const struct {
        const char *jobs;
        const char *entry;      // below t, moved away while the run is held
        const char *taken_then; // the file the resume takes
    } cases[] = {{"1", "a/zz", "a/zz/x.djvu"},
                 {"2", "a/zz", "a/zz/x.djvu"},
                 {"1", "a/1399.djvu", "a/1399.djvu"},
                 {"2", "a/1399.djvu", "a/1399.djvu"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("-j ") + c.jobs + ", " + c.entry);
        scratch_dir dir;
        const std::string t = dir.path + "/t";
        for (int i = 0; i < 400; ++i)
            dir.file("t/a/" + std::to_string(1000 + i) + ".djvu", single_page(600));
        dir.file("t/a/zz/x.djvu", single_page(600));
        const std::string report = dir.path + "/r.csv";
        const std::string gone = t + "/" + c.entry;
        const std::string away = dir.path + "/away";
        held_run held({"-j", c.jobs, "--report", report, t, "300"});
        EXPECT_TRUE(held.wait_until_waiting_in("pipe_write"));
        ASSERT_EQ(rename(gone.c_str(), away.c_str()), 0);
        tree_run_result r = held.finish();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, failure_line("Vanished during the run", gone, ENOENT) +
                             summary(401, 400, 0, 1) + failures_in(report) + vanished_hint(1));
        if (r.in_process) {
            EXPECT_EQ(r.summary.gone, 1u);
            EXPECT_EQ(r.summary.failed, 1u);
        }
        std::vector<std::string> results;
        for (std::map<std::string, std::string> &row : file_rows(report))
            if (row["path"] == gone)
                results.push_back(row["result"] + " " + row["pages"] + " " + row["reason"]);
        EXPECT_EQ(results, std::vector<std::string>{"failed 0 Vanished during the run"});

        r = run_tree({"--status", report});
        EXPECT_EQ(r.status, 1);
        // the reason as the run's line told it
        EXPECT_NE(r.out.find("failed 1\n  1 Vanished during the run: " +
                             std::string(std::strerror(ENOENT)) + "\n    " + gone + "\n"),
                  std::string::npos)
            << r.out;

        ASSERT_EQ(rename(away.c_str(), gone.c_str()), 0);
        r = run_tree({"-j", c.jobs, "--resume", report, t, "300"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, change_lines(t + "/" + c.taken_then, {600}, 300));
        EXPECT_EQ(read_file(t + "/" + c.taken_then), single_page(300));
        EXPECT_EQ(file_rows(report).back()["path"], t + "/" + c.taken_then);
        EXPECT_EQ(file_rows(report).back()["result"], "rewritten");
    }
}

} // namespace

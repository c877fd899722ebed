// tessrez-tree --check and --policy: every page of an archive given its verdict against its
// file's rule, with every run's output, status and report checked, the archive's bytes and times
// the same after each run, and what the run counted read as values: the runs are made in the
// test's own process, over trees of its own.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "tree/records/report.h"
#include "tree_in_process.h"
#include "tree_support.h"

namespace
{

const std::string check_header = "path,page,dpi,width,height,rule,verdict,reason\r\n";

// A page's row of a check's report.
std::string page_row_of(const std::string &path, int page, int dpi, int width, int height,
                        const std::string &rule, const char *verdict,
                        const std::string &reason = "")
{
    return check_row({path, page, dpi, width, height, rule, verdict, reason});
}

// The lines of a report, without their line ends.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

bool file_exists(const std::string &path)
{
    struct stat s {
    };
    return stat(path.c_str(), &s) == 0;
}

// The summary line of a check.
std::string check_summary(long pages_passed, long pages_failed, long pages_unchecked,
                          long files_passed, long files_failed, long files_unchecked,
                          long files_unread)
{
    check_counts c;
    c.pages_passed = pages_passed;
    c.pages_failed = pages_failed;
    c.pages_unchecked = pages_unchecked;
    c.files_passed = files_passed;
    c.files_failed = files_failed;
    c.files_unchecked = files_unchecked;
    c.files_unread = files_unread;
    return "tessrez-tree: " + check_counts_text(c) + "\n";
}

// An archive of books at 600 dpi, rare books at 300 and maps on A3 at 300 to 400, and letters
// that no line of its policy names: a book with one page at 300 among its pages at 600, a map
// on A4, and the rest as the policy wants them.
struct archive {
    scratch_dir dir;
    std::string policy;
    archive()
    {
        dir.file("a/books/b1.djvu",
                 sized_bundle({{4961, 7016, 600}, {4961, 7016, 300}, {4961, 7016, 600}}));
        dir.file("a/books/b2.djvu", sized_page({4961, 7016, 600}));
        dir.file("a/books/rare/r1.djvu", sized_bundle({{2480, 3508, 300}, {2480, 3508, 300}}));
        dir.file("a/maps/m1.djvu", sized_page({6614, 4677, 400}));     // a3 on its side
        dir.file("a/maps/m2.djvu", sized_page({3307, 4677, 400}));     // a4 at 400
        dir.file("a/maps/old/m3.djvu", sized_page({3508, 4961, 300})); // a3
        dir.file("a/letters/l1.djvu", sized_page({2550, 3300, 300}));
        policy = dir.file("policy.txt", "# the rare books first: the books' line takes them too\n"
                                        "books/rare/** 300\n"
                                        "books 600\n"
                                        "\n"
                                        "maps/**\t300-400+fit:a3,a2\n");
    }
};

// The first line of the policy whose pattern takes a file gives its rule: each page that breaks
// it has its line, and its row; a file that no line takes is unchecked, counted, and no failure.
TEST(TreeCheck, APolicyGivesEachFileTheRuleOfTheFirstLineThatTakesIt)
{
    archive t;
    const std::string maps = "300-400+fit:a3,a2";
    const tree_run_result r =
        run_tree({"-j", "1", "--policy", t.policy, "--report", "r.csv", "a"}, t.dir.path);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "a/books/b1.djvu: page 2 of 3, 300 dpi: breaks 600\n"
                     "a/maps/m2.djvu: page 1 of 1, 400 dpi: breaks " +
                         maps + ": measures 8.27x11.69 inches, not a3 or a2 within 2%\n");
    EXPECT_EQ(r.err, check_summary(7, 2, 1, 4, 2, 1, 0));
    EXPECT_EQ(read_file(t.dir.path + "/r.csv"),
              check_header + page_row_of("a/books/b1.djvu", 1, 600, 4961, 7016, "600", "pass") +
                  page_row_of("a/books/b1.djvu", 2, 300, 4961, 7016, "600", "fail", "not 600") +
                  page_row_of("a/books/b1.djvu", 3, 600, 4961, 7016, "600", "pass") +
                  page_row_of("a/books/b2.djvu", 1, 600, 4961, 7016, "600", "pass") +
                  page_row_of("a/books/rare/r1.djvu", 1, 300, 2480, 3508, "300", "pass") +
                  page_row_of("a/books/rare/r1.djvu", 2, 300, 2480, 3508, "300", "pass") +
                  page_row_of("a/letters/l1.djvu", 1, 300, 2550, 3300, "", "unchecked") +
                  page_row_of("a/maps/m1.djvu", 1, 400, 6614, 4677, maps, "pass") +
                  page_row_of("a/maps/m2.djvu", 1, 400, 3307, 4677, maps, "fail",
                              "measures 8.27x11.69 inches, not a3 or a2 within 2%") +
                  page_row_of("a/maps/old/m3.djvu", 1, 300, 3508, 4961, maps, "pass"));
    if (r.in_process) {
        EXPECT_TRUE(r.summary.check);
        EXPECT_EQ(r.summary.checks.pages_failed, 2);
        EXPECT_EQ(r.summary.checks.files_unchecked, 1);
        EXPECT_EQ(r.summary.failed, 0u);
    }

    // With -q, no line; the same counts. Without the failing files, unchecked files fail nothing.
    const tree_run_result quiet = run_tree({"-q", "--policy", t.policy, "a"}, t.dir.path);
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, check_summary(7, 2, 1, 4, 2, 1, 0));
    const tree_run_result passing = run_tree(
        {"--policy", t.policy, "--exclude", "b1.djvu", "--exclude", "m2*", "a"}, t.dir.path);
    EXPECT_EQ(passing.status, 0) << passing.err;
    EXPECT_EQ(passing.out, "");
    EXPECT_EQ(passing.err, check_summary(5, 0, 1, 4, 0, 1, 0));
}

// With --depth, the counts of each folder, after the summary; on standard output with -q.
TEST(TreeCheck, DepthGivesTheCountsOfEachFolder)
{
    archive t;
    const std::string folders =
        "a/books: 5 pages pass, 1 fails, 0 unchecked; 2 files pass, 1 fails, 0 unchecked, 0 "
        "could not be read\n"
        "a/letters: 0 pages pass, 0 fail, 1 unchecked; 0 files pass, 0 fail, 1 unchecked, 0 "
        "could not be read\n"
        "a/maps: 2 pages pass, 1 fails, 0 unchecked; 2 files pass, 1 fails, 0 unchecked, 0 could "
        "not be read\n";
    const tree_run_result r =
        run_tree({"-j", "3", "--depth", "1", "--policy", t.policy, "a"}, t.dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, check_summary(7, 2, 1, 4, 2, 1, 0) + folders);
    const tree_run_result quiet =
        run_tree({"-q", "--depth", "1", "--policy", t.policy, "a"}, t.dir.path);
    EXPECT_EQ(quiet.out, folders);
    EXPECT_EQ(quiet.err, check_summary(7, 2, 1, 4, 2, 1, 0));
}

// A bundle with one page that breaks the rule fails with that page alone named; a file that
// cannot be read has its failure line and its row, counts apart from the pages, and fails the run.
TEST(TreeCheck, ABundleFailsByItsPageAndADamagedFileFailsTheRun)
{
    scratch_dir dir;
    dir.file("t/book.djvu", sized_bundle({{2550, 3300, 300},
                                          {2550, 3300, 300},
                                          {3300, 2550, 300},
                                          {2550, 3300, 310},
                                          {2550, 3300, 300}}));
    const std::string page = sized_page({2550, 3300, 300});
    dir.file("t/cut.djvu", page.substr(0, page.size() / 2));
    const tree_run_result r =
        run_tree({"-j", "1", "--check", "290-300+fit:letter", "--report", "r.csv", "t"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "t/book.djvu: page 4 of 5, 310 dpi: breaks 290-300+fit:letter: not "
                     "290-300\n");
    const std::size_t summary_at = r.err.find("tessrez-tree: 4 pages pass");
    ASSERT_NE(summary_at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(summary_at),
              check_summary(4, 1, 0, 0, 1, 0, 1) + cut_short_hint(1, "run again"));
    const std::string failure = r.err.substr(0, summary_at);
    EXPECT_EQ(failure.rfind("tessrez-tree: t/cut.djvu: ", 0), 0u) << failure;
    const std::vector<std::string> rows = lines_of(read_file(dir.path + "/r.csv"));
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0] + "\r\n", check_header);
    EXPECT_EQ(rows[4] + "\r\n", page_row_of("t/book.djvu", 4, 310, 2550, 3300, "290-300+fit:letter",
                                            "fail", "not 290-300"));
    EXPECT_EQ(rows[3] + "\r\n",
              page_row_of("t/book.djvu", 3, 300, 3300, 2550, "290-300+fit:letter", "pass"));
    EXPECT_EQ(rows[6].rfind("t/cut.djvu,,,,,290-300+fit:letter,unreadable,", 0), 0u) << rows[6];
    EXPECT_NE(rows[6], "t/cut.djvu,,,,,290-300+fit:letter,unreadable,");
    if (r.in_process) {
        EXPECT_EQ(r.summary.checks.files_unread, 1);
        EXPECT_EQ(r.summary.failed, 1u);
    }
}

// A file's times, to the nanosecond: of its last access and its last change of content.
struct file_times_seen {
    std::int64_t accessed_s, accessed_ns, modified_s, modified_ns;
    bool operator==(const file_times_seen &o) const
    {
        return accessed_s == o.accessed_s && accessed_ns == o.accessed_ns &&
               modified_s == o.modified_s && modified_ns == o.modified_ns;
    }
};

std::map<std::string, file_times_seen> times_of(const std::string &root,
                                                const std::vector<std::string> &names)
{
    std::map<std::string, file_times_seen> times;
    for (const std::string &name : names) {
        struct stat s {
        };
        EXPECT_EQ(stat((root + "/" + name).c_str(), &s), 0) << name;
        times[name] = {s.st_atim.tv_sec, s.st_atim.tv_nsec, s.st_mtim.tv_sec, s.st_mtim.tv_nsec};
    }
    return times;
}

// Sets each file's time of access an hour before its change, so that a read that updates it (as
// a system mounted relatime does) shows; the test's own reads of the bytes do.
void age_access(const std::string &root, const std::vector<std::string> &names)
{
    for (const std::string &name : names) {
        struct stat s {
        };
        ASSERT_EQ(stat((root + "/" + name).c_str(), &s), 0);
        const struct timespec times[2] = {{s.st_mtim.tv_sec - 3600, 0}, s.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, (root + "/" + name).c_str(), times, 0), 0);
    }
}

// Every check reads every page and writes nothing: each file's bytes, and its times of access and
// change, are the same after it.
TEST(TreeCheck, EveryCheckLeavesTheArchiveAsItWas)
{
    archive t;
    const std::vector<std::string> names = {
        "a/books/b1.djvu", "a/books/b2.djvu",    "a/books/rare/r1.djvu", "a/maps/m1.djvu",
        "a/maps/m2.djvu",  "a/maps/old/m3.djvu", "a/letters/l1.djvu"};
    const auto bytes = snapshot(t.dir.path + "/a");
    age_access(t.dir.path, names);
    const auto times = times_of(t.dir.path, names);
    const std::vector<std::vector<std::string>> runs = {
        {"-j", "1", "--check", "600", "a"},
        {"-j", "4", "--check", "300,600+fit:a4", "--report", "r1.csv", "a"},
        {"-q", "--policy", t.policy, "--depth", "2", "--report", "r2.csv", "a"},
        {"--check", "fit:a3:5%", "a/maps/m1.djvu", "a/books"},
    };
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args[2]);
        const tree_run_result r = run_tree(args, t.dir.path);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
        EXPECT_EQ(times_of(t.dir.path, names), times);
        EXPECT_EQ(snapshot(t.dir.path + "/a"), bytes);
        age_access(t.dir.path, names);
    }
}

// A rule that cannot be read, and an option that means nothing to a run that writes nothing, are
// refused with the reason, before any document is opened: no report is made.
TEST(TreeCheck, RulesAndOptionsThatCannotBeTakenAreRefused)
{
    scratch_dir dir;
    dir.file("t/p.djvu", sized_page({2480, 3508, 300}));
    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{"--check", "300-200", "t"},
         "--check: the range '300-200' holds no value: its least is above its most"},
        {{"--check", "fit:a9", "t"},
         "--check: fit: takes paper names (a0 to a7, b3 to b6, letter, legal, tabloid), widths "
         "and heights with a unit (210x297mm, 8.5x11in) or widths with a unit (6in), separated "
         "by commas, not 'a9'"},
        {{"--check", "", "t"}, "--check: the rule is empty"},
        {{"--check", "600", "--fit", "a4", "t"},
         "--fit goes with a run that gives pages values; --check only reads them"},
        {{"--check", "600", "--tolerance", "3%", "t"},
         "--tolerance goes with a run that gives pages values; --check only reads them"},
        {{"--policy", "p.txt", "--from", "300", "t"},
         "--from goes with a run that gives pages values; --policy only reads them"},
        {{"--check", "600", "--values", "v.csv", "t"},
         "--values goes with a run that gives pages values; --check only reads them"},
        {{"--check", "600", "--journal", "j", "t"},
         "--journal goes with a run that gives pages values; --check only reads them"},
        {{"--check", "600", "--resume", "r0.csv", "t"},
         "--resume goes with a run that gives pages values; --check only reads them"},
        {{"--check", "600", "-P", "t"},
         "--keep-times goes with a run that gives pages values; --check only reads them"},
        {{"--list", "--check", "600", "t"}, "--check reads every page as --list does; give one"},
        {{"--check", "600", "--policy", "p.txt", "t"},
         "--check and --policy each give the pages their rule; give one"},
        {{"--check", "600", "t", "300"},
         "--check takes no resolution, and '300' looks like one (a folder of that name is ./300)"},
        {{"--check", "600"}, "no PATH given"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--report", "r.csv"});
        SCOPED_TRACE(c.why);
        const tree_run_result r = run_tree(args, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("tessrez-tree: " + c.why + "\n", 0), 0u) << r.err;
        EXPECT_FALSE(file_exists(dir.path + "/r.csv"));
    }

    // A policy that cannot be read names its line; one that cannot be opened, its reason.
    const struct {
        const char *text, *why;
    } policies[] = {
        {"books 600\nmaps\n", "line 2: 'maps' has no rule: a line is PATTERN RULE"},
        {"# maps\nmaps 300,fit:a3\n", "line 2: 'fit:a3' is not a value from 0 to 65535 or a "
                                      "range of them (600, 290-310, 300-, -600)"},
        {"books 600 300\n", "line 1: 'books 600 300' holds more than PATTERN RULE (a pattern or "
                            "a rule holds no blank)"},
        {"\n# nothing yet\n", "no line gives a rule"},
    };
    for (const auto &p : policies) {
        SCOPED_TRACE(p.why);
        const std::string policy = dir.file("p.txt", p.text);
        const tree_run_result r =
            run_tree({"--report", "r.csv", "--policy", "p.txt", "t"}, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tessrez-tree: p.txt: " + std::string(p.why) + "\n");
        EXPECT_FALSE(file_exists(dir.path + "/r.csv"));
    }
    const tree_run_result missing = run_tree({"--policy", "none.txt", "t"}, dir.path);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, tree_failure("Cannot open the policy", "none.txt", ENOENT));
}

} // namespace

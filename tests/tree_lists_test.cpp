// What tessrez-tree takes: one rule for walks and lists of files (--files-from), every listed path
// taken as an operand, files and directories left out (--exclude), and --list's tables of
// resolutions and the papers their pages measure, for the whole run and per folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "tree_in_process.h"
#include "tree_support.h"

namespace
{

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
    const std::string head = "     dpi  paper        pages      files\n";
    const struct {
        const char *depth;
        std::string tables;
        std::string counts; // each folder's resolutions, as dpi/paper:pages/files
    } cases[] = {
        {"0",
         "archive\n" + head + "     300  none             2          2\n" +
             "      72  none             1          1\n" +
             "     150  none             1          1\n" +
             "     600  none             1          1\n",
         "archive 72/none:1/1 150/none:1/1 300/none:2/2 600/none:1/1\n"},
        {"1",
         "archive\n" + head + "      72  none             1          1\n" + "archive/Books\n" +
             head + "     150  none             1          1\n" +
             "     300  none             1          1\n" + "archive/Letters\n" + head +
             "     300  none             1          1\n" +
             "     600  none             1          1\n",
         "archive 72/none:1/1\narchive/Books 150/none:1/1 300/none:1/1\narchive/Letters "
         "300/none:1/1 600/none:1/1\n"},
    };
    const auto counts_of = [](const resolution_counts &counts) {
        std::string text;
        for (const auto &[row, count] : counts)
            text += " " + std::to_string(row.first) + "/" + row.second + ":" +
                    std::to_string(count.pages) + "/" + std::to_string(count.files);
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
                EXPECT_EQ(counts_of(r.summary.resolutions),
                          " 72/none:1/1 150/none:1/1 300/none:2/2 600/none:1/1");
            }
        }
    }
}

// The census of --list: per folder and for the whole run, each resolution with the paper its pages
// measure at it (none for a photograph, and for a page without a size), its pages and its files, a
// file once in each row it has pages in; the most pages first, then the most files, the lower
// value and the paper's name, the same with one job as with many. A5 registers scanned at 600 and
// recorded as 300 measure as A3.
TEST(TreeLists, TheCensusNamesThePaperOfEachResolution)
{
    NATIVE_ONLY("the runs start in a folder of the test's");
    scratch_dir dir;
    const page_shape a4{2480, 3508, 300}, a5_as_300{3496, 4961, 300};
    dir.file("census/letters/a4.djvu", sized_page(a4));
    dir.file("census/letters/a4-copy.djvu", sized_page(a4));
    dir.file("census/letters/wide.djvu", sized_page({3300, 2550, 300})); // Letter on its side
    dir.file("census/letters/us.djvu", sized_page({3400, 4400, 400}));   // Letter at 400
    dir.file("census/registers/1901.djvu", sized_bundle({a4, a5_as_300, a5_as_300}));
    dir.file("census/registers/1902.djvu", sized_page(a5_as_300));
    dir.file("census/photos/harbour.djvu", sized_page({1200, 900, 150}));
    dir.file("census/photos/blank.djvu", sized_page({200, 100, 0}));
    const std::string head = "     dpi  paper        pages      files\n";
    const std::string whole = head + "     300  a4               3          3\n"
                                     "     300  a3               3          2\n"
                                     "       0  none             1          1\n"
                                     "     150  none             1          1\n"
                                     "     300  letter           1          1\n"
                                     "     400  letter           1          1\n";
    const std::string by_folder = "census/letters\n" + head +
                                  "     300  a4               2          2\n"
                                  "     300  letter           1          1\n"
                                  "     400  letter           1          1\n"
                                  "census/photos\n" +
                                  head +
                                  "       0  none             1          1\n"
                                  "     150  none             1          1\n"
                                  "census/registers\n" +
                                  head +
                                  "     300  a3               3          2\n"
                                  "     300  a4               1          1\n";
    const struct {
        const char *depth;
        std::string tables;
    } cases[] = {{"0", "census\n" + whole}, {"1", by_folder}};
    for (const auto &c : cases) {
        for (const char *jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string("depth ") + c.depth + ", jobs " + jobs);
            const tree_run_result r =
                run_tree({"--list", "-q", "-j", jobs, "--depth", c.depth, "census"}, dir.path);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.tables);
            EXPECT_EQ(r.err, "tessrez-tree: 8 files listed, 10 pages, 0 without pages, 0 failed\n" +
                                 whole);
            if (r.in_process) {
                EXPECT_EQ(r.summary.resolutions.size(), 6u);
                const resolution_count &a3 = r.summary.resolutions.at(resolution_paper(300, "a3"));
                EXPECT_EQ(a3.pages, 3);
                EXPECT_EQ(a3.files, 2);
            }
        }
    }
    // Without a folder's tables, the whole run's table follows the summary alone.
    const tree_run_result r = run_tree({"--list", "-q", "census"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tessrez-tree: 8 files listed, 10 pages, 0 without pages, 0 failed\n" + whole);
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

} // namespace

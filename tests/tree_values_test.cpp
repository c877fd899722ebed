// tessrez-tree --values: each file's or page's value from a table exported from the masters. The
// table reader is tested by itself; the runs are made in the test's own process, over trees of
// its own, with their output, status and bytes checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support.h"
#include "tree/records/report.h"
#include "tree/rules/value_table.h"
#include "tree/text/messages.h"
#include "tree_in_process.h"
#include "tree_support.h"

namespace
{

// The table text, read by value_table from a file of the scratch folder.
struct read_table {
    bool read = false;
    std::string why;
};

read_table read_text(value_table &table, const std::string &text, bool by_stem = false)
{
    scratch_dir dir;
    const std::string path = dir.file("values.csv", text);
    read_table r;
    r.read = table.read(path.c_str(), by_stem, &r.why);
    return r;
}

// What the table gives the file printed as path: "page:value" for each row, blank-separated, the
// file's row as page 0.
std::string rows_text(value_table &table, const std::string &path)
{
    const value_table::file_rows rows = table.rows_of(path);
    std::string text;
    for (std::size_t i = 0; i < rows.count; ++i)
        text += (text.empty() ? "" : " ") + std::to_string(rows.first[i].page) + ":" +
                std::to_string(rows.first[i].value);
    return text;
}

// The summary of a run with --values, files without a value among those taken.
std::string values_summary(std::size_t taken, long pages, long kept, std::size_t failed,
                           std::size_t no_value, bool rehearsal = false)
{
    run_summary s;
    s.taken = s.found = taken;
    s.pages = pages;
    s.kept = kept;
    s.failed = failed;
    s.no_value = no_value;
    s.rehearsal = rehearsal;
    testing::internal::CaptureStderr();
    write_summary(s);
    return testing::internal::GetCapturedStderr();
}

std::string no_value_line(const std::string &path)
{
    return "tessrez-tree: " + path + ": no value: no row of the table names it; left as it is\n";
}

std::string values_row(const std::string &path, const char *result, int pages, int kept,
                       const std::string &old, const std::string &now,
                       const std::string &reason = "", const std::string &from = "")
{
    return report_row({path, result, pages, kept, old, now, reason, ""}, from);
}

} // namespace

// Every form of a value: whole, decimal and rational, rounded half up; anything else unread.
TEST(TreeValues, ValuesAreRoundedHalfUp)
{
    const struct {
        const char *text;
        std::int32_t value;
    } read_ones[] = {{"300", 300},    {"300.0", 300},  {"300/1", 300}, {"300.5", 301},
                     {"601/2", 301},  {"300.49", 300}, {"299.5", 300}, {"1199/4", 300},
                     {"1201/4", 300}, {" 72 ", 72},    {".5", 1},      {"0", 0},
                     {"5000", 5000}};
    for (const auto &c : read_ones) {
        std::int32_t value = -1;
        EXPECT_TRUE(read_table_value(c.text, &value)) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    for (const char *text : {"", "3oo", "300/0", "-300", "+300", "1e3", "300.x", "3/", "/3",
                             "300,5", "1234567890", "30 0", "."}) {
        std::int32_t value = -1;
        EXPECT_FALSE(read_table_value(text, &value)) << text;
    }
}

// Each column's two names, page rows beside a file's row, and names that CSV must quote or that
// are not UTF-8; the header's byte order mark and letter case; LF or CR LF line ends.
TEST(TreeValues, TheTableIsReadInEachOfItsForms)
{
    {
        value_table t;
        const read_table r = read_text(t, "\xEF\xBB\xBFpath,dpi\r\na.djvu,300\r\n");
        ASSERT_TRUE(r.read) << r.why;
        EXPECT_EQ(rows_text(t, "a.djvu"), "0:300");
        EXPECT_EQ(rows_text(t, "./a.djvu"), "0:300");
    }
    {
        value_table t;
        const read_table r =
            read_text(t, "SourceFile,Other,XResolution\n./b/c.djvu,x,600/1\n\n./d.djvu,,72.5");
        ASSERT_TRUE(r.read) << r.why;
        EXPECT_EQ(rows_text(t, "b/c.djvu"), "0:600");
        EXPECT_EQ(rows_text(t, "./d.djvu"), "0:73");
        EXPECT_EQ(t.unmet_rows_line(), "");
    }
    {
        // page rows beside the file's row: the file's row first, then its pages by number
        value_table t;
        const read_table r = read_text(t, "page,dpi,path\n3,200,book.djvu\n,400,book.djvu\n"
                                          "1,100,book.djvu\n,300,\"with, \"\"quotes\"\"\r\n"
                                          "and a line end.djvu\"\n2,96,\xFF\xFE.djvu\n");
        ASSERT_TRUE(r.read) << r.why;
        EXPECT_EQ(rows_text(t, "book.djvu"), "0:400 1:100 3:200");
        EXPECT_EQ(rows_text(t, "with, \"quotes\"\r\nand a line end.djvu"), "0:300");
        EXPECT_EQ(rows_text(t, "\xFF\xFE.djvu"), "2:96");
        EXPECT_EQ(rows_text(t, "book.DJVU"), "");
    }
    {
        // header names are matched with their letter case
        value_table t;
        const read_table r = read_text(t, "Path,DPI\na.djvu,300\n");
        EXPECT_FALSE(r.read);
    }
}

// A table that cannot be read is refused, naming the table and the line of the row.
TEST(TreeValues, ABadTableIsRefusedWithItsLine)
{
    const struct {
        const char *text;
        const char *why;
    } cases[] = {
        {"", "line 1: the table is empty: its header names the columns path (or SourceFile) and "
             "dpi (or XResolution)"},
        {"file,dpi\na,300\n", "line 1: no column 'path' or 'SourceFile' names the files"},
        {"path,value\na,300\n", "line 1: no column 'dpi' or 'XResolution' gives the values"},
        {"path,SourceFile,dpi\na,a,300\n",
         "line 1: two columns, 'path' and 'SourceFile', say the same"},
        {"path,dpi\na,300\nb,300\nc,3oo\n", "line 4: cannot read the value '3oo'"},
        {"path,dpi\n\"a\nb\",300\nc,\n", "line 4: no value"},
        {"path,dpi\n,300\n", "line 2: no path"},
        {"path,dpi,page\na,300,0\n", "line 2: the page must be a whole number from 1, not '0'"},
        {"path,dpi,page\na,300,1.5\n", "line 2: the page must be a whole number from 1, not '1.5'"},
        {"path,dpi\n\"a,300\n", "line 2: cannot read the row: a quote out of place, or never "
                                "closed"},
        {"path,dpi,page\na,300,2\nb,300\na,300,2\na,400,2\n",
         "line 5: a second value, 400, for 'a' page 2: line 4 gives 300"},
        {"path,dpi\n./a,300\nb,1\na,600\n",
         "line 4: a second value, 600, for 'a': line 2 gives 300"},
    };
    for (const auto &c : cases) {
        value_table t;
        scratch_dir dir;
        const std::string path = dir.file("values.csv", c.text);
        std::string why;
        EXPECT_FALSE(t.read(path.c_str(), false, &why)) << c.text;
        EXPECT_EQ(why, "tessrez-tree: " + path + ": " + c.why + "\n") << c.text;
    }
}

namespace
{

// What a table read by threads gives: whether it was read, the refusal, its hash and size, each
// path's rows (page, value, line and key), then the rows that no path met.
std::string table_read_by(const std::string &text, const std::vector<std::string> &paths,
                          unsigned threads, bool by_stem)
{
    scratch_dir dir;
    const std::string file = dir.file("values.csv", text);
    value_table t;
    std::string why;
    const bool read = t.read(file.c_str(), by_stem, &why, threads);
    // the table's name, which differs from one read to the next, as the same
    const auto named = [&file](std::string line) {
        for (std::size_t at = 0; (at = line.find(file, at)) != std::string::npos;)
            line.replace(at, file.size(), "values.csv");
        return line;
    };
    std::string seen = (read ? "read " : "refused ") + named(why) + " " + std::to_string(t.hash()) +
                       " " + std::to_string(t.size()) + "\n";
    if (!read)
        return seen;
    seen += named(t.unmet_rows_line());
    for (const std::string &path : paths) {
        const value_table::file_rows rows = t.rows_of(path);
        seen += path + ":";
        for (std::size_t i = 0; i < rows.count; ++i) {
            const value_table::row &r = rows.first[i];
            seen += " " + std::to_string(r.page) + ":" + std::to_string(r.value) + "@" +
                    std::to_string(r.line) + "#" + std::to_string(r.key_hash) + "/" +
                    std::to_string(r.key_size);
        }
        seen += "\n";
    }
    return seen + named(t.unmet_rows_line());
}

// A table of n rows after its header, each row as row(i) gives it, with end after each but the
// last, and after the last when ended.
template <typename function>
std::string table_of(const std::string &header, int n, const std::string &end, bool ended,
                     const function &row)
{
    std::string text = header + end;
    for (int i = 0; i < n; ++i)
        text += row(i) + (i + 1 < n || ended ? end : "");
    return text;
}

} // namespace

// A table without a quote is read by several threads, each a part of its rows: the rows, their
// lines, the rows no file met and any refusal are those of the table read on one thread, wherever
// the parts begin and end.
TEST(TreeValues, ATableReadByThreadsReadsAsByOne)
{
    const auto name = [](int i) { return "d" + std::to_string(i % 5) + "/f" + std::to_string(i); };
    const auto plain = [&name](int i) { return name(i) + ".djvu," + std::to_string(300 + i % 7); };
    // a file's row and page rows, some given twice alike, and blank lines between them, in the
    // columns path, value, page or page, path, value, other
    const auto paged = [&name](bool page_first) {
        return [&name, page_first](int i) {
            const std::string path = "./" + name(i / 4) + ".djvu";
            const std::string value = i % 4 == 0   ? " 400 "
                                      : i % 4 == 3 ? "101"
                                                   : std::to_string(100 + i % 4) + "/1";
            const std::string page = i % 4 == 0 ? "" : std::to_string(i % 4 == 3 ? 1 : i % 4);
            if (i % 9 == 8)
                return std::string();
            return page_first ? page + "," + path + "," + value + ",x"
                              : path + "," + value + "," + page;
        };
    };
    const auto bad_at = [&plain](int bad, const std::string &row) {
        return [&plain, bad, row](int i) { return i == bad ? row : plain(i); };
    };
    const struct {
        std::string text;
        bool by_stem;
    } cases[] = {
        {table_of("path,dpi", 300, "\n", true, plain), false},
        {table_of("path,dpi", 300, "\r\n", false, plain), false},
        {table_of("\xEF\xBB\xBFpath,dpi,page", 400, "\r\n", true, paged(false)), false},
        {table_of("page,path,XResolution,other", 400, "\n", false, paged(true)), false},
        {table_of("SourceFile,XResolution", 300, "\n", true,
                  [&name](int i) { return "./" + name(i) + (i % 2 ? ".tif" : ".jpg") + ",72"; }),
         true},
        {table_of("path,dpi", 300, "\n", true,
                  [&plain](int i) { return plain(i) + (i % 3 ? "\r" : ""); }),
         false},
        {table_of("path,dpi", 300, "\n", true, bad_at(280, "a,3oo")), false},
        {table_of("path,dpi", 300, "\n", true, bad_at(4, ",300")), false},
        {table_of("path,dpi", 300, "\n", true,
                  [&plain](int i) { return i == 9     ? "a,"
                                           : i == 250 ? "b,3oo"
                                                      : plain(i); }),
         false},
        {table_of("path,dpi,page", 300, "\n", true, bad_at(150, "a,300,0")), false},
        {table_of("path,dpi", 300, "\n", true, bad_at(299, "a,3\r00")), false},
        {table_of("path,dpi", 300, "\n", false, bad_at(299, "d4/f9.djvu,301")), false},
        {table_of("path,dpi", 300, "\r\n", true,
                  [&plain](int i) {
                      return i == 290 ? "d1/f6.djvu,1" : i == 200 ? "d3/f3.djvu,2" : plain(i);
                  }),
         false},
        {"path,dpi", false},
        {"path,dpi\n\n\r\n", false},
        {"path,file\na,300\n", false},
        {"path,dpi\na,300", false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> paths;
        for (int i = 0; i < 300; ++i)
            paths.push_back(name(i) + ".djvu");
        const std::string by_one = table_read_by(c.text, paths, 1, c.by_stem);
        for (unsigned threads : {2u, 7u, 16u, 40u})
            EXPECT_EQ(table_read_by(c.text, paths, threads, c.by_stem), by_one)
                << threads << " threads:\n"
                << c.text;
    }
}

// The stem key meets a file of the same folders and name, whatever its extension, and never a
// file of another folder; the rows no file met are named, ten at most.
TEST(TreeValues, TheStemKeyMeetsOnlyItsOwnFolder)
{
    value_table t;
    std::string text = "SourceFile,XResolution\n./a/x.tif,300\n./b/x.tif,600\n./a.d/y,400\n"
                       "./c/z.tar.gz,500\n";
    for (int i = 0; i < 12; ++i)
        text += "./e/" + std::to_string(i) + ".tif,300\n";
    const read_table r = read_text(t, text, true);
    ASSERT_TRUE(r.read) << r.why;
    EXPECT_EQ(rows_text(t, "./a/x.djvu"), "0:300");
    EXPECT_EQ(rows_text(t, "b/x.djv"), "0:600");
    EXPECT_EQ(rows_text(t, "./c/x.djvu"), "");
    EXPECT_EQ(rows_text(t, "x.djvu"), "");
    EXPECT_EQ(rows_text(t, "./a.d/y.djvu"), "0:400");
    EXPECT_EQ(rows_text(t, "./a.djvu"), "");
    EXPECT_EQ(rows_text(t, "./c/z.tar.djvu"), "0:500");
    EXPECT_EQ(rows_text(t, "./c/z.djvu"), "");
    std::string named;
    for (int i = 0; i < 10; ++i)
        named += (i == 0 ? " line " : ", line ") + std::to_string(i + 6) + " 'e/" +
                 std::to_string(i) + "'";
    const std::string unmet = t.unmet_rows_line();
    const std::string expected = ": 12 rows meet no file of the run:" + named + ", and 2 more\n";
    ASSERT_GT(unmet.size(), expected.size());
    EXPECT_EQ(unmet.substr(unmet.size() - expected.size()), expected);
}

namespace
{

// A tree of a book, a page and a file no row names, and a table that gives the book a value
// beside one page's own, and names a file the tree does not hold.
struct valued_tree {
    scratch_dir dir;
    const std::string book = bundle({72, 72, 300});
    const std::string page = single_page(96);
    const std::string other = single_page(150);
    const std::string table = "path,dpi,page\r\nt/book.djvu,400,\r\nt/book.djvu,200/1,2\r\n"
                              "t/page.djvu,299.5\r\nt/gone.djvu,300\r\n";
    valued_tree()
    {
        dir.file("t/book.djvu", book);
        dir.file("t/other.djvu", other);
        dir.file("t/page.djvu", page);
        dir.file("values.csv", table);
    }
    std::string unmet_line() const
    {
        return "tessrez-tree: values.csv: 1 row meets no file of the run: line 5 't/gone.djvu'\n";
    }
};

} // namespace

// Each page gets its page's row, else its file's; a file without a row stays, named; a row
// without a file is named. A rehearsal says it all and writes nothing; the run writes it, its
// journal undoes it; a resume with the same table goes on, with another table it is refused.
TEST(TreeValues, EachPageGetsItsRowsValue)
{
    valued_tree tree;
    const std::string &d = tree.dir.path;
    const std::string lines =
        change_lines("t/book.djvu", {72}, 400) + change_lines("t/book.djvu", {72}, 200) +
        change_lines("t/book.djvu", {300}, 400) + change_lines("t/page.djvu", {96}, 300);
    const std::string err_lines = no_value_line("t/other.djvu");
    const tree_run_result rehearsal = run_tree({"-j", "1", "-n", "--values", "values.csv", "t"}, d);
    EXPECT_EQ(rehearsal.status, 0) << rehearsal.err;
    EXPECT_EQ(rehearsal.out, lines);
    EXPECT_EQ(rehearsal.err, err_lines + values_summary(3, 4, 1, 0, 1, true) + tree.unmet_line());
    EXPECT_EQ(read_file(d + "/t/book.djvu"), tree.book);

    const tree_run_result r = run_tree(
        {"-j", "1", "--journal", "j", "--report", "r.csv", "--values", "values.csv", "t"}, d);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, err_lines + values_summary(3, 4, 1, 0, 1) + tree.unmet_line());
    EXPECT_EQ(read_file(d + "/t/book.djvu"), bundle({400, 200, 400}));
    EXPECT_EQ(read_file(d + "/t/page.djvu"), single_page(300));
    EXPECT_EQ(read_file(d + "/t/other.djvu"), tree.other);
    const std::string report = read_file(d + "/r.csv");
    // the rows of the files written come once they are on the disk
    std::vector<std::string> rows;
    for (std::size_t at = report.find("\r\n") + 2; at < report.size();) {
        const std::size_t end = report.find("\r\n", at) + 2;
        rows.push_back(report.substr(at, end - at));
        at = end;
    }
    std::sort(rows.begin(), rows.end());
    ASSERT_EQ(rows.size(), 4u) << report;
    EXPECT_EQ(rows[0].find(",folder,,t,,,--values "), d.size()) << report;
    EXPECT_EQ(rows[1], values_row("t/book.djvu", "rewritten", 3, 0, "72 72 300", "400 200 400"));
    EXPECT_EQ(rows[2], values_row("t/other.djvu", "no-value", 0, 1, "150", "150", "no value"));
    EXPECT_EQ(rows[3], values_row("t/page.djvu", "rewritten", 1, 0, "96", "300"));
    if (r.in_process) {
        EXPECT_EQ(r.summary.no_value, 1u);
        EXPECT_EQ(r.summary.pages, 4);
    }

    // the same table goes on, the file without a value done too
    const tree_run_result resumed =
        run_tree({"-j", "1", "--resume", "r.csv", "--values", "values.csv", "t"}, d);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.out, "");
    EXPECT_NE(resumed.err.find("0 files taken"), std::string::npos) << resumed.err;
    EXPECT_NE(resumed.err.find(", 3 done before"), std::string::npos) << resumed.err;
    EXPECT_EQ(resumed.err.find("no value"), std::string::npos) << resumed.err;
    // another table, by a byte, or another key, or none, is refused before any document
    tree.dir.file("values2.csv", tree.table + "t/x.djvu,300\r\n");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--values", "values2.csv"},
          std::vector<std::string>{"--values", "values.csv", "--values-key", "stem"},
          std::vector<std::string>{"400"}}) {
        std::vector<std::string> a{"-j", "1", "--resume", "r.csv", "t"};
        a.insert(a.end(), args.begin(), args.end());
        const tree_run_result refused = run_tree(a, d);
        EXPECT_EQ(refused.status, 2) << args[0];
        EXPECT_NE(refused.err.find("r.csv: The report was made with "), std::string::npos)
            << refused.err;
        EXPECT_EQ(refused.out, "");
    }
    const tree_run_result undone = run_tree({"--undo", "j"}, d);
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_EQ(read_file(d + "/t/book.djvu"), tree.book);
    EXPECT_EQ(read_file(d + "/t/page.djvu"), tree.page);

    // with --from, only the pages chosen; -P and many jobs change nothing of it
    const tree_run_result from =
        run_tree({"-j", "4", "-P", "-q", "--from", "72", "--values", "values.csv", "t"}, d);
    EXPECT_EQ(from.status, 0) << from.err;
    EXPECT_EQ(read_file(d + "/t/book.djvu"), bundle({400, 200, 300}));
    EXPECT_EQ(read_file(d + "/t/page.djvu"), tree.page);

    // the list says what each page would get, and its rows
    const tree_run_result list = run_tree({"--list", "--values", "values.csv", "t/page.djvu"}, d);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(" 96 dpi, "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(", 300 dpi by the table\n"), std::string::npos) << list.out;
}

// A table of masters exported in their own folder meets the DjVu files of another tree by their
// stems: each folder's file gets its own folder's value, never a namesake's of another folder.
TEST(TreeValues, TheStemKeyMeetsTheMastersOfAnotherTree)
{
    scratch_dir dir;
    dir.file("masters/a/x.tif", "");
    dir.file("djvu/a/x.djvu", single_page(72));
    dir.file("djvu/b/x.djvu", single_page(72));
    dir.file("djvu/b/y.djvu", single_page(72));
    dir.file("values.csv", "SourceFile,XResolution\n./a/x.tif,300\n./b/x.tif,600\n"
                           "./c/x.tif,400\n");
    const tree_run_result r =
        run_tree({"-j", "2", "-q", "--values", "../values.csv", "--values-key", "stem", "."},
                 dir.path + "/djvu");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, no_value_line("./b/y.djvu") + values_summary(3, 2, 1, 0, 1) +
                         "tessrez-tree: ../values.csv: 1 row meets no file of the run: line 4 "
                         "'c/x'\n");
    EXPECT_EQ(read_file(dir.path + "/djvu/a/x.djvu"), single_page(300));
    EXPECT_EQ(read_file(dir.path + "/djvu/b/x.djvu"), single_page(600));
    EXPECT_EQ(read_file(dir.path + "/djvu/b/y.djvu"), single_page(72));
    // the path key meets no file of the other tree
    const tree_run_result by_path =
        run_tree({"-n", "--values", "../values.csv", "."}, dir.path + "/djvu");
    EXPECT_EQ(by_path.status, 0);
    EXPECT_EQ(by_path.out, "");
}

// A table that cannot be read ends the run before any document is opened or report made; a value
// out of range, or a page the file does not have, fails its file as it was.
TEST(TreeValues, ABadTableOrValueLeavesTheFiles)
{
    valued_tree tree;
    const std::string &d = tree.dir.path;
    tree.dir.file("bad.csv", "path,dpi\nt/page.djvu,300\nt/book.djvu,3oo\n");
    const tree_run_result bad =
        run_tree({"--values", "bad.csv", "--report", "r.csv", "--journal", "j", "t"}, d);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "tessrez-tree: bad.csv: line 3: cannot read the value '3oo'\n");
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(read_file(d + "/t/page.djvu"), tree.page);
    EXPECT_EQ(snapshot(d).count("r.csv"), 0u);
    EXPECT_EQ(snapshot(d).count("j"), 0u);
    const tree_run_result missing = run_tree({"--values", "none.csv", "t"}, d);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err.rfind("tessrez-tree: none.csv: Cannot open the table of values", 0), 0u)
        << missing.err;

    tree.dir.file("range.csv", "path,dpi,page\nt/page.djvu,5000\nt/book.djvu,300\n"
                               "t/book.djvu,300,4\nt/other.djvu,24.49\n");
    const tree_run_result r = run_tree({"-j", "1", "--values", "range.csv", "t"}, d);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failure_line("The table of values names page 4; the file has 3 pages",
                                  "t/book.djvu") +
                         failure_line("Value from the table out of range: 24", "t/other.djvu") +
                         failure_line("Value from the table out of range: 5000", "t/page.djvu") +
                         values_summary(3, 0, 0, 3, 0) + value_out_of_range_hint(2));
    EXPECT_EQ(read_file(d + "/t/book.djvu"), tree.book);
    EXPECT_EQ(read_file(d + "/t/page.djvu"), tree.page);
    EXPECT_EQ(read_file(d + "/t/other.djvu"), tree.other);
}

// The rows of files of another shard are no rows without a file; the rows of a tally's files
// without a value are counted and named.
TEST(TreeValues, ShardsAndTalliesKnowTheRows)
{
    scratch_dir dir;
    std::string table = "path,dpi\n";
    for (int i = 0; i < 20; ++i) {
        const std::string name = "t/" + std::to_string(i) + ".djvu";
        dir.file(name, single_page(72));
        table += name + ",300\n";
    }
    table += "t/gone.djvu,300\n";
    dir.file("values.csv", table);
    dir.file("t/none.djvu", single_page(72));
    std::size_t taken = 0;
    for (const char *shard : {"0/3", "1/3", "2/3"}) {
        const std::string report = std::string("r") + shard[0] + ".csv";
        const tree_run_result r = run_tree(
            {"-q", "--shard", shard, "--report", report, "--values", "values.csv", "t"}, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        const bool has_none = r.err.find("none.djvu") != std::string::npos;
        const std::string unmet =
            "tessrez-tree: values.csv: 1 row meets no file of the run: line 22 't/gone.djvu'\n";
        EXPECT_TRUE(r.err.size() >= unmet.size() &&
                    r.err.substr(r.err.size() - unmet.size()) == unmet)
            << r.err;
        if (r.in_process) {
            taken += r.summary.taken;
            EXPECT_EQ(r.summary.no_value, has_none ? 1u : 0u);
        }
    }
    if (runs_in_process()) {
        EXPECT_EQ(taken, 21u);
    }
    const tree_run_result tally = run_tree({"--status", "r0.csv", "r1.csv", "r2.csv"}, dir.path);
    EXPECT_EQ(tally.status, 0);
    EXPECT_EQ(tally.out, "done 20\nfailed 0\nno-value 1\n    t/none.djvu\nrepeat 0\n");
}

// --values gives each page its value: no resolution, no --fit, and --values-key goes with it.
TEST(TreeValues, TheCommandLineTakesValuesAlone)
{
    scratch_dir dir;
    dir.file("t/a.djvu", single_page(72));
    dir.file("values.csv", "path,dpi\nt/a.djvu,300\n");
    const struct {
        std::vector<std::string> args;
        const char *why;
    } cases[] = {
        {{"--values", "values.csv", "--fit", "a4", "t"},
         "--values and --fit each give the pages their values; give one"},
        {{"--values-key", "stem", "t", "300"},
         "--values-key says how the rows of --values meet files; it goes with --values"},
        {{"--values", "values.csv", "--values-key", "name", "t"},
         "--values-key takes stem (or path, the default), not 'name'"},
        {{"--values", "values.csv", "t", "300"},
         "--values gives each page its value, and '300' looks like one (a folder of that name "
         "is ./300)"},
        {{"--values", "-", "--files-from", "-"},
         "--values and --files-from cannot both read standard input"},
    };
    for (const auto &c : cases) {
        const tree_run_result r = run_tree(c.args, dir.path);
        EXPECT_EQ(r.status, 2) << c.why;
        EXPECT_EQ(r.err, "tessrez-tree: " + std::string(c.why) + "\n" + usage_text()) << c.why;
        EXPECT_EQ(read_file(dir.path + "/t/a.djvu"), single_page(72));
    }
}

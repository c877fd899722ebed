// tessrez-tree's JSON Lines: names of any bytes written and read back byte for byte, the rows of
// both formats from the same columns, and the reports, lists, tallies and undos of --json read
// back by a JSON parser and compared field by field with the CSV of the same run; --resume and
// --status on reports of JSON Lines, also torn ones.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support.h"
#include "tree/records/csv.h"
#include "tree/records/json.h"
#include "tree/records/report.h"
#include "tree_in_process.h"
#include "tree_support.h"

namespace
{

// The lines of a text, each without its line end.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The CSV records of a text.
std::vector<std::vector<std::string>> csv_records(const std::string &text)
{
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (read_csv_record_in(text, at, fields) == 1)
        records.push_back(fields);
    return records;
}

// A line parsed for its members' types: the escapes of bytes that are not UTF-8, which the
// parser refuses, read as the code points U+0080 to U+00FF.
nlohmann::json typed(const std::string &line)
{
    return nlohmann::json::parse(std::regex_replace(line, std::regex(R"(\\udc)"), R"(\u00)"));
}

// A string member's bytes, as the reader of the program gives them.
std::string member_bytes(const std::string &line, const char *name)
{
    std::vector<std::string> fields;
    EXPECT_TRUE(read_json_object(line, {{name, ' '}}, fields)) << line;
    return fields.empty() ? "" : fields[0];
}

// Checks an object against a CSV record of the columns: a member for each field that is not
// empty, a number for a numeric column, an array of numbers for a list, the same bytes for a
// text; no member for an empty field.
void expect_same_row(const std::vector<std::string> &columns, const std::vector<std::string> &csv,
                     const std::string &line, const std::set<std::string> &numeric,
                     const std::set<std::string> &lists)
{
    SCOPED_TRACE(line);
    ASSERT_EQ(csv.size(), columns.size());
    const nlohmann::json object = typed(line);
    ASSERT_TRUE(object.is_object());
    std::size_t members = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string &name = columns[i];
        SCOPED_TRACE(name);
        if (csv[i].empty()) {
            EXPECT_FALSE(object.contains(name));
            continue;
        }
        ++members;
        ASSERT_TRUE(object.contains(name));
        const nlohmann::json &value = object[name];
        if (lists.count(name) != 0) {
            ASSERT_TRUE(value.is_array());
            std::string joined;
            for (const nlohmann::json &n : value) {
                EXPECT_TRUE(n.is_number_integer());
                joined += (joined.empty() ? "" : name == "from" ? "," : " ") + n.dump();
            }
            EXPECT_EQ(joined, csv[i]);
        } else if (numeric.count(name) != 0) {
            ASSERT_TRUE(value.is_number());
            if (value.is_number_integer())
                EXPECT_EQ(value.dump(), csv[i]);
            else
                EXPECT_EQ(value.get<double>(), std::stod(csv[i]));
        } else {
            ASSERT_TRUE(value.is_string());
            EXPECT_EQ(member_bytes(line, name.c_str()), csv[i]);
        }
    }
    EXPECT_EQ(object.size(), members);
}

// A tree of each kind of file a report names, the same in each folder: a page, a book whose pages
// differ, a cut file, and names that need quoting in CSV and escaping in JSON, one of them not
// UTF-8.
void make_tree(const scratch_dir &dir)
{
    dir.file("t/a.djvu", single_page(600));
    dir.file("t/b/book.djvu", bundle({300, 600, 600}));
    dir.file("t/cut.djvu", single_page(600).substr(0, 30));
    if (!tool_is_windows()) {
        dir.file("t/caf\xe9 \xff.djvu", single_page(150));
        dir.file("t/say \"hi\", caf\xc3\xa9.djvu", single_page(600));
    }
}

const std::vector<std::string> file_columns = {"path", "result", "pages",  "report", "kept",
                                               "old",  "new",    "reason", "from"};
const std::vector<std::string> page_columns = {"path",   "result", "page",         "width",
                                               "height", "dpi",    "width_inches", "height_inches",
                                               "reason", "report", "new",          "paper"};

// Compares the rows of a CSV report after its header (and folder row) with the JSON lines after
// their folder's object, by path and in order.
void expect_same_rows(const std::vector<std::vector<std::string>> &csv, std::size_t csv_first,
                      const std::vector<std::string> &json, const std::vector<std::string> &columns,
                      const std::set<std::string> &numeric, const std::set<std::string> &lists)
{
    ASSERT_EQ(csv.size() - csv_first, json.size() - 1);
    std::multimap<std::string, std::vector<std::string>> by_path;
    for (std::size_t i = csv_first; i < csv.size(); ++i)
        by_path.emplace(csv[i][0], csv[i]);
    for (std::size_t i = 1; i < json.size(); ++i) {
        const std::string path = member_bytes(json[i], "path");
        const auto row = by_path.find(path);
        ASSERT_NE(row, by_path.end()) << path;
        expect_same_row(columns, row->second, json[i], numeric, lists);
        by_path.erase(row);
    }
}

TEST(TreeJson, NamesOfAnyBytesAreReadBackByteForByte)
{
    const struct {
        const char *name;
        std::string bytes;
        std::string written; // the JSON string, where the case pins it
    } cases[] = {
        {"ASCII", "t/a.djvu", "\"t/a.djvu\""},
        {"UTF-8 of every length", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\x80\""},
        {"a Latin-1 byte", "caf\xe9", "\"caf\\udce9\""},
        {"every byte that is never UTF-8", "\x80\xbf\xc0\xc1\xf5\xff",
         "\"\\udc80\\udcbf\\udcc0\\udcc1\\udcf5\\udcff\""},
        {"a sequence cut short", "a\xe2\x82", "\"a\\udce2\\udc82\""},
        {"an overlong slash", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
        {"a surrogate in UTF-8", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
        {"the last code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        {"controls, quote and backslash", "l\ni\rn\te\x01\x1f\x7f\"q\\",
         "\"l\\ni\\rn\\te\\u0001\\u001f\x7f\\\"q\\\\\""},
        {"an escape's text in a name", "\\udc80", "\"\\\\udc80\""},
        {"a NUL byte", std::string("a\0b", 3), "\"a\\u0000b\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string written = json_string(c.bytes);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(member_bytes("{\"path\":" + written + "}", "path"), c.bytes);
    }
    // what other writers write: a code point as its surrogate pair, and as its bytes
    EXPECT_EQ(member_bytes(R"({"path":"\ud83d\udc80 \u00e9"})", "path"),
              "\xf0\x9f\x92\x80 \xc3\xa9");
    std::vector<std::string> fields;
    EXPECT_FALSE(read_json_object("{\"path\":\"\xff\"}", {{"path", ' '}}, fields));
    EXPECT_FALSE(read_json_object(R"({"path":true})", {{"path", ' '}}, fields));
    EXPECT_FALSE(read_json_object(R"(["path"])", {{"path", ' '}}, fields));
}

TEST(TreeJson, RowsOfBothFormatsComeFromTheSameColumns)
{
    file_row rewritten{"t/b/book.djvu", "rewritten", 2, 1, "300 600 600", "300 300 300", "", ""};
    file_row failed{"t/say \"hi\", x.djvu",
                    "failed",
                    0,
                    0,
                    "",
                    "300",
                    "Premature end of file",
                    "tessrez: Premature end of file: t/x.djvu\n"};
    file_row repeat{"t/\xff.djvu", "repeat", 0, 0, "", "", "", ""};
    for (const file_row &row : {rewritten, failed, repeat}) {
        SCOPED_TRACE(row.path);
        // (a --from of many values makes a CSV row of more columns than its header, which
        // only JSON reads back as its columns)
        for (const std::string from : {"", "300"}) {
            EXPECT_EQ(csv_row(report_fields(row, from)), report_row(row, from));
            const std::string json = report_row(row, from, true);
            ASSERT_EQ(json.back(), '\n');
            expect_same_row(file_columns, csv_records(report_row(row, from))[0],
                            json.substr(0, json.size() - 1), {"pages", "kept"},
                            {"old", "new", "from"});
        }
        EXPECT_EQ(typed(report_row(row, "300,600", true)).value("from", nlohmann::json()),
                  row.new_values.empty() ? nlohmann::json() : nlohmann::json({300, 600}));
        EXPECT_EQ(csv_row(list_file_fields(row)), file_row_of_list(row));
    }
    const page_seen pages[] = {{1, 2480, 3508, 300, 0, "a4", ""},
                               {2, 100, 100, 0, 0, "", ""},
                               {3, 5100, 6600, 600, 300, "letter", "fits no value"}};
    for (const page_seen &page : pages) {
        SCOPED_TRACE(page.number);
        const std::string csv = page_row("t/\xe9.djvu", page);
        EXPECT_EQ(csv_row(page_fields("t/\xe9.djvu", page)), csv);
        const std::string json = page_row("t/\xe9.djvu", page, true);
        expect_same_row(page_columns, csv_records(csv)[0], json.substr(0, json.size() - 1),
                        {"page", "width", "height", "dpi", "width_inches", "height_inches", "new"},
                        {});
    }
}

// The same run in two folders, one with CSV and one with --json: a rewrite with a journal, a list,
// a tally and an undo rehearsed, each compared field by field.
TEST(TreeJson, EveryAnswerIsTheCsvOneFieldByField)
{
    scratch_dir csv_dir, json_dir;
    make_tree(csv_dir);
    make_tree(json_dir);
    const auto both = [&](std::vector<std::string> args, const std::string &csv_report,
                          const std::string &json_report) {
        std::vector<std::string> json_args = args;
        args.insert(args.begin(), {"--report", csv_report});
        json_args.insert(json_args.begin(), {"--json", "--report", json_report});
        const tree_run_result c = run_tree(args, csv_dir.path);
        const tree_run_result j = run_tree(json_args, json_dir.path);
        EXPECT_EQ(c.status, j.status);
        return std::make_pair(c, j);
    };

    // the rewrite: the folder's object, then each file's row
    auto [run_c, run_j] = both({"--journal", "j", "-j", "1", "t", "300"}, "r.csv", "r.jsonl");
    EXPECT_EQ(run_c.status, 1);
    EXPECT_EQ(run_c.out, run_j.out);
    const auto csv = csv_records(read_file(csv_dir.path + "/r.csv"));
    const std::vector<std::string> json = lines_of(read_file(json_dir.path + "/r.jsonl"));
    ASSERT_GE(csv.size(), 2u);
    ASSERT_GE(json.size(), 1u);
    EXPECT_EQ(csv[1], (std::vector<std::string>{folder_as_the_tool_names_it(csv_dir.path), "folder",
                                                "", "t", "", "", "", "j", ""}));
    EXPECT_EQ(typed(json[0]),
              nlohmann::json({{"folder", folder_as_the_tool_names_it(json_dir.path)},
                              {"paths", {"t"}},
                              {"journal", "j"}}));
    expect_same_rows(csv, 2, json, file_columns, {"pages", "kept"}, {"old", "new", "from"});
    EXPECT_EQ(json.size(), tool_is_windows() ? 4u : 6u);

    // the list of what the run left
    auto [list_c, list_j] = both({"--list", "-j", "1", "t"}, "l.csv", "l.jsonl");
    EXPECT_EQ(list_c.out, list_j.out);
    const std::vector<std::string> list = lines_of(read_file(json_dir.path + "/l.jsonl"));
    ASSERT_GE(list.size(), 1u);
    EXPECT_EQ(
        typed(list[0]),
        nlohmann::json({{"folder", folder_as_the_tool_names_it(json_dir.path)}, {"paths", {"t"}}}));
    expect_same_rows(csv_records(read_file(csv_dir.path + "/l.csv")), 1, list, page_columns,
                     {"page", "width", "height", "dpi", "width_inches", "height_inches", "new"},
                     {});

    // the tally, rebuilt as its text from the objects
    const tree_run_result status_c = run_tree({"--status", "r.csv"}, csv_dir.path);
    const tree_run_result status_j = run_tree({"--status", "--json", "r.jsonl"}, json_dir.path);
    EXPECT_EQ(status_j.status, 1);
    const std::vector<std::string> tally = lines_of(status_j.out);
    ASSERT_GE(tally.size(), 1u);
    EXPECT_EQ(typed(tally[0]),
              nlohmann::json({{"folder", folder_as_the_tool_names_it(json_dir.path)},
                              {"reports", {"r.jsonl"}}}));
    std::string text;
    for (std::size_t i = 1; i < tally.size(); ++i) {
        const nlohmann::json count = typed(tally[i]);
        EXPECT_TRUE(count["files"].is_number_integer());
        if (!count.contains("reason")) {
            text += count["result"].get<std::string>() + " " + count["files"].dump() + "\n";
            continue;
        }
        text += "  " + count["files"].dump() + " " + member_bytes(tally[i], "reason") + "\n";
        std::vector<std::string> paths;
        ASSERT_TRUE(read_json_object(tally[i], {{"paths", ' '}}, paths));
        const std::vector<std::vector<std::string>> named = csv_records(paths[0]);
        ASSERT_EQ(named.size(), 1u);
        for (const std::string &path : named[0])
            text += "    " + path + "\n";
    }
    EXPECT_EQ(text, status_c.out);

    // the undo rehearsed, its change lines rebuilt from the objects
    const tree_run_result undo_c = run_tree({"--undo", "j", "-n"}, csv_dir.path);
    const tree_run_result undo_j = run_tree({"--undo", "j", "-n", "--json"}, json_dir.path);
    EXPECT_EQ(undo_c.status, 0);
    EXPECT_EQ(undo_j.status, 0);
    EXPECT_EQ(undo_c.err, undo_j.err);
    const std::vector<std::string> undo = lines_of(undo_j.out);
    ASSERT_GE(undo.size(), 1u);
    EXPECT_EQ(
        typed(undo[0]),
        nlohmann::json({{"folder", folder_as_the_tool_names_it(json_dir.path)}, {"journal", "j"}}));
    std::string change_lines;
    for (std::size_t i = 1; i < undo.size(); ++i) {
        const nlohmann::json field = typed(undo[i]);
        EXPECT_TRUE(field["old"].is_number_integer() && field["new"].is_number_integer());
        change_lines += member_bytes(undo[i], "path") + ": converting DPI " + field["old"].dump() +
                        " to " + field["new"].dump() + "\n";
    }
    EXPECT_EQ(change_lines, undo_c.out);
}

// Python reads the report's names back with surrogateescape, byte for byte.
TEST(TreeJson, PythonReadsTheNamesBackByteForByte)
{
    LINUX_ONLY("names of bytes that are not UTF-8");
    if (run_command({"python3", "-c", ""}).status != 0)
        GTEST_SKIP() << "no python3";
    scratch_dir dir;
    make_tree(dir);
    EXPECT_EQ(run_tree({"--json", "--report", "r.jsonl", "-q", "t", "300"}, dir.path).status, 1);
    const run_result r =
        run_command({"python3", "-c",
                     "import json, sys\n"
                     "lines = open(sys.argv[1], encoding='utf-8').read().splitlines()\n"
                     "for line in lines[1:]:\n"
                     "    sys.stdout.buffer.write(json.loads(line)['path'].encode('utf-8', "
                     "'surrogateescape') + b'\\n')\n",
                     dir.path + "/r.jsonl"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> paths = lines_of(r.out);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"t/a.djvu", "t/b/book.djvu", "t/caf\xe9 \xff.djvu",
                                               "t/cut.djvu", "t/say \"hi\", caf\xc3\xa9.djvu"}));
}

// A resume goes on with a report of JSON Lines in JSON Lines, past a line a hole tore and a last
// line cut short, and --status counts it as it counts the CSV of the same files.
TEST(TreeJson, ResumeAndStatusReadReportsOfJsonLines)
{
    scratch_dir dir;
    for (const char *name : {"a", "b", "c", "d"})
        dir.file(std::string("t/") + name + ".djvu", single_page(600));
    ASSERT_EQ(
        run_tree({"--json", "--report", "r.jsonl", "-q", "-j", "1", "t", "300"}, dir.path).status,
        0);
    const std::string report = dir.path + "/r.jsonl";
    std::vector<std::string> lines = lines_of(read_file(report));
    ASSERT_EQ(lines.size(), 5u);
    // b's row torn by a hole inside it, and d's cut short by the end of the file
    std::size_t b = 0, d = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string path = member_bytes(lines[i], "path");
        b = path == "t/b.djvu" ? i : b;
        d = path == "t/d.djvu" ? i : d;
    }
    ASSERT_NE(b, 0u);
    ASSERT_NE(d, 0u);
    std::string torn;
    for (std::size_t i = 0; i < lines.size(); ++i)
        torn += i == b ? lines[i].substr(0, 12) + std::string(9, '\0') + lines[i].substr(21) + "\n"
                : i == d ? lines[i].substr(0, lines[i].size() / 2)
                         : lines[i] + "\n";
    // d's line last, so that the cut is at the end
    ASSERT_EQ(d, lines.size() - 1);
    write_file(report, torn);
    dir.file("t/e.djvu", single_page(600));

    const tree_run_result status = run_tree({"--status", "r.jsonl"}, dir.path);
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "done 2\nfailed 0\nrepeat 0\n");

    const tree_run_result resumed =
        run_tree({"--resume", "r.jsonl", "-j", "1", "t", "300"}, dir.path);
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.out, "t/e.djvu: converting DPI 600 to 300\n");
    EXPECT_NE(resumed.err.find("r.jsonl: 2 rows torn by a crash, read past (those at the end cut "
                               "off): their files are taken again\n"),
              std::string::npos)
        << resumed.err;
    // the hole and the cut line stay as they were read past; every line after them is whole
    const std::string after = read_file(report);
    ASSERT_EQ(after.back(), '\n');
    const std::vector<std::string> rows = lines_of(after.substr(after.find("\"t/c.djvu\"")));
    std::set<std::string> taken;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_TRUE(typed(rows[i]).is_object());
        taken.insert(member_bytes(rows[i], "path"));
    }
    EXPECT_EQ(taken, (std::set<std::string>{"t/b.djvu", "t/d.djvu", "t/e.djvu"}));
    const tree_run_result again = run_tree({"--status", "--json", "r.jsonl"}, dir.path);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(lines_of(again.out).at(1), R"({"result":"done","files":5})");
}

TEST(TreeJson, JsonGoesWithReportsAlone)
{
    scratch_dir dir;
    dir.file("t/a.djvu", single_page(600));
    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{"--json", "t", "300"}, "--json gives the report as JSON Lines; it goes with --report"},
        {{"--json", "--list", "t"}, "--json gives the report as JSON Lines; it goes with --report"},
        {{"--json", "--resume", "r.csv", "t", "300"},
         "--resume writes its rows as its report holds them; --json goes with --report"},
    };
    for (const auto &c : cases) {
        const tree_run_result r = run_tree(c.args, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "tessrez-tree: " + c.why + "\n" + usage_text());
    }
    // a name alone never chooses the format
    EXPECT_EQ(run_tree({"--report", "r.jsonl", "-q", "t", "300"}, dir.path).status, 0);
    EXPECT_EQ(read_file(dir.path + "/r.jsonl").rfind("path,result,", 0), 0u);
}

} // namespace

// tessrez-tree --fit: each page's resolution from the paper it was scanned from, with every run's
// output, status and bytes checked, and what the run did read as values: the runs are made in the
// test's own process, over trees of its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "tree/records/journal.h"
#include "tree/records/report.h"
#include "tree_in_process.h"
#include "tree_read_back.h"
#include "tree_support.h"

namespace
{

// A file's row of a run with --fit: every page's value before and after, in order.
std::string fit_row(const std::string &path, const char *result, int pages, int kept,
                    const std::string &old, const std::string &now, const std::string &from = "",
                    const std::string &report = "", const std::string &reason = "")
{
    return report_row({path, result, pages, kept, old, now, reason, report}, from);
}

// A letter book whose pages were written at 72 dpi, one of them on its side, one rescanned at
// 300 and one cropped smaller, and a letter page at 96: each page gets the value that fits it
// within the paper, and the page that holds its value already is kept.
TEST(TreeFit, EachPageGetsTheValueThatFitsItsPaper)
{
    scratch_dir dir;
    const std::vector<page_shape> book_pages = {
        {2550, 3300, 72}, {3300, 2550, 72}, {2550, 3300, 300}, {1700, 2200, 72}};
    dir.file("t/book.djvu", sized_bundle(book_pages));
    dir.file("t/page.djvu", sized_page({2550, 3300, 96}));
    const tree_run_result r =
        run_tree({"-j", "1", "--report", "r.csv", "--fit", "letter", "t"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines("t/book.djvu", {72, 72}, 300) +
                         change_lines("t/book.djvu", {72}, 200) +
                         change_lines("t/page.djvu", {96}, 300));
    EXPECT_EQ(r.err, summary(2, 4, 0, 0, 0, 1));
    EXPECT_EQ(
        read_file(dir.path + "/t/book.djvu"),
        sized_bundle({{2550, 3300, 300}, {3300, 2550, 300}, {2550, 3300, 300}, {1700, 2200, 200}}));
    EXPECT_EQ(read_file(dir.path + "/t/page.djvu"), sized_page({2550, 3300, 300}));
    EXPECT_EQ(read_file(dir.path + "/r.csv"),
              report_start(dir.path, "--fit letter") +
                  fit_row("t/book.djvu", "rewritten", 3, 1, "72 72 300 72", "300 300 300 200") +
                  fit_row("t/page.djvu", "rewritten", 1, 0, "96", "300"));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 2u);
        EXPECT_EQ(r.summary.pages, 4);
        EXPECT_EQ(r.summary.kept, 1);
        EXPECT_EQ(r.summary.failed, 0u);
    }
    const auto rows = file_rows(dir.path + "/r.csv");
    EXPECT_EQ(column_of(rows, "path"), (std::vector<std::string>{"t/book.djvu", "t/page.djvu"}));
    EXPECT_EQ(column_of(rows, "old"), (std::vector<std::string>{"72 72 300 72", "96"}));
    EXPECT_EQ(column_of(rows, "new"), (std::vector<std::string>{"300 300 300 200", "300"}));
    EXPECT_EQ(column_of(rows, "kept"), (std::vector<std::string>{"1", "0"}));

    // Run again: every page holds its value.
    const tree_run_result again = run_tree({"-j", "1", "--fit", "8.5x11in", "t"}, dir.path);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, summary(2, 0, 0, 0, 0, 5));
    if (again.in_process) {
        EXPECT_EQ(again.summary.taken, 2u);
        EXPECT_EQ(again.summary.pages, 0);
        EXPECT_EQ(again.summary.kept, 5);
    }
}

// A page that no value from 25 to 1200 fits fails its file before any write, whole; with --from,
// a page not chosen is not set, so it fails nothing.
TEST(TreeFit, APageOutOfRangeLeavesItsWholeFileAsItWas)
{
    scratch_dir dir;
    const std::string tiny = sized_bundle({{2550, 3300, 72}, {10, 14, 72}});
    const std::string huge = sized_page({65535, 600, 300});
    const std::string fine = sized_page({1275, 1650, 72});
    dir.file("t/a-tiny.djvu", tiny);
    dir.file("t/b-huge.djvu", huge);
    dir.file("t/c-fine.djvu", fine);
    tree_run_result r =
        run_tree({"-j", "1", "--report", "r.csv", "--fit", "Letter", "t"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines("t/c-fine.djvu", {72}, 150));
    EXPECT_EQ(r.err, failure_line("Resolution for Letter out of range: 1", "t/a-tiny.djvu") +
                         failure_line("Resolution for Letter out of range: 5958", "t/b-huge.djvu") +
                         summary(3, 1, 0, 2) + failures_in("r.csv") + fit_out_of_range_hint(2));
    EXPECT_EQ(read_file(dir.path + "/t/a-tiny.djvu"), tiny);
    EXPECT_EQ(read_file(dir.path + "/t/b-huge.djvu"), huge);
    EXPECT_EQ(read_file(dir.path + "/t/c-fine.djvu"), sized_page({1275, 1650, 150}));
    const std::string tiny_text = report("Resolution for Letter out of range: 1", "t/a-tiny.djvu");
    const std::string huge_text =
        report("Resolution for Letter out of range: 5958", "t/b-huge.djvu");
    EXPECT_EQ(read_file(dir.path + "/r.csv"),
              report_start(dir.path, "--fit Letter") +
                  fit_row("t/a-tiny.djvu", "failed", 0, 0, "72 72", "300 1", "",
                          tiny_text.substr(0, tiny_text.size() - 1),
                          "Resolution for Letter out of range: 1") +
                  fit_row("t/b-huge.djvu", "failed", 0, 0, "300", "5958", "",
                          huge_text.substr(0, huge_text.size() - 1),
                          "Resolution for Letter out of range: 5958") +
                  fit_row("t/c-fine.djvu", "rewritten", 1, 0, "72", "150"));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 3u);
        EXPECT_EQ(r.summary.pages, 1);
        EXPECT_EQ(r.summary.failed, 2u);
        EXPECT_EQ(r.summary.report, "r.csv");
    }
    const auto rows = file_rows(dir.path + "/r.csv");
    EXPECT_EQ(column_of(rows, "result"),
              (std::vector<std::string>{"failed", "failed", "rewritten"}));
    EXPECT_EQ(column_of(rows, "reason"),
              (std::vector<std::string>{"Resolution for Letter out of range: 1",
                                        "Resolution for Letter out of range: 5958", ""}));
    EXPECT_EQ(column_of(rows, "pages"), (std::vector<std::string>{"0", "0", "1"}));

    // The tiny page at 300, left out by --from 72: the other page is set.
    dir.file("t/a-tiny.djvu", sized_bundle({{2550, 3300, 72}, {10, 14, 300}}));
    r = run_tree({"-j", "1", "--from", "72", "--fit", "letter", "t/a-tiny.djvu"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines("t/a-tiny.djvu", {72}, 300));
    EXPECT_EQ(r.err, summary(1, 1, 0, 0, 0, 1));
    if (r.in_process) {
        EXPECT_EQ(r.summary.pages, 1);
        EXPECT_EQ(r.summary.kept, 1);
        EXPECT_EQ(r.summary.failed, 0u);
    }
    EXPECT_EQ(read_file(dir.path + "/t/a-tiny.djvu"),
              sized_bundle({{2550, 3300, 300}, {10, 14, 300}}));
}

// A rehearsal says exactly what the run does; a journal of the run undoes it; a report of it is
// resumed only with the same paper, however it is written.
TEST(TreeFit, RehearsalJournalUndoAndResume)
{
    scratch_dir dir;
    const std::string book = sized_bundle({{2480, 3508, 72}, {1240, 1754, 96}, {3508, 2480, 300}});
    const std::string page = sized_page({2480, 3508, 600});
    dir.file("t/book.djvu", book);
    dir.file("t/page.djvu", page);
    const std::string lines = change_lines("t/book.djvu", {72}, 300) +
                              change_lines("t/book.djvu", {96}, 150) +
                              change_lines("t/page.djvu", {600}, 300);

    tree_run_result r = run_tree({"-n", "-j", "1", "--fit", "a4", "t"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, "tessrez-tree: 2 files taken, 3 pages rewritten, 1 kept, 0 without pages, 0 "
                     "failed (dry run: nothing written)\n");
    EXPECT_EQ(read_file(dir.path + "/t/book.djvu"), book);
    EXPECT_EQ(read_file(dir.path + "/t/page.djvu"), page);
    if (r.in_process) {
        EXPECT_TRUE(r.summary.rehearsal);
        EXPECT_EQ(r.summary.taken, 2u);
        EXPECT_EQ(r.summary.pages, 3);
        EXPECT_EQ(r.summary.kept, 1);
    }

    r = run_tree({"-j", "1", "--journal", "j.csv", "--report", "r.csv", "--fit", "a4", "t"},
                 dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, summary(2, 3, 0, 0, 0, 1));
    if (r.in_process) {
        EXPECT_FALSE(r.summary.rehearsal);
        EXPECT_EQ(r.summary.pages, 3);
        EXPECT_EQ(r.summary.kept, 1);
    }
    // the journal holds a record of each field written, with its value before and after, between
    // the records of each file's times
    const std::vector<std::vector<std::string>> journal = csv_records(dir.path + "/j.csv");
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal[0], journal_columns());
    std::vector<std::string> fields;
    for (const std::vector<std::string> &record : journal)
        if (record.size() > 3 && record[0].find(".djvu") != std::string::npos &&
            record[1] != times_before_text && record[1] != times_after_text)
            fields.push_back(record[0] + " " + record[2] + " " + record[3]);
    EXPECT_EQ(fields, (std::vector<std::string>{"t/book.djvu 72 300", "t/book.djvu 96 150",
                                                "t/page.djvu 600 300"}));
    const std::string fitted =
        sized_bundle({{2480, 3508, 300}, {1240, 1754, 150}, {3508, 2480, 300}});
    EXPECT_EQ(read_file(dir.path + "/t/book.djvu"), fitted);
    const std::string report_text = read_file(dir.path + "/r.csv");

    // The same paper, however it is written, finds every file done.
    for (const char *same : {"a4", "A4", "210x297mm", "29.7x21cm"}) {
        SCOPED_TRACE(same);
        r = run_tree({"-j", "1", "--resume", "r.csv", "--fit", same, "t"}, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tessrez-tree: r.csv: adding to the run's journal j.csv\n"
                         "tessrez-tree: 0 files taken, 0 pages rewritten, 0 kept, 0 without "
                         "pages, 0 failed, 2 done before\n");
        if (r.in_process) {
            EXPECT_TRUE(r.summary.resumed);
            EXPECT_EQ(r.summary.taken, 0u);
            EXPECT_EQ(r.summary.done_before, 2u);
        }
    }
    EXPECT_EQ(read_file(dir.path + "/r.csv"), report_text);
    // Another paper, or a value, would mix rows of two rules in one report.
    const struct {
        std::vector<std::string> args;
        const char *why;
    } refused[] = {
        {{"--resume", "r.csv", "--fit", "letter", "t"},
         "The report was made with --fit a4; --resume goes on with the same --fit, not --fit "
         "letter"},
        {{"--resume", "r.csv", "t", "300"},
         "The report was made with --fit a4; --resume goes on with the same --fit"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.args[2]);
        r = run_tree(c.args, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, failure_line(c.why, "r.csv"));
    }
    EXPECT_EQ(read_file(dir.path + "/r.csv"), report_text);
    EXPECT_EQ(read_file(dir.path + "/t/book.djvu"), fitted);

    const tree_run_result undo = run_tree({"--undo", "j.csv"}, dir.path);
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(undo.out, change_lines("t/page.djvu", {300}, 600) +
                            change_lines("t/book.djvu", {150}, 96) +
                            change_lines("t/book.djvu", {300}, 72));
    EXPECT_EQ(read_file(dir.path + "/t/book.djvu"), book);
    EXPECT_EQ(read_file(dir.path + "/t/page.djvu"), page);

    // A report made with a value is not resumed with --fit.
    r = run_tree({"-q", "--report", "v.csv", "t/page.djvu", "300"}, dir.path);
    EXPECT_EQ(r.status, 0);
    r = run_tree({"--resume", "v.csv", "--fit", "a4", "t"}, dir.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, failure_line("The report was made without --fit; --resume goes on without it",
                                  "v.csv"));
}

// --list names the paper each page measures at its resolution, and with --fit the value each
// page would get; its report holds both in their columns.
TEST(TreeFit, ListShowsEachPagesPaperAndTheValueItWouldGet)
{
    scratch_dir dir;
    const std::string book =
        sized_bundle({{2480, 3508, 300}, {2480, 3508, 72}, {2529, 3508, 300}, {2530, 3508, 300}});
    dir.file("t/book.djvu", book);
    const std::string head = "t/book.djvu: page ";
    tree_run_result r =
        run_tree({"--list", "-j", "1", "--report", "l.csv", "--fit", "a4", "t"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              head +
                  "1, 2480x3508 pixels, 300 dpi, 8.27x11.69 inches (a4), kept at 300 dpi, fits "
                  "a4\n" +
                  head + "2, 2480x3508 pixels, 72 dpi, 34.44x48.72 inches, 300 dpi to fit a4\n" +
                  head +
                  "3, 2529x3508 pixels, 300 dpi, 8.43x11.69 inches (a4), kept at 300 dpi, fits "
                  "a4\n" +
                  head + "4, 2530x3508 pixels, 300 dpi, 8.43x11.69 inches, 306 dpi to fit a4\n");
    const std::string list_header =
        "path,result,page,width,height,dpi,width_inches,height_inches,reason,report,new,paper\r\n";
    EXPECT_EQ(read_file(dir.path + "/l.csv"),
              list_header + "t/book.djvu,page,1,2480,3508,300,8.27,11.69,,,300,a4\r\n" +
                  "t/book.djvu,page,2,2480,3508,72,34.44,48.72,,,300,\r\n" +
                  "t/book.djvu,page,3,2529,3508,300,8.43,11.69,,,300,a4\r\n" +
                  "t/book.djvu,page,4,2530,3508,300,8.43,11.69,,,306,\r\n");
    EXPECT_EQ(read_file(dir.path + "/t/book.djvu"), book);
    if (r.in_process) {
        EXPECT_TRUE(r.summary.list);
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.pages, 4);
        EXPECT_EQ(r.summary.resolutions.size(), 3u);
        EXPECT_EQ(r.summary.resolutions[resolution_paper(72, "none")].pages, 1);
        EXPECT_EQ(r.summary.resolutions[resolution_paper(72, "none")].files, 1);
        EXPECT_EQ(r.summary.resolutions[resolution_paper(300, "a4")].pages, 2);
        EXPECT_EQ(r.summary.resolutions[resolution_paper(300, "a4")].files, 1);
        EXPECT_EQ(r.summary.resolutions[resolution_paper(300, "none")].pages, 1);
        EXPECT_EQ(r.summary.resolutions[resolution_paper(300, "none")].files, 1);
    }
    const auto pages = named_records(dir.path + "/l.csv");
    EXPECT_EQ(column_of(pages, "new"), (std::vector<std::string>{"300", "300", "300", "306"}));
    EXPECT_EQ(column_of(pages, "paper"), (std::vector<std::string>{"a4", "", "a4", ""}));

    // Without --fit the paper is still named, and no value given.
    r = run_tree({"--list", "-j", "1", "--report", "l.csv", "--force", "t/book.djvu"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              head + "1, 2480x3508 pixels, 300 dpi, 8.27x11.69 inches (a4)\n");
    const std::string rows = read_file(dir.path + "/l.csv");
    EXPECT_NE(rows.find("t/book.djvu,page,1,2480,3508,300,8.27,11.69,,,,a4\r\n"), std::string::npos)
        << rows;
    const auto listed = named_records(dir.path + "/l.csv");
    EXPECT_EQ(column_of(listed, "new"), (std::vector<std::string>{"", "", "", ""}));
    EXPECT_EQ(column_of(listed, "paper"), (std::vector<std::string>{"a4", "", "a4", ""}));
}

// Pages of A4 and of Letter, at 300 dpi unless said: right, cropped by 1 to 3%, on their side.
const page_shape a4_right{2480, 3508, 300}, a4_cropped_2{2431, 3438, 300},
    a4_cropped_3{2406, 3403, 300}, letter_right{2550, 3300, 300};

// With several sizes, a page that measures one of them at its value is kept, however it is turned
// or cropped within the tolerance; another gets the value that fits the size nearest its shape.
TEST(TreeFit, SeveralSizesKeepTheRightPagesAndFitTheOthersByShape)
{
    scratch_dir dir;
    const std::vector<page_shape> book = {{1240, 1754, 96}, letter_right, {3300, 2550, 150}};
    const std::map<std::string, std::string> files = {
        {"t/a.djvu", sized_page(a4_right)},         {"t/b.djvu", sized_page(a4_cropped_2)},
        {"t/c.djvu", sized_page(a4_cropped_3)},     {"t/d.djvu", sized_page(letter_right)},
        {"t/e.djvu", sized_page({2550, 3300, 72})}, {"t/f.djvu", sized_page({3508, 2480, 72})},
        {"t/g.djvu", sized_bundle(book)},           {"t/h.djvu", sized_page({3300, 2550, 72})},
    };
    for (const auto &[path, bytes] : files)
        dir.file(path, bytes);
    const std::string lines =
        change_lines("t/c.djvu", {300}, 291) + change_lines("t/e.djvu", {72}, 300) +
        change_lines("t/f.djvu", {72}, 300) + change_lines("t/g.djvu", {96}, 150) +
        change_lines("t/g.djvu", {150}, 300) + change_lines("t/h.djvu", {72}, 300);

    tree_run_result r = run_tree({"-n", "-j", "1", "--fit", "a4,letter", "t"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines);
    for (const auto &[path, bytes] : files)
        EXPECT_EQ(read_file(dir.path + "/" + path), bytes) << path;

    r = run_tree({"-j", "1", "--report", "r.csv", "--fit", "a4,letter", "t"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, summary(8, 6, 0, 0, 0, 4));
    if (r.in_process) {
        EXPECT_EQ(r.summary.pages, 6);
        EXPECT_EQ(r.summary.kept, 4);
    }
    EXPECT_EQ(read_file(dir.path + "/t/a.djvu"), files.at("t/a.djvu"));
    EXPECT_EQ(read_file(dir.path + "/t/b.djvu"), files.at("t/b.djvu"));
    EXPECT_EQ(read_file(dir.path + "/t/c.djvu"), sized_page({2406, 3403, 291}));
    EXPECT_EQ(read_file(dir.path + "/t/d.djvu"), files.at("t/d.djvu"));
    EXPECT_EQ(read_file(dir.path + "/t/f.djvu"), sized_page({3508, 2480, 300}));
    EXPECT_EQ(read_file(dir.path + "/t/g.djvu"),
              sized_bundle({{1240, 1754, 150}, letter_right, {3300, 2550, 300}}));
    EXPECT_EQ(read_file(dir.path + "/r.csv"),
              report_start(dir.path, "--fit a4,letter") +
                  fit_row("t/a.djvu", "unchanged", 0, 1, "300", "300") +
                  fit_row("t/b.djvu", "unchanged", 0, 1, "300", "300") +
                  fit_row("t/c.djvu", "rewritten", 1, 0, "300", "291") +
                  fit_row("t/d.djvu", "unchanged", 0, 1, "300", "300") +
                  fit_row("t/e.djvu", "rewritten", 1, 0, "72", "300") +
                  fit_row("t/f.djvu", "rewritten", 1, 0, "72", "300") +
                  fit_row("t/g.djvu", "rewritten", 2, 1, "96 300 150", "150 300 300") +
                  fit_row("t/h.djvu", "rewritten", 1, 0, "72", "300"));

    // A wider tolerance keeps the page cropped by 3% at 291 too; one of 0 fits even the pages
    // cropped by 2% anew.
    r = run_tree({"-j", "1", "--tolerance", "3%", "--fit", "a4,letter", "t"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = run_tree({"-n", "-j", "1", "--tolerance", "0", "--fit", "a4,letter", "t/b.djvu"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines("t/b.djvu", {300}, 294));
}

// With the resolutions a scanner works at, each page gets the one at which it measures a size; a
// file with a page that two fit, or none, is left as it was and fails, for a person to decide,
// and --status lists them. --list says what each page would get.
TEST(TreeFit, ScannersResolutionsFitEachPageOrLeaveItsFileForAPerson)
{
    scratch_dir dir;
    const page_shape a5_at_600{3496, 4961, 300}, strip{2576, 192, 600};
    const std::map<std::string, std::string> files = {
        {"t/a.djvu", sized_page({2480, 3508, 72})},
        {"t/b.djvu", sized_page({2550, 3300, 600})},
        {"t/c.djvu", sized_page(a4_right)},
        {"t/d.djvu", sized_bundle({{2480, 3508, 72}, a5_at_600, strip})},
        {"t/e.djvu", sized_page(strip)},
        {"t/f.djvu", sized_page({2406, 3403, 72})},
        {"t/g.djvu", sized_page({595, 842, 72})},
    };
    for (const auto &[path, bytes] : files)
        dir.file(path, bytes);
    const std::vector<std::string> rule = {"--fit", "a4,letter,a5,a3", "--resolutions",
                                           "150,200,300,400,600"};
    const auto with_rule = [&rule](std::vector<std::string> args) {
        args.insert(args.end() - 1, rule.begin(), rule.end());
        return args;
    };
    const std::string ambiguous = "ambiguous: a5 at 600 or a3 at 300 (page 2)";
    const std::string none = "fits no size at 150,200,300,400,600";
    const std::string failures = failure_line(ambiguous, "t/d.djvu") +
                                 failure_line(none, "t/e.djvu") + failure_line(none, "t/f.djvu");
    const std::string lines =
        change_lines("t/a.djvu", {72}, 300) + change_lines("t/b.djvu", {600}, 300);

    tree_run_result r = run_tree(with_rule({"-n", "-j", "1", "t"}), dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, failures + "tessrez-tree: 7 files taken, 2 pages rewritten, 2 kept, 0 "
                                "without pages, 3 failed (dry run: nothing written)\n");
    for (const auto &[path, bytes] : files)
        EXPECT_EQ(read_file(dir.path + "/" + path), bytes) << path;

    r = run_tree(with_rule({"-j", "1", "--report", "r.csv", "t"}), dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, failures + summary(7, 2, 0, 3, 0, 2) + failures_in("r.csv"));
    if (r.in_process) {
        EXPECT_EQ(r.summary.pages, 2);
        EXPECT_EQ(r.summary.kept, 2);
        EXPECT_EQ(r.summary.failed, 3u);
    }
    EXPECT_EQ(read_file(dir.path + "/t/a.djvu"), sized_page({2480, 3508, 300}));
    EXPECT_EQ(read_file(dir.path + "/t/b.djvu"), sized_page({2550, 3300, 300}));
    for (const char *left : {"t/c.djvu", "t/d.djvu", "t/e.djvu", "t/f.djvu", "t/g.djvu"})
        EXPECT_EQ(read_file(dir.path + "/" + left), files.at(left)) << left;
    const auto rows = file_rows(dir.path + "/r.csv");
    EXPECT_EQ(column_of(rows, "result"),
              (std::vector<std::string>{"rewritten", "rewritten", "unchanged", "failed", "failed",
                                        "failed", "unchanged"}));
    EXPECT_EQ(column_of(rows, "reason"),
              (std::vector<std::string>{"", "", "", ambiguous, none, none, ""}));
    EXPECT_EQ(column_of(rows, "new"),
              (std::vector<std::string>{"300", "300", "300", "300 300 600", "600", "72", "72"}));
    const std::string report_text = read_file(dir.path + "/r.csv");
    EXPECT_NE(report_text.find(",\"--fit a4,letter,a5,a3 --resolutions 150,200,300,400,600\","),
              std::string::npos)
        << report_text;

    r = run_tree({"--status", "r.csv"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "done 4\n"
                     "failed 3\n"
                     "  1 " +
                         ambiguous + "\n    t/d.djvu\n  2 " + none +
                         "\n    t/e.djvu\n    t/f.djvu\nrepeat 0\n");

    // The list says what each page would get, or why its file would fail, in its lines and rows.
    r = run_tree(with_rule({"--list", "-j", "1", "--report", "l.csv", "t/d.djvu", "t/g.djvu"}),
                 dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "t/d.djvu: page 1, 2480x3508 pixels, 72 dpi, 34.44x48.72 inches, 300 dpi to fit a4\n"
              "t/d.djvu: page 2, 3496x4961 pixels, 300 dpi, 11.65x16.54 inches (a3), ambiguous: "
              "a5 at 600 or a3 at 300\n"
              "t/d.djvu: page 3, 2576x192 pixels, 600 dpi, 4.29x0.32 inches, " +
                  none +
                  "\n"
                  "t/g.djvu: page 1, 595x842 pixels, 72 dpi, 8.26x11.69 inches (a4), kept at 72 "
                  "dpi, fits a4\n");
    const auto pages = named_records(dir.path + "/l.csv");
    EXPECT_EQ(column_of(pages, "new"), (std::vector<std::string>{"300", "", "", "72"}));
    EXPECT_EQ(column_of(pages, "reason"),
              (std::vector<std::string>{"", "ambiguous: a5 at 600 or a3 at 300", none, ""}));

    // With a wider tolerance the page cropped by 3% measures a4 at 300, but a5 at 400 and a3 at
    // 200 too; of a4 and letter alone, a4.
    r = run_tree(with_rule({"-j", "1", "--tolerance", "3.5", "t/f.djvu"}), dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failure_line("ambiguous: a4 at 300, a5 at 400 or a3 at 200", "t/f.djvu") +
                         summary(1, 0, 0, 1));
    r = run_tree({"-j", "1", "--tolerance", "3.5", "--fit", "a4,letter", "--resolutions",
                  "150,200,300,400,600", "t/f.djvu"},
                 dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines("t/f.djvu", {72}, 300));
}

// A journal of a run with several sizes, a tolerance and resolutions undoes it; its report is
// resumed only with the same sizes, tolerance and resolutions, however written; a report of one
// size at the default, as earlier versions made it, goes on with that rule; --from chooses the
// pages that are set, and only those can fail a file.
TEST(TreeFit, JournalUndoResumeAndFromWithSeveralSizes)
{
    scratch_dir dir;
    const std::string a = sized_page({2480, 3508, 72}),
                      b = sized_bundle({{2550, 3300, 600}, a4_right}),
                      c = sized_page({2576, 192, 600});
    dir.file("t/a.djvu", a);
    dir.file("t/b.djvu", b);
    dir.file("t/c.djvu", c);
    const std::string rule_text = "--fit a4,letter --tolerance 1.5% --resolutions 150,300,600";
    tree_run_result r =
        run_tree({"-j", "1", "--journal", "j.csv", "--report", "r.csv", "--fit", "a4,letter",
                  "--tolerance", "1.5%", "--resolutions", "150,300,600", "t"},
                 dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines("t/a.djvu", {72}, 300) + change_lines("t/b.djvu", {600}, 300));
    EXPECT_EQ(r.err, failure_line("fits no size at 150,300,600", "t/c.djvu") +
                         summary(3, 2, 0, 1, 0, 1) + failures_in("r.csv"));
    const std::string report_text = read_file(dir.path + "/r.csv");
    EXPECT_NE(report_text.find(",\"" + rule_text + "\","), std::string::npos) << report_text;

    // the same rule, however written, goes on: the failed file is taken again
    r = run_tree({"-j", "1", "--resume", "r.csv", "--resolutions=150,300,600", "--fit",
                  "A4,8.5x11in", "--tolerance", "1.5", "t"},
                 dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tessrez-tree: r.csv: adding to the run's journal j.csv\n" +
                         failure_line("fits no size at 150,300,600", "t/c.djvu") +
                         "tessrez-tree: 1 files taken, 0 pages rewritten, 0 kept, 0 without "
                         "pages, 1 failed, 2 done before\n" +
                         failures_in("r.csv"));
    if (r.in_process) {
        EXPECT_EQ(r.summary.done_before, 2u);
        EXPECT_EQ(r.summary.failed, 1u);
    }
    const std::string resumed_text = read_file(dir.path + "/r.csv");
    // another order, size, tolerance or list would mix rows of two rules in one report
    const std::string made =
        "The report was made with " + rule_text + "; --resume goes on with the same --fit, not ";
    const struct {
        std::vector<std::string> args;
        std::string why;
    } refused[] = {
        {{"--fit", "letter,a4", "--tolerance", "1.5", "--resolutions", "150,300,600"},
         made + "--fit letter,a4 --tolerance 1.5% --resolutions 150,300,600"},
        {{"--fit", "a4,letter", "--resolutions", "150,300,600"},
         made + "--fit a4,letter --resolutions 150,300,600"},
        {{"--fit", "a4,letter", "--tolerance", "1.25", "--resolutions", "150,300,600"},
         made + "--fit a4,letter --tolerance 1.25% --resolutions 150,300,600"},
        {{"--fit", "a4,letter", "--tolerance", "1.5", "--resolutions", "150,300"},
         made + "--fit a4,letter --tolerance 1.5% --resolutions 150,300"},
        {{"--fit", "a4,letter", "--tolerance", "1.5"}, made + "--fit a4,letter --tolerance 1.5%"},
        {{"--fit", "a4", "--tolerance", "1.5", "--resolutions", "150,300,600"},
         made + "--fit a4 --tolerance 1.5% --resolutions 150,300,600"},
        {{"300"},
         "The report was made with " + rule_text + "; --resume goes on with the same --fit"},
    };
    for (const auto &c_ : refused) {
        std::vector<std::string> args = {"--resume", "r.csv", "t"};
        args.insert(args.end() - (c_.args[0] == "300" ? 0 : 1), c_.args.begin(), c_.args.end());
        SCOPED_TRACE(c_.why);
        r = run_tree(args, dir.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, failure_line(c_.why, "r.csv"));
    }
    EXPECT_EQ(read_file(dir.path + "/r.csv"), resumed_text);

    const tree_run_result undo = run_tree({"--undo", "j.csv"}, dir.path);
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(undo.out, change_lines("t/b.djvu", {300}, 600) + change_lines("t/a.djvu", {300}, 72));
    EXPECT_EQ(read_file(dir.path + "/t/a.djvu"), a);
    EXPECT_EQ(read_file(dir.path + "/t/b.djvu"), b);
    EXPECT_EQ(read_file(dir.path + "/t/c.djvu"), c);

    // --from 72 sets the page at 72 alone: the strip at 600 is not chosen, and fails nothing.
    r = run_tree(
        {"-j", "1", "--from", "72", "--fit", "a4,letter", "--resolutions", "150,300,600", "t"},
        dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines("t/a.djvu", {72}, 300));
    EXPECT_EQ(read_file(dir.path + "/t/b.djvu"), b);

    // A report of --fit a4, as earlier versions write it, is the rule of a4 at 2% without a list.
    dir.file("t/a.djvu", a);
    r = run_tree({"-q", "--report", "a4.csv", "--fit", "a4", "t/a.djvu"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path + "/a4.csv"),
              report_start(dir.path, "--fit a4") +
                  fit_row("t/a.djvu", "rewritten", 1, 0, "72", "300"));
    r = run_tree({"--resume", "a4.csv", "--fit", "a4", "--tolerance", "2%", "t/a.djvu"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tessrez-tree: 0 files taken, 0 pages rewritten, 0 kept, 0 without pages, 0 "
                     "failed, 1 done before\n");
    for (const char *other : {"--tolerance=1", "--resolutions=300"}) {
        r = run_tree({"--resume", "a4.csv", "--fit", "a4", other, "t/a.djvu"}, dir.path);
        EXPECT_EQ(r.status, 2) << other;
        EXPECT_EQ(r.err.substr(0, r.err.find(';')),
                  "tessrez-tree: a4.csv: The report was made with --fit a4");
    }
}

} // namespace

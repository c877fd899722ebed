// tessrez-tree's parts inside the test process: the command line and its refusals, the CSV field
// and record, the shard rule, the page rule, the paper a page fits, and the finding of files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tree/find/finder.h"
#include "tree/front/command_line.h"
#include "tree/records/csv.h"
#include "tree/rules/paper.h"
#include "tree/rules/settings.h"
#include "tree/system/system.h"
#include "tree/text/messages.h"

namespace
{

// The command line read into fresh settings: its status, and what it wrote on standard error.
struct read_line {
    int status;
    std::string err;
    tree_options settings;
    std::string out;
};

// The settings point into the command line, as a program's do into its argument vector: args
// must outlive them.
read_line read(std::vector<std::string> &args)
{
    static std::string program_name = "tessrez-tree";
    std::vector<char *> argv{program_name.data()};
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    read_line r{0, "", {}, ""};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const command_line_answer answer =
        read_command_line(static_cast<int>(argv.size() - 1), argv.data(), r.settings);
    // what the command line says is the program's to write
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    r.status = answer.status;
    r.err = answer.err;
    r.out = answer.out;
    return r;
}

// Options that cannot go together, and modes that lack what they need: each refused with its
// reason and the usage, status 10, whatever else the line holds. Each row reads a fresh line.
TEST(TreeCommandLine, ConflictsAreRefusedWithTheirReason)
{
    const struct {
        std::vector<std::string> args;
        const char *why;
    } cases[] = {
        {{"--undo", "j.csv", "t"}, "--undo takes its journal alone, with -n or -q at most"},
        {{"--undo", "j.csv", "--journal", "k.csv"},
         "--undo takes its journal alone, with -n or -q at most"},
        {{"--undo", "j.csv", "--report", "r.csv"},
         "--undo takes its journal alone, with -n or -q at most"},
        {{"--undo", "j.csv", "--list"}, "--undo takes its journal alone, with -n or -q at most"},
        {{"--undo", "j.csv", "-P"}, "--undo takes its journal alone, with -n or -q at most"},
        {{"-j", "4", "--undo", "j.csv"}, "--undo takes its journal alone, with -n or -q at most"},
        {{"--undo", "j.csv", "--from", "300"},
         "--undo takes its journal alone, with -n or -q at most"},
        {{"--resume", "r.csv", "--report", "s.csv", "t", "300"},
         "--resume adds to its report; --report would make another"},
        {{"--resume", "r.csv", "--list", "t"},
         "--resume goes on with a run that changes pages, not a list"},
        {{"--list"}, "no PATH given"},
        {{"--list", "t", "300"},
         "--list takes no resolution, and '300' looks like one (a folder of that name is ./300)"},
        {{"--list", "--from", "300", "t"}, "--from chooses pages to change; --list changes none"},
        {{"t"}, "the new resolution is missing: the last operand, 't', is not a whole number"},
        {{"300"}, "no PATH given"},
        {{"t", "x300"},
         "the new resolution is missing: the last operand, 'x300', is not a whole number"},
        {{"t", "300dpi"},
         "the new resolution must be a whole number from 25 to 1200, not '300dpi'"},
        {{"-j", "0", "t", "300"}, "the number of jobs must be from 1 to 1024, not '0'"},
        {{"--shard", "2/2", "t", "300"}, "the shard must be K/N with 0 <= K < N, not '2/2'"},
        {{"--from", "300,,600", "t", "300"},
         "the values of --from must be whole numbers from 0 to 65535, separated by commas, not "
         "'300,,600'"},
        {{"--report"}, "option --report needs a value"},
        {{"--status"}, "--status needs a REPORT"},
        {{"--depth", "1", "t", "300"}, "--depth gives the tables of a list; it goes with --list"},
        {{"--list", "--depth", "-1", "t"},
         "the depth must be a whole number from 0 to 4096, not '-1'"},
        {{"--status", "-n", "r.csv"}, "--status takes reports alone"},
        {{"--status", "--list", "r.csv"}, "--status takes reports alone"},
        {{"--ext", "djvu,,djv", "t", "300"},
         "the suffixes of --ext must be names separated by commas, not 'djvu,,djv'"},
        {{"--ext", "tar.gz", "t", "300"},
         "the suffixes of --ext must be names separated by commas, not 'tar.gz'"},
        {{"-x", "t", "300"}, "unknown option '-x'"},
        {{"--fit", "a7", "t"},
         "--fit takes a paper name (a3, a4, a5, a6, b4, b5, letter, legal, tabloid), a width and "
         "height with a unit (210x297mm, 8.5x11in, 21x29.7cm) or a width with a unit (6in, "
         "150mm), not 'a7'"},
        {{"--fit", "a4", "t", "300"},
         "--fit gives each page its resolution, and '300' looks like one (a folder of that name "
         "is ./300)"},
        {{"--fit", "a4"}, "no PATH given"},
        {{"--undo", "j.csv", "--fit", "a4"},
         "--undo takes its journal alone, with -n or -q at most"},
        {{"--status", "--fit", "a4", "r.csv"}, "--status takes reports alone"},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        std::vector<std::string> args = c.args;
        const read_line r = read(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(std::string("tessrez-tree: ") + c.why + "\nUsage: tessrez-tree", 0),
                  0u)
            << r.err;
    }
}

// What each accepted line sets, and what it leaves at its default.
TEST(TreeCommandLine, AcceptedLinesGiveTheirSettings)
{
    std::vector<std::string> list{"--list", "-n", "t"};
    read_line r = read(list);
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(r.settings.kind, run_kind::list); // a list writes nothing anyway
    EXPECT_EQ(r.settings.operands, std::vector<std::string>{"t"});

    std::vector<std::string> dry{
        "-n", "--from=600,72", "-j4", "-P", "-q", "--shard", "1/3", "a", "--", "-b", "300"};
    r = read(dry);
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(r.settings.kind, run_kind::dry_run);
    EXPECT_EQ(r.settings.new_dpi, 300);
    EXPECT_EQ(r.settings.jobs, 4);
    EXPECT_TRUE(r.settings.keep_times);
    EXPECT_TRUE(r.settings.quiet);
    EXPECT_EQ(r.settings.from, (std::vector<std::int32_t>{600, 72}));
    EXPECT_EQ(r.settings.shard, 1u);
    EXPECT_EQ(r.settings.shards, 3u);
    EXPECT_EQ(r.settings.operands, (std::vector<std::string>{"a", "-b"}));

    std::vector<std::string> undo{"--undo", "j.csv", "-q"};
    r = read(undo);
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(r.settings.kind, run_kind::undo);
    EXPECT_STREQ(r.settings.undo_path, "j.csv");
    EXPECT_TRUE(r.settings.quiet);
    EXPECT_FALSE(r.settings.rehearsal);
    // an undo rehearsed
    std::vector<std::string> undo_rehearsed{"-n", "--undo=j.csv"};
    r = read(undo_rehearsed);
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(r.settings.kind, run_kind::undo);
    EXPECT_TRUE(r.settings.rehearsal);

    // only the list of paths, no PATH operand
    std::vector<std::string> listed{"--files-from", "-", "150"};
    r = read(listed);
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(r.settings.new_dpi, 150);
    EXPECT_TRUE(r.settings.operands.empty());

    // --fit in place of the resolution: every operand is a PATH, whatever its name
    std::vector<std::string> fit{"--fit=Letter", "-n", "--from", "72", "t", "u"};
    r = read(fit);
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(r.settings.kind, run_kind::dry_run);
    EXPECT_TRUE(fits_paper(r.settings));
    EXPECT_EQ(r.settings.fit.text, "Letter");
    EXPECT_EQ(r.settings.fit.width, 2159000);
    EXPECT_EQ(r.settings.operands, (std::vector<std::string>{"t", "u"}));
    std::vector<std::string> fit_list{"--list", "--fit", "6in", "t", "2000"};
    r = read(fit_list);
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(r.settings.kind, run_kind::list);
    EXPECT_EQ(r.settings.fit.height, 0);
    EXPECT_EQ(r.settings.operands, (std::vector<std::string>{"t", "2000"}));
    std::vector<std::string> plain{"t", "300"};
    r = read(plain);
    EXPECT_FALSE(fits_paper(r.settings));

    for (const char *dpi : {"24", "1201", "99999999999999999999"}) {
        SCOPED_TRACE(dpi);
        std::vector<std::string> line{"t", dpi};
        r = read(line);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "The new DPI value must be between 25 and 1200\n");
    }
    for (const char *dpi : {"25", "1200"}) {
        std::vector<std::string> line{"t", dpi};
        r = read(line);
        EXPECT_EQ(r.status, -1) << r.err;
    }
}

// Short options bundle as getopt takes them; -h is --help.
TEST(TreeCommandLine, ShortOptionsBundle)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"-nqP", "-j3", "t", "300"},
                                          std::vector<std::string>{"-qPnj3", "t", "300"},
                                          std::vector<std::string>{"-Pnqj", "3", "t", "300"}}) {
        SCOPED_TRACE(args[0]);
        const read_line r = read(args);
        ASSERT_EQ(r.status, -1) << r.err;
        EXPECT_EQ(r.settings.kind, run_kind::dry_run);
        EXPECT_TRUE(r.settings.quiet);
        EXPECT_TRUE(r.settings.keep_times);
        EXPECT_EQ(r.settings.jobs, 3);
        EXPECT_EQ(r.settings.operands, std::vector<std::string>{"t"});
    }
    std::vector<std::string> unknown{"-nx", "t", "300"};
    const read_line bad = read(unknown);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("tessrez-tree: unknown option '-nx'\n", 0), 0u) << bad.err;
    // after "--" a bundle is an operand
    std::vector<std::string> operand{"--", "-nq", "300"};
    const read_line after = read(operand);
    ASSERT_EQ(after.status, -1) << after.err;
    EXPECT_EQ(after.settings.operands, std::vector<std::string>{"-nq"});
    EXPECT_EQ(after.settings.kind, run_kind::rewrite);
    // -h is --help: the usage on standard output
    std::vector<std::string> help{"-h"};
    const read_line h = read(help);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.rfind("Usage: tessrez-tree", 0), 0u) << h.out;
    EXPECT_EQ(h.err, "");
}

// The CSV reader over text in a file: each record's fields, or the end, or a record that is cut or
// malformed.
std::vector<std::vector<std::string>> records_of(const std::string &text, int *last)
{
    std::FILE *f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    while ((*last = read_csv_record(f, fields)) > 0)
        records.push_back(fields);
    std::fclose(f);
    return records;
}

TEST(TreeCsv, FieldsAreQuotedOnlyWhereTheyMustBeAndReadBackWhole)
{
    const std::string paths[] = {"plain/a.djvu",          "with,comma.djvu", "with \"quote\".djvu",
                                 "line\nend.djvu",        "cr\rend.djvu",    "",
                                 "\xC3\xA9t\xC3\xA9.djvu"};
    std::string text;
    for (const std::string &p : paths)
        text += csv_field(p) + ",x\r\n";
    EXPECT_EQ(csv_field("plain/a.djvu"), "plain/a.djvu");
    EXPECT_EQ(csv_field("with \"quote\".djvu"), "\"with \"\"quote\"\".djvu\"");
    int last = 1;
    const auto records = records_of(text, &last);
    EXPECT_EQ(last, 0);
    ASSERT_EQ(records.size(), std::size(paths));
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i], (std::vector<std::string>{paths[i], "x"}));
}

// Records end in CR LF: a line end of LF alone, a quoted field that the text cuts off, and a quote
// inside a field that is not quoted are each a malformed record, after the whole ones before them.
TEST(TreeCsv, RecordsCutOrMalformedAreToldFromTheEnd)
{
    const struct {
        const char *name;
        std::string text;
        std::size_t whole;
    } cases[] = {
        {"line end without CR", "path,offset\r\na,1\nb,2\r\n", 1},
        {"cut inside a quoted field", "path,offset,old,new\r\n\"a,b", 1},
        {"a header cut inside a quoted field", "\"path", 0},
        {"a quote inside a plain field", "a\"b,1\r\n", 0},
        {"the last record without its line end", "a,1\r\nb,2", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int last = 0;
        EXPECT_EQ(records_of(c.text, &last).size(), c.whole);
        EXPECT_EQ(last, -1);
    }
    int last = 1;
    EXPECT_TRUE(records_of("", &last).empty());
    EXPECT_EQ(last, 0);
}

// Records written at offsets set aside for each: a record cut short, or never written, is followed
// by bytes never written, NUL; it is told apart (2) and the next record read whole after them,
// wherever the cut fell. A report has no holes: a NUL there is a byte like any other.
TEST(TreeCsv, RecordsBetweenHolesAreReadWholeAndTheCutOnesToldApart)
{
    const std::string nul(3, '\0');
    const struct {
        const char *name;
        std::string text;
        std::vector<int> results; // each call's, to the end
    } cases[] = {
        {"cut inside a plain field", "a,1\r\nb," + nul + "c,3\r\n", {1, 2, 1, 0}},
        {"cut inside a quoted field", "a,1\r\n\"b,x" + nul + "c,3\r\n", {1, 2, 1, 0}},
        {"cut after a quote", "\"b\"" + nul + "c,3\r\n", {2, 1, 0}},
        {"cut between CR and LF", "a,1\r" + nul + "c,3\r\n", {2, 1, 0}},
        {"never written at all", nul + "c,3\r\n" + nul, {2, 1, 2, 0}},
        {"a cut record last", "a,1\r\nb" + nul, {1, 2, 0}},
        {"no hole", "a,1\r\nc,3\r\n", {1, 1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE *f = std::tmpfile();
        std::fwrite(c.text.data(), 1, c.text.size(), f);
        std::rewind(f);
        std::vector<int> results;
        std::vector<std::string> fields, last_fields;
        int got = 0;
        do {
            got = read_csv_record_between_holes(f, fields);
            results.push_back(got);
            if (got == 1)
                last_fields = fields;
        } while (got > 0);
        std::fclose(f);
        EXPECT_EQ(results, c.results);
        if (c.text.find("c,3") != std::string::npos) {
            EXPECT_EQ(last_fields, (std::vector<std::string>{"c", "3"}));
        }
    }
    int last = 0;
    const auto records = records_of(std::string("a\0b,1\r\n", 7), &last);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][0], std::string("a\0b", 3));
}

// The shard of a path is the 64-bit FNV-1a of its bytes modulo the number of shards, on every
// machine: the values below are FNV-1a's own.
TEST(TreeSettings, ShardsFollowTheFnv1aOfThePath)
{
    EXPECT_EQ(path_hash(""), 0xcbf29ce484222325u);
    EXPECT_EQ(path_hash("a"), 0xaf63dc4c8601ec8cu);
    EXPECT_EQ(path_hash("foobar"), 0x85944171f73967e8u);
    tree_options s;
    s.shards = 7;
    for (const std::string path : {"a", "foobar", "archive/album 1/photo 001.djvu"}) {
        for (std::uint64_t k = 0; k < 7; ++k) {
            s.shard = k;
            EXPECT_EQ(in_shard(s, path), path_hash(path) % 7 == k) << path;
        }
    }
    s.shards = 1;
    s.shard = 0;
    EXPECT_TRUE(in_shard(s, "anything"));
}

TEST(TreeSettings, APageChangesWhenItDiffersAndItsValueIsListed)
{
    tree_options s;
    s.new_dpi = 300;
    EXPECT_TRUE(page_to_change(s, 600));
    EXPECT_TRUE(page_to_change(s, 0));
    EXPECT_FALSE(page_to_change(s, 300));
    s.from = {600, 72};
    EXPECT_TRUE(page_to_change(s, 600));
    EXPECT_TRUE(page_to_change(s, 72));
    EXPECT_FALSE(page_to_change(s, 150));
    s.from = {300};
    EXPECT_FALSE(page_to_change(s, 300));
    EXPECT_EQ(from_values_text(s), "300");
    s.from = {600, 72};
    EXPECT_EQ(from_values_text(s), "600,72");
    s.from.clear();
    EXPECT_EQ(from_values_text(s), "");
}

// Sizes as --fit reads them, in 1/254000 inch: a millimetre is 10000, an inch 254000.
TEST(TreePaper, SizesAreReadExactlyOrRefused)
{
    const struct {
        const char *text;
        std::int64_t width, height; // 0, 0: refused
    } cases[] = {
        {"a3", 2970000, 4200000},
        {"A4", 2100000, 2970000},
        {"a5", 1480000, 2100000},
        {"a6", 1050000, 1480000},
        {"B4", 2500000, 3530000},
        {"b5", 1760000, 2500000},
        {"Letter", 2159000, 2794000},
        {"legal", 2159000, 3556000},
        {"TABLOID", 2794000, 4318000},
        {"210x297mm", 2100000, 2970000},
        {"8.5x11in", 2159000, 2794000},
        {"21x29.7cm", 2100000, 2970000},
        {"297X210MM", 2970000, 2100000},
        {"6in", 1524000, 0},
        {"150mm", 1500000, 0},
        {"0.001mm", 10, 0},
        // refused: no unit, an unknown name or unit, a side of nothing or of 0, signs,
        // exponents, blanks, a third side, numbers of other scripts
        {"a7", 0, 0},
        {"210x297", 0, 0},
        {"210x297pt", 0, 0},
        {"x297mm", 0, 0},
        {"210xmm", 0, 0},
        {"0x297mm", 0, 0},
        {"0in", 0, 0},
        {"-6in", 0, 0},
        {"+6in", 0, 0},
        {"1e2mm", 0, 0},
        {"6 in", 0, 0},
        {"1x2x3mm", 0, 0},
        {".5in", 0, 0},
        {"5.in", 0, 0},
        {"1.2.3in", 0, 0},
        {"in", 0, 0},
        {"", 0, 0},
        {"inf in", 0, 0},
        {"nanin", 0, 0},
        {"200000in", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        paper_size size;
        const bool read = read_paper_size(c.text, &size);
        EXPECT_EQ(read, c.width != 0);
        if (read) {
            EXPECT_EQ(size.width, c.width);
            EXPECT_EQ(size.height, c.height);
            EXPECT_EQ(size.text, c.text);
        }
    }
}

// Each page's value, worked out by hand from round(max(width / W, height / H)) with W and H in
// inches and turned to the page, halves up; or round(width / W) for a width alone.
TEST(TreePaper, EachPageGetsTheValueAtWhichItFitsThePaper)
{
    const struct {
        const char *size;
        std::int32_t width, height;
        std::int64_t dpi;
    } cases[] = {
        {"letter", 2550, 3300, 300}, // 2550 / 8.5 = 300 = 3300 / 11
        {"letter", 3300, 2550, 300}, // landscape: the paper turned, 3300 / 11 = 300
        {"letter", 2550, 3000, 300}, // a cropped page: its width decides
        {"letter", 2000, 3300, 300}, // and here its height: 3300 / 11
        {"a4", 2480, 3508, 300},     // 2480 / 8.2677 = 299.96, 3508 / 11.6929 = 300.01
        {"a4", 3508, 2480, 300},     // the same page on its side
        {"a4", 1000, 1000, 121},     // square: 1000 / 8.2677 = 120.95 over 1000 / 11.69
        {"A4", 10, 14, 1},           // tiny: 1.21 (out of range for a run)
        {"a3", 65535, 65535, 5605},  // huge and square: 65535 / 11.6929 = 5604.68
        {"6in", 1503, 1, 251},       // a width alone: 250.5, a half, rounds up
        {"6in", 1497, 60000, 250},   // 249.5 up; the height means nothing
        {"254mm", 2505, 10, 251},    // 10 inches: 250.5 up
        {"25.4cm", 2495, 10, 250},   // 249.5 up
        {"8.5x11in", 2550, 3300, 300},
        {"210x297mm", 2480, 3508, 300},
        {"297x210mm", 2480, 3508, 300}, // a size given landscape is turned to the page too
        {"b5", 2079, 2953, 300},        // 2079 / 6.9291 = 300.04, 2953 / 9.8425 = 300.03
        {"legal", 2550, 4200, 300},     // 4200 / 14 = 300
        {"tabloid", 5100, 3300, 300},   // 5100 / 17 = 300, 3300 / 11 = 300
        {"a5", 1748, 2480, 300},        // 1748 / 5.8268 = 299.99, 2480 / 8.2677 = 299.96
        {"a6", 1240, 1748, 300},        // 1240 / 4.1339 = 299.96, 1748 / 5.8268 = 299.99
        {"b4", 2953, 4169, 300},        // 2953 / 9.8425 = 300.03, 4169 / 13.8976 = 299.98
        {"letter", 0, 3300, 300},       // a page of no width: its height alone
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        paper_size size;
        ASSERT_TRUE(read_paper_size(c.size, &size));
        EXPECT_EQ(fitting_dpi(size, c.width, c.height), c.dpi);
    }
}

// The paper a page measures at its resolution: both sides within 2% of the paper's, either way.
TEST(TreePaper, APageMeasuresAPaperWithinTwoPercent)
{
    const struct {
        std::int32_t width, height, dpi;
        const char *paper;
    } cases[] = {
        {2480, 3508, 300, "a4"},
        {3508, 2480, 300, "a4"},
        {2480, 3508, 72, ""},
        {595, 842, 72, "a4"},
        {2550, 3300, 300, "letter"},
        {3300, 2550, 300, "letter"},
        // a4's width at 300 dpi is 2480.3 pixels, its height 3507.9; 2% is 49.6 and 70.2 of them
        {2529, 3508, 300, "a4"},
        {2431, 3508, 300, "a4"},
        {2530, 3508, 300, ""},
        {2430, 3508, 300, ""},
        {2480, 3578, 300, "a4"},
        {2480, 3579, 300, ""},
        {2550, 4200, 300, "legal"},
        {5100, 3300, 300, "tabloid"},
        {3508, 4961, 300, "a3"},
        {1748, 2480, 300, "a5"},
        {1240, 1748, 300, "a6"},
        {2953, 4169, 300, "b4"},
        {2079, 2953, 300, "b5"},
        {2480, 3508, 0, ""},
        {0, 0, 300, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                     std::to_string(c.dpi));
        EXPECT_STREQ(paper_measured(c.width, c.height, c.dpi), c.paper);
    }
}

// The progress line on a terminal: while the walk goes on it counts the files found so far and
// gives no time left; once the walk is over it gives the time left, and a line shorter than the
// one before is padded with blanks over the rest of it; at the end it is cleared.
TEST(TreeProgress, AShorterLineCoversTheOneBeforeAndTheTimeLeftWaitsForTheWalk)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    std::fflush(stderr);
    const int saved = dup(2);
    ASSERT_EQ(dup2(terminal, 2), 2);
    enable_progress();
    draw_progress({1, 3, 0, 0, false}, true); // the walk goes on
    draw_progress({2, 3, 4, 1, true}, true);  // the walk is over: the time left
    draw_progress({3, 3, 6, 1, true}, true);  // all done: shorter
    clear_progress();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(terminal);
    std::string shown;
    char buffer[4096];
    // until the clearing's last carriage return; the timeout is a hang guard only
    pollfd ready{master, POLLIN, 0};
    while (std::count(shown.begin(), shown.end(), '\r') < 5 && poll(&ready, 1, 30000) > 0) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0)
            break;
        shown.append(buffer, static_cast<std::size_t>(got));
    }
    close(master);
    // "\rLINE1\rLINE2\rLINE3\r<blanks>\r"
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= shown.size();) {
        const std::size_t end = std::min(shown.find('\r', at), shown.size());
        parts.push_back(shown.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(parts.size(), 6u) << shown;
    EXPECT_EQ(parts[0], "");
    EXPECT_EQ(parts[1].rfind("1 of 3 files found so far, 0 pages, 0 failed, ", 0), 0u) << parts[1];
    EXPECT_EQ(parts[1].find("left"), std::string::npos) << parts[1];
    EXPECT_EQ(parts[2].rfind("2 of 3 files, 4 pages, 1 failed, ", 0), 0u) << parts[2];
    EXPECT_NE(parts[2].find(" files/s, about "), std::string::npos) << parts[2];
    EXPECT_EQ(parts[2].substr(parts[2].size() - 7), " s left") << parts[2];
    // the shorter line, then blanks to the end of the longest shown
    const std::string last = parts[3];
    const std::size_t text_end = last.find_last_not_of(' ') + 1;
    EXPECT_EQ(last.rfind("3 of 3 files, 6 pages, 1 failed, ", 0), 0u) << last;
    EXPECT_EQ(last.find("left"), std::string::npos) << last;
    EXPECT_GE(last.size(), std::max(parts[1].size(), parts[2].size())) << shown;
    EXPECT_LT(text_end, parts[1].size()) << shown;
    EXPECT_EQ(parts[4], std::string(last.size(), ' '));
    EXPECT_EQ(parts[5], "");
}

// The runner's opens: a document found in a walk or below the run's folder is never reached
// through a link, no open waits on a FIFO, and what was opened is told by its identity; a report
// is made when missing and never emptied by its open. An
// operand, as tessrez takes it, follows its link. The alarm is a hang guard only.
TEST(TreeOpener, NoLinkBelowAWalkNoWaitOnAFifoAndTheFileItOpened)
{
    char made[] = "/tmp/tessrez-opener-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string dir = made;
    const std::string a = dir + "/a.djvu", fifo = dir + "/f.djvu";
    std::FILE *f = std::fopen(a.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("AT&T", f);
    std::fclose(f);
    ASSERT_EQ(mkdir((dir + "/s").c_str(), 0755), 0);
    f = std::fopen((dir + "/s/b.djvu").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(symlink("a.djvu", (dir + "/l.djvu").c_str()), 0);
    ASSERT_EQ(symlink("s", (dir + "/ls").c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct stat a_stat {
    };
    ASSERT_EQ(stat(a.c_str(), &a_stat), 0);
    // the file it opened, as the opener tells it and as the system tells it of the descriptor
    const auto is_a = [&a_stat](int fd, const file_facts &told) {
        file_facts facts;
        return fd >= 0 && describe_descriptor(fd, &facts) && facts.regular && told.regular &&
               facts.identity.device == static_cast<std::uint64_t>(a_stat.st_dev) &&
               facts.identity.inode == static_cast<std::uint64_t>(a_stat.st_ino) &&
               same_file(told.identity, facts.identity);
    };
    alarm(60);

    directory *d = open_directory(dir.c_str());
    ASSERT_NE(d, nullptr);
    for (const open_purpose purpose : {open_purpose::read, open_purpose::update}) {
        SCOPED_TRACE(purpose == open_purpose::update ? "for update" : "read-only");
        file_facts facts;
        const int fd = open_file_for_run(d, "a.djvu", purpose, &facts);
        EXPECT_TRUE(is_a(fd, facts));
        close(fd);
        errno = 0;
        EXPECT_EQ(open_file_for_run(d, "l.djvu", purpose), -1);
        EXPECT_EQ(errno, ELOOP);
        // a FIFO in a file's place is opened at once, and told for what it is
        const int fifo_fd = open_file_for_run(d, "f.djvu", purpose, &facts);
        ASSERT_GE(fifo_fd, 0);
        EXPECT_TRUE(facts.fifo);
        EXPECT_FALSE(facts.regular);
        close(fifo_fd);
    }
    EXPECT_EQ(open_subdirectory(d, "ls"), nullptr);
    close_directory(d);

    // below the run's folder, a part at a time
    file_facts facts;
    int fd = open_beneath(dir, "s/b.djvu", open_purpose::read);
    EXPECT_GE(fd, 0);
    close(fd);
    fd = open_beneath(dir, "./a.djvu", open_purpose::update, &facts);
    EXPECT_TRUE(is_a(fd, facts));
    close(fd);
    for (const char *through_a_link : {"l.djvu", "ls/b.djvu"}) {
        SCOPED_TRACE(through_a_link);
        errno = 0;
        EXPECT_EQ(open_beneath(dir, through_a_link, open_purpose::read), -1);
        EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
    }

    // an operand follows its link, as tessrez opens its file
    fd = open_file_for_run(nullptr, (dir + "/l.djvu").c_str(), open_purpose::read, &facts);
    EXPECT_TRUE(is_a(fd, facts));
    close(fd);

    // a FIFO as a file to read is opened at once, and a report on a FIFO without a reader is
    // refused at once
    std::FILE *read = open_stream(fifo.c_str(), open_purpose::read, &facts);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(kind_of_stream(read), stream_kind::pipe);
    EXPECT_TRUE(facts.fifo);
    std::fclose(read);
    errno = 0;
    EXPECT_EQ(open_stream(fifo.c_str(), open_purpose::add), nullptr);
    EXPECT_EQ(errno, ENXIO);
    // a report or a journal: made when missing, never emptied by the open
    const std::string report_path = dir + "/report_path.csv";
    std::FILE *report = open_stream(report_path.c_str(), open_purpose::add, &facts);
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(facts.regular);
    std::fputs("kept", report);
    std::fclose(report);
    report = open_stream(report_path.c_str(), open_purpose::add);
    ASSERT_NE(report, nullptr);
    std::fclose(report);
    std::FILE *again = std::fopen(report_path.c_str(), "rb");
    ASSERT_NE(again, nullptr);
    char text[8] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, again), 4u);
    std::fclose(again);
    std::remove(report_path.c_str());
    alarm(0);

    for (const char *name : {"/a.djvu", "/s/b.djvu", "/l.djvu", "/ls", "/f.djvu"})
        std::remove((dir + name).c_str());
    rmdir((dir + "/s").c_str());
    rmdir(dir.c_str());
}

// Each finder is a walk of its own: two in one process, one walked alone and one shared by
// jobs, find the same files, neither takes the other's directories for ones met again, and each
// tells its own --exclude patterns that left out nothing.
TEST(TreeFinder, EachFinderWalksOnItsOwn)
{
    char made[] = "/tmp/tessrez-finder-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string dir = made;
    const std::vector<std::string> folders{"/s", "/s/t", "/e"};
    const std::vector<std::string> files{"/a.djvu", "/s/b.djvu", "/s/t/c.djvu", "/s/x.txt",
                                         "/e/d.djvu"};
    for (const std::string &folder : folders)
        ASSERT_EQ(mkdir((dir + folder).c_str(), 0755), 0);
    for (const std::string &name : files) {
        std::FILE *f = std::fopen((dir + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    tree_options settings;
    settings.kind = run_kind::list;
    settings.operands = {dir};
    settings.excludes = {"e/", "nothing*"};

    for (const long jobs : {1L, 3L}) {
        SCOPED_TRACE(jobs);
        settings.jobs = jobs;
        finder walk;
        walk.start(settings);
        std::vector<std::string> found;
        finder::hand hand;
        found_file file;
        while (walk.next_file(file, true, &hand)) {
            EXPECT_FALSE(file.repeat) << file.path;
            EXPECT_EQ(file.failure, "") << file.path;
            found.push_back(file.path);
        }
        walk.stop_handing_on();
        walk.finish();
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<std::string>{dir + "/a.djvu", dir + "/s/b.djvu",
                                                   dir + "/s/t/c.djvu"}));
        EXPECT_EQ(walk.files_found(), 3u);
        EXPECT_TRUE(walk.is_over());
        EXPECT_FALSE(walk.was_abandoned());
        EXPECT_EQ(walk.entries_gone(), 0u);
        EXPECT_EQ(walk.excludes_that_matched_nothing(), std::vector<std::string>{"nothing*"});
    }

    for (auto name = files.rbegin(); name != files.rend(); ++name)
        std::remove((dir + *name).c_str());
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        rmdir((dir + *folder).c_str());
    rmdir(dir.c_str());
}

} // namespace

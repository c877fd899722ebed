// tessrez-tree's command line inside the test process: its refusals, what each accepted line
// sets, the text of --help, and short options in bundles.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tree/front/command_line.h"
#include "tree/rules/settings.h"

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
TEST(CommandLine, ConflictsAreRefusedWithTheirReason)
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
TEST(CommandLine, AcceptedLinesGiveTheirSettings)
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

// --help is the usage on standard output and nothing on standard error, status 0.
TEST(CommandLine, HelpIsTheUsage)
{
    std::vector<std::string> args{"--help"};
    const read_line help = read(args);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out,
              "Usage: tessrez-tree [OPTION]... PATH... <n>\n"
              "  or:  tessrez-tree --fit SIZE [OPTION]... PATH...\n"
              "  or:  tessrez-tree --list [OPTION]... PATH...\n"
              "  or:  tessrez-tree --undo JOURNAL [-n] [-q]\n"
              "  or:  tessrez-tree --status REPORT...\n"
              "Change the DPI value to <n> in every DjVu file (.djvu, .djv, any letter case)\n"
              "under each PATH, as tessrez does it to one file; each file is checked whole\n"
              "before its first write, and pages that already hold <n> are left as they are.\n"
              "\n"
              "  --list            show every page's size and resolution; write nothing\n"
              "  -n, --dry-run     show what would be done; write nothing\n"
              "  --fit SIZE        give each page the resolution at which it fits SIZE: a4,\n"
              "                    letter, ... or 210x297mm, 8.5x11in, 6in (in place of <n>)\n"
              "  --from LIST       change only pages whose resolution is in LIST (300,600)\n"
              "  -P, --keep-times  give each rewritten file its modification time back\n"
              "  -q, --quiet       leave out the change lines\n"
              "  -j, --jobs JOBS   files done side by side (default: one per processor)\n"
              "  --report FILE     write a CSV row for each file (each page with --list)\n"
              "  --force           replace an earlier report of that name\n"
              "  --resume REPORT   leave out the files REPORT has done; add the rows to it\n"
              "  --journal FILE    record each field's old value before it is written\n"
              "  --files-from FILE take the paths listed in FILE (- for standard input)\n"
              "  -0, --null        the paths listed end in NUL bytes, not line ends\n"
              "  --exclude PATTERN leave out files and directories below a PATH that match\n"
              "  --ext LIST        take the files whose names end in these (default: djvu,djv)\n"
              "  --shard K/N       take only the files of shard K of N (0 <= K < N)\n"
              "  --status          say what the REPORTs hold: files done, failed, repeated\n"
              "  --depth N         with --list, a table of resolutions per folder N below a PATH\n"
              "  -h, --help        show this text\n"
              "  --version         show the version\n"
              "\n"
              "Exit status: 0 every file done; 1 files failed, each with its line and row\n"
              "(for --undo: fields left as they are); 2 the command line, or a file it names,\n"
              "refused before any document was opened; 3 ended early: standard output, the\n"
              "report or the journal refused a write, or memory ran out; 128+n stopped by\n"
              "signal n; 255 <n> outside 25 to 1200.\n");
    EXPECT_EQ(help.err, "");
}

// Short options bundle as getopt takes them; -h is --help.
TEST(CommandLine, ShortOptionsBundle)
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

} // namespace

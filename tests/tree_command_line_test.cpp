// tessrez-tree's command line inside the test process: every refusal with its status and its
// reason, what each accepted line sets, the bounds of every value, short options in bundles, and
// the text of --help.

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
    // -1 when the line is accepted and a run should follow; otherwise the status to end with: 0
    // for --help, 2 for a refused line, 255 for a resolution outside 25 to 1200.
    int status;
    // The text the parser handed back for standard error, not text caught from the stream: read()
    // expects the stream itself to stay empty.
    std::string err;
    // Can hold pointers into the strings of args, as undo_path does, so it may be looked at only
    // while the vector given to read() is alive and unchanged.
    tree_options settings;
    // The text handed back for standard output: the usage after --help or -h, and empty for every
    // row of the refusals.
    std::string out;
};

// The settings point into the command line, as a program's do into its argument vector: args
// must outlive them.
read_line read(std::vector<std::string> &args)
{
    // Static, so that argv[0] still points at live characters after read() returns, as the strings
    // of args do; a local string would leave a dangling pointer in any setting that kept it.
    static std::string program_name = "tessrez-tree";
    // This array of pointers ends with the call, while the characters it points at live on in
    // args. A setting may therefore keep a char pointer taken from argv, but not the address of
    // one of its slots.
    std::vector<char *> argv{program_name.data()};
    for (std::string &a : args)
        argv.push_back(a.data());
    // A program's argument vector ends in a null pointer that argc does not count, hence the size
    // less one below: for {"t", "300"} the vector holds four pointers and argc is 3.
    argv.push_back(nullptr);
    // Settings start from their defaults on each call, so nothing an earlier line set can make a
    // later check pass.
    read_line r{0, "", {}, ""};
    // googletest allows one capturer for each stream at a time, so both must be closed by their
    // GetCaptured calls before read() is called again. Nothing between here and there may return
    // early.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const command_line_answer answer =
        read_command_line(static_cast<int>(argv.size() - 1), argv.data(), r.settings);
    // what the command line says is the program's to write
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // EXPECT and not ASSERT, here and above: a fatal assertion returns without a value, which a
    // function that returns read_line cannot do.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Only the status and the two texts are copied from the answer; the settings were filled in
    // place through the reference passed to the parser.
    r.status = answer.status;
    r.err = answer.err;
    r.out = answer.out;
    return r;
}

// The usage, as --help gives it and as every refusal of status 2 ends.
std::string usage()
{
    // A named vector, because read() takes a reference it can change. It may end with this
    // function, since what is returned is a string of its own and not a setting that points into
    // it.
    std::vector<std::string> help{"--help"};
    return read(help).out;
}

namespace
{

// The whole of what a refusal with status 255 says: no program name before it and no usage after
// it. It must stay defined above the table of refusals, whose rows copy it while the file's
// globals are initialised in order of definition.
const std::string range_text = "The new DPI value must be between 25 and 1200\n";
// One row of the table below. A new refusal needs only a new row, as the test builds the expected
// text from the status and the reason.
struct refusal {
    // The arguments after the program's name, which read() puts in front itself.
    std::vector<std::string> args;
    // 2 or 255. The choice also decides how why is compared, so a row with the wrong status fails
    // on its text as well.
    int status;
    std::string why; // for status 2 the reason before the usage; else the whole text
};

// A refusal: the line, its status, and its reason.
const refusal refusals[] = {
    // modes that take what they need alone, or lack it
    {{"--undo", "j.csv", "t"}, 2, "--undo takes its journal alone, with -n or -q at most"},
    {{"--undo", "j.csv", "--journal", "k.csv"},
     2,
     "--undo takes its journal alone, with -n or -q at most"},
    {{"--undo", "j.csv", "--report", "r.csv"},
     2,
     "--undo takes its journal alone, with -n or -q at most"},
    {{"--undo", "j.csv", "--list"}, 2, "--undo takes its journal alone, with -n or -q at most"},
    {{"--undo", "j.csv", "-P"}, 2, "--undo takes its journal alone, with -n or -q at most"},
    {{"-j", "4", "--undo", "j.csv"}, 2, "--undo takes its journal alone, with -n or -q at most"},
    {{"--undo", "j.csv", "--from", "300"},
     2,
     "--undo takes its journal alone, with -n or -q at most"},
    {{"--undo", "j.csv", "--fit", "a4"},
     2,
     "--undo takes its journal alone, with -n or -q at most"},
    {{"--resume", "r.csv", "--report", "s.csv", "t", "300"},
     2,
     "--resume adds to its report; --report would make another"},
    {{"--resume", "r.csv", "--list", "t"},
     2,
     "--resume goes on with a run that changes pages, not a list"},
    {{"--status"}, 2, "--status needs a REPORT"},
    {{"--status", "-n", "r.csv"}, 2, "--status takes reports alone"},
    {{"--status", "--list", "r.csv"}, 2, "--status takes reports alone"},
    {{"--status", "--fit", "a4", "r.csv"}, 2, "--status takes reports alone"},
    {{"--status", "--undo", "j.csv", "r.csv"}, 2, "--status takes reports alone"},
    {{"--depth", "1", "t", "300"}, 2, "--depth gives the tables of a list; it goes with --list"},
    {{"--list", "--from", "300", "t"}, 2, "--from chooses pages to change; --list changes none"},
    {{"--list"}, 2, "no PATH given"},
    {{"--list", "t", "300"},
     2,
     "--list takes no resolution, and '300' looks like one (a folder of that name is ./300)"},
    {{"--fit", "a4"}, 2, "no PATH given"},
    {{"--fit", "a4", "t", "300"},
     2,
     "--fit gives each page its resolution, and '300' looks like one (a folder of that name "
     "is ./300)"},
    // the resolution and the PATHs
    {{}, 2, "the new resolution is missing"},
    {{"page.djvu"},
     2,
     "the new resolution is missing: the last operand, 'page.djvu', is not a whole number"},
    {{"t"}, 2, "the new resolution is missing: the last operand, 't', is not a whole number"},
    {{"t", "x300"},
     2,
     "the new resolution is missing: the last operand, 'x300', is not a whole number"},
    {{"t", "abc"},
     2,
     "the new resolution is missing: the last operand, 'abc', is not a whole number"},
    {{"t", "+600"},
     2,
     "the new resolution is missing: the last operand, '+600', is not a whole number"},
    {{"t", ""}, 2, "the new resolution is missing: the last operand, '', is not a whole number"},
    {{"t", "300dpi"}, 2, "the new resolution must be a whole number from 25 to 1200, not '300dpi'"},
    {{"t", "60O"}, 2, "the new resolution must be a whole number from 25 to 1200, not '60O'"},
    {{"t", "6e2"}, 2, "the new resolution must be a whole number from 25 to 1200, not '6e2'"},
    {{"300"}, 2, "no PATH given"},
    {{"-j", "2", "300"}, 2, "no PATH given"},
    {{"t", "24"}, 255, range_text},
    {{"t", "1201"}, 255, range_text},
    {{"t", "99999999999999999999"}, 255, range_text},
    // a file that does not exist is never looked at
    {{"none.djvu", "20"}, 255, range_text},
    // the values of options
    {{"-x", "t", "300"}, 2, "unknown option '-x'"},
    {{"--report"}, 2, "option --report needs a value"},
    {{"-j", "0", "t", "300"}, 2, "the number of jobs must be from 1 to 1024, not '0'"},
    {{"-j0", "t", "300"}, 2, "the number of jobs must be from 1 to 1024, not '0'"},
    {{"-j", "two", "t", "300"}, 2, "the number of jobs must be from 1 to 1024, not 'two'"},
    {{"-j", "4x", "t", "300"}, 2, "the number of jobs must be from 1 to 1024, not '4x'"},
    {{"-j", "1025", "t", "300"}, 2, "the number of jobs must be from 1 to 1024, not '1025'"},
    {{"--shard", "2/2", "t", "300"}, 2, "the shard must be K/N with 0 <= K < N, not '2/2'"},
    {{"--from", "300,,600", "t", "300"},
     2,
     "the values of --from must be whole numbers from 0 to 65535, separated by commas, not "
     "'300,,600'"},
    {{"--from=72,,96", "t", "300"},
     2,
     "the values of --from must be whole numbers from 0 to 65535, separated by commas, not "
     "'72,,96'"},
    {{"--from", "600x", "t", "300"},
     2,
     "the values of --from must be whole numbers from 0 to 65535, separated by commas, not "
     "'600x'"},
    {{"--from", "65536", "t", "300"},
     2,
     "the values of --from must be whole numbers from 0 to 65535, separated by commas, not "
     "'65536'"},
    {{"--from", "300,99999999999999999999", "t", "300"},
     2,
     "the values of --from must be whole numbers from 0 to 65535, separated by commas, not "
     "'300,99999999999999999999'"},
    {{"--list", "--depth", "-1", "t"},
     2,
     "the depth must be a whole number from 0 to 4096, not '-1'"},
    {{"--list", "--depth", "4097", "t"},
     2,
     "the depth must be a whole number from 0 to 4096, not '4097'"},
    // more digits than a long holds: refused as out of range, not read as no depth at all
    {{"--list", "--depth", "99999999999999999999", "t"},
     2,
     "the depth must be a whole number from 0 to 4096, not '99999999999999999999'"},
    {{"--depth", "99999999999999999999", "t", "300"},
     2,
     "the depth must be a whole number from 0 to 4096, not '99999999999999999999'"},
    {{"--ext", "djvu,,djv", "t", "300"},
     2,
     "the suffixes of --ext must be names separated by commas, not 'djvu,,djv'"},
    {{"--ext", "tar.gz", "t", "300"},
     2,
     "the suffixes of --ext must be names separated by commas, not 'tar.gz'"},
    {{"--fit", "a8", "t"},
     2,
     "--fit takes paper names (a0 to a7, b3 to b6, letter, legal, tabloid), widths and "
     "heights with a unit (210x297mm, 8.5x11in, 21x29.7cm) or widths with a unit (6in, "
     "150mm), separated by commas, not 'a8'"},
    {{"--fit", "a4,", "t"},
     2,
     "--fit takes paper names (a0 to a7, b3 to b6, letter, legal, tabloid), widths and "
     "heights with a unit (210x297mm, 8.5x11in, 21x29.7cm) or widths with a unit (6in, "
     "150mm), separated by commas, not 'a4,'"},
    // --tolerance and --resolutions: with --fit, and read whole
    {{"--tolerance", "1", "t", "300"}, 2, "--tolerance goes with --fit"},
    {{"--resolutions", "300", "--tolerance", "1", "t", "300"}, 2, "--resolutions goes with --fit"},
    {{"--list", "--tolerance=1", "t"}, 2, "--tolerance goes with --fit"},
    {{"--tolerance", "2", "--undo", "j.csv"},
     2,
     "--undo takes its journal alone, with -n or -q at most"},
    {{"--fit", "a4", "--tolerance", "50.001", "t"},
     2,
     "the tolerance must be a percentage from 0 to 50 (2%, 1.5), not '50.001'"},
    {{"--fit", "a4", "--tolerance", "-1", "t"},
     2,
     "the tolerance must be a percentage from 0 to 50 (2%, 1.5), not '-1'"},
    {{"--fit", "a4", "--tolerance", "two", "t"},
     2,
     "the tolerance must be a percentage from 0 to 50 (2%, 1.5), not 'two'"},
    {{"--tolerance", "1.2345", "t", "300"},
     2,
     "the tolerance must be a percentage from 0 to 50 (2%, 1.5), not '1.2345'"},
    {{"--fit", "a4", "--resolutions", "150,,300", "t"},
     2,
     "the values of --resolutions must be whole numbers from 25 to 1200, separated by commas, "
     "not '150,,300'"},
    {{"--fit", "a4", "--resolutions", "24,300", "t"},
     2,
     "the values of --resolutions must be whole numbers from 25 to 1200, separated by commas, "
     "not '24,300'"},
    {{"--fit", "a4", "--resolutions", "", "t"},
     2,
     "the values of --resolutions must be whole numbers from 25 to 1200, separated by commas, "
     "not ''"},
    {{"--fit", "a4,6in", "t"},
     2,
     "a width alone has no shape to choose a size by: give it as the one size of --fit, or "
     "with --resolutions"},
    {{"--fit", "6in,8in", "t"},
     2,
     "a width alone has no shape to choose a size by: give it as the one size of --fit, or "
     "with --resolutions"},
};

} // namespace

// Every refusal of the command line: options that cannot go together, modes that lack what they
// need, and values out of their form or range, each refused with its status and, for status 2,
// its reason and the usage, whatever else the line holds; a resolution outside 25 to 1200 with
// status 255 and tessrez's text. Each row reads its line into settings of its own.
TEST(CommandLine, EveryRefusalGivesItsStatusAndReason)
{
    // Taken from the parser before the rows are read, so the rows follow a change of the usage
    // without being edited; the wording itself is held by HelpIsTheUsage.
    const std::string usage_text = usage();
    // Fatal, because every row of status 2 is compared with this text: were it empty, a refusal
    // that had lost its usage would still match.
    ASSERT_EQ(usage_text.rfind("Usage: tessrez-tree", 0), 0u) << usage_text;
    for (const auto &c : refusals) {
        // Each argument is quoted, so that an empty one shows in a failure's trace: {"t", ""} is
        // named as 't' ''.
        std::string line;
        for (const std::string &a : c.args)
            line += "'" + a + "' ";
        SCOPED_TRACE(line);
        // A copy, because the rows are const and read() hands the parser pointers to characters
        // that can be written.
        std::vector<std::string> args = c.args;
        const read_line r = read(args);
        // These checks do not stop the loop, so one run names every row that fails, each under its
        // own trace.
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        // The whole text is compared, so a second reason or a missing usage fails. {"--status"}
        // must give "tessrez-tree: --status needs a REPORT", a line end and the usage; {"t", "24"}
        // must give range_text and nothing more.
        EXPECT_EQ(r.err, c.status == 2 ? "tessrez-tree: " + c.why + "\n" + usage_text : c.why);
    }
}

// What each accepted line sets, and what it leaves at its default.
TEST(CommandLine, AcceptedLinesGiveTheirSettings)
{
    // Each line in this test has a vector with a name, which stays alive while the settings that
    // point into it are checked.
    std::vector<std::string> list{"--list", "-n", "t"};
    read_line r = read(list);
    // Fatal, since the settings of a refused line say nothing; the message then shows the reason
    // for the refusal.
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(r.settings.kind, run_kind::list); // a list writes nothing anyway
    EXPECT_EQ(r.settings.operands, std::vector<std::string>{"t"});

    std::vector<std::string> dry{
        "-n", "--from=600,72", "-j4", "-P", "-q", "--shard", "1/3", "a", "--", "-b", "300"};
    // The assignment replaces the settings whole, so nothing of the list above remains. In this
    // line "--" ends the options, which makes "-b" a PATH, and the last operand, 300, is taken off
    // as the resolution: "a" and "-b" are left.
    r = read(dry);
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(r.settings.kind, run_kind::dry_run);
    EXPECT_EQ(r.settings.new_dpi, 300);
    EXPECT_EQ(r.settings.jobs, 4);
    EXPECT_TRUE(r.settings.keep_times);
    EXPECT_TRUE(r.settings.quiet);
    // The values keep the order in which they were typed and are not sorted: 600 stays before 72.
    EXPECT_EQ(r.settings.from, (std::vector<std::int32_t>{600, 72}));
    EXPECT_EQ(r.settings.shard, 1u);
    EXPECT_EQ(r.settings.shards, 3u);
    EXPECT_EQ(r.settings.operands, (std::vector<std::string>{"a", "-b"}));

    std::vector<std::string> undo{"--undo", "j.csv", "-q"};
    r = read(undo);
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(r.settings.kind, run_kind::undo);
    // The path is a C string inside the vector undo, so it is compared by its characters and read
    // while that vector lives.
    EXPECT_STREQ(r.settings.undo_path, "j.csv");
    EXPECT_TRUE(r.settings.quiet);
    EXPECT_FALSE(r.settings.rehearsal);
    // an undo rehearsed
    std::vector<std::string> undo_rehearsed{"-n", "--undo=j.csv"};
    // With --undo, -n does not turn the kind into dry_run, as it does for a run that changes
    // pages: the kind stays undo and rehearsal carries the -n. The order of the two options does
    // not matter.
    r = read(undo_rehearsed);
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(r.settings.kind, run_kind::undo);
    EXPECT_TRUE(r.settings.rehearsal);

    // only the list of paths, no PATH operand
    std::vector<std::string> listed{"--files-from", "-", "150"};
    // The dash is the value of --files-from, so 150 is the one operand and is taken as the
    // resolution. The same operand without --files-from is refused with "no PATH given", as the
    // row {"300"} shows.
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
    // The name is matched in any letter case but kept as it was typed.
    EXPECT_EQ(r.settings.fit.sizes[0].text, "Letter");
    // Lengths are whole numbers of ten-thousandths of a millimetre, 254000 to the inch: letter is
    // 8.5 inches wide, and 8.5 x 254000 = 2159000.
    EXPECT_EQ(r.settings.fit.sizes[0].width, 2159000);
    EXPECT_EQ(r.settings.operands, (std::vector<std::string>{"t", "u"}));
    // With --fit no operand is taken as the resolution. 2000, above the highest resolution of
    // 1200, is kept as a PATH, where the 300 in the refusals is turned away because it looks like
    // a resolution.
    std::vector<std::string> fit_list{"--list", "--fit", "6in", "t", "2000"};
    r = read(fit_list);
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(r.settings.kind, run_kind::list);
    // A height of 0 marks a size given as a width alone. Code that divides by the height or
    // compares shapes must look for it first.
    EXPECT_EQ(r.settings.fit.sizes[0].height, 0);
    EXPECT_EQ(r.settings.operands, (std::vector<std::string>{"t", "2000"}));
    std::vector<std::string> plain{"t", "300"};
    r = read(plain);
    EXPECT_FALSE(fits_paper(r.settings));
    // The default of 2%, held in thousandths of a percent: 2 x 1000 = 2000. The default stands
    // even when the line has no --fit.
    EXPECT_EQ(r.settings.fit.tolerance, 2000);
    EXPECT_TRUE(r.settings.fit.resolutions.empty());
    // several sizes, a tolerance and resolutions
    std::vector<std::string> rule{"--fit",         "a4,Letter,6in", "--tolerance=1.5%",
                                  "--resolutions", "150,0300",      "t"};
    // The width alone, 6in, may stand among other sizes here because --resolutions is given;
    // without it, "a4,6in" is refused.
    r = read(rule);
    ASSERT_EQ(r.status, -1) << r.err;
    ASSERT_EQ(r.settings.fit.sizes.size(), 3u);
    EXPECT_EQ(r.settings.fit.sizes[1].text, "Letter");
    // 1.5% in thousandths of a percent is 1500. Three decimals are the finest step the unit can
    // hold, which is why the refusals turn away 1.2345.
    EXPECT_EQ(r.settings.fit.tolerance, 1500);
    // A leading zero does not make a value octal: 0300 is read as 300, while resolutions_text
    // below keeps the list as typed.
    EXPECT_EQ(r.settings.fit.resolutions, (std::vector<std::int32_t>{150, 300}));
    EXPECT_EQ(r.settings.fit.resolutions_text, "150,0300");
    EXPECT_EQ(r.settings.operands, (std::vector<std::string>{"t"}));
    // Both ends of the range, the percent sign left out or given, and 0.001, the smallest
    // tolerance above 0; 50.001 among the refusals is one step past the top.
    for (const char *tolerance : {"0", "50", "50%", "0.001"}) {
        std::vector<std::string> line{"--fit",   "a4,6in", "--resolutions", "300", "--tolerance",
                                      tolerance, "t"};
        r = read(line);
        EXPECT_EQ(r.status, -1) << tolerance << r.err;
    }

    // Both bounds belong to the range; the refusals hold 24 and 1201, the values just outside it.
    for (const char *dpi : {"25", "1200"}) {
        std::vector<std::string> line{"t", dpi};
        r = read(line);
        EXPECT_EQ(r.status, -1) << r.err;
    }
}

// Each value up to its bounds: --depth from 0 to 4096 and --from from 0 to 65535, as the
// refusals above stop one past them; -j up to 1024.
TEST(CommandLine, ValuesAreTakenUpToTheirBounds)
{
    for (const char *depth : {"0", "4096"}) {
        SCOPED_TRACE(std::string("--depth ") + depth);
        std::vector<std::string> args{"--list", "--depth", depth, "t"};
        const read_line r = read(args);
        ASSERT_EQ(r.status, -1) << r.err;
        // depth is the number itself, so 0 is a real depth and not the mark of an option left out.
        EXPECT_EQ(r.settings.depth, std::stol(depth));
        EXPECT_EQ(r.settings.kind, run_kind::list);
    }
    std::vector<std::string> none{"--list", "t"};
    // Without --depth the value is -1, which no line can ask for, as --depth -1 is refused. Code
    // that asks whether a table is wanted must therefore compare with -1 or test for below 0, not
    // test for 0.
    EXPECT_EQ(read(none).settings.depth, -1);

    // 0 and 65535 are the ends of what 16 bits hold. 0 is allowed in --from although no page can
    // be given it: --from chooses pages by the value they have, and the range of 25 to 1200 bounds
    // the new one.
    std::vector<std::string> from{"--from", "65535,0", "-j", "1024", "t", "300"};
    const read_line r = read(from);
    ASSERT_EQ(r.status, -1) << r.err;
    EXPECT_EQ(r.settings.from, (std::vector<std::int32_t>{65535, 0}));
    EXPECT_EQ(r.settings.jobs, 1024);
    // The text is joined again from the values in the order they were given, with commas and no
    // blanks.
    EXPECT_EQ(from_values_text(r.settings), "65535,0");
}

// --help, or -h, is the usage on standard output and nothing on standard error, status 0.
TEST(CommandLine, HelpIsTheUsage)
{
    std::vector<std::string> args{"--help"};
    const read_line help = read(args);
    // 0 and not -1: the line was good, but no run is to follow, and the caller has only to write
    // the text and end.
    EXPECT_EQ(help.status, 0);
    // Compared to the last character, line end included, so a change to the usage, even of a
    // blank, must be made here too. The other tests of this file take the usage from the parser
    // and would not notice a change in an option's description.
    EXPECT_EQ(help.out,
              "Usage: tessrez-tree [OPTION]... PATH... <n>\n"
              "  or:  tessrez-tree --fit SIZE[,SIZE...] [OPTION]... PATH...\n"
              "  or:  tessrez-tree --values FILE [OPTION]... PATH...\n"
              "  or:  tessrez-tree --list [OPTION]... PATH...\n"
              "  or:  tessrez-tree --check RULE [OPTION]... PATH...\n"
              "  or:  tessrez-tree --policy FILE [OPTION]... PATH...\n"
              "  or:  tessrez-tree --undo JOURNAL [-n] [-q]\n"
              "  or:  tessrez-tree --status REPORT...\n"
              "Change the DPI value to <n> in every DjVu file (.djvu, .djv, any letter case)\n"
              "under each PATH, as tessrez does it to one file; each file is checked whole\n"
              "before its first write, and pages that already hold <n> are left as they are.\n"
              "\n"
              "  --list            show every page's size and resolution; write nothing\n"
              "  -n, --dry-run     show what would be done; write nothing\n"
              "  --check RULE      name each page that breaks RULE; write nothing. RULE is\n"
              "                    values and ranges (300,400,600 or 290-310, 300-, -600),\n"
              "                    fit:SIZE,... or fit:SIZE,...:N% (the page measures a SIZE\n"
              "                    within N%, default 2%), or such kinds joined by + (each holds)\n"
              "  --policy FILE     the same with each file's RULE from FILE's lines PATTERN\n"
              "                    RULE: the first whose PATTERN, as --exclude's, takes it\n"
              "  --fit SIZE,...    give each page the resolution at which it fits a SIZE: a4,\n"
              "                    letter, ... or 210x297mm, 8.5x11in, 6in (in place of <n>);\n"
              "                    a page that measures a SIZE at its value is kept, another\n"
              "                    fits the SIZE nearest its shape\n"
              "  --tolerance N%    how near a page measures a SIZE, on each side (default 2%)\n"
              "  --resolutions LIST  with --fit, give each page the value of LIST (150,300,600)\n"
              "                    at which it measures a SIZE; a file with a page that two\n"
              "                    values or none fit fails, and is left as it was\n"
              "  --values FILE     give each file, or page, the value its row of the CSV FILE\n"
              "                    gives: columns path (or SourceFile), dpi (or XResolution)\n"
              "                    and page (in place of <n>); files without a row stay\n"
              "  --values-key stem a row meets the file of its folders and name, any extension\n"
              "  --from LIST       change only pages whose resolution is in LIST (300,600)\n"
              "  -P, --keep-times  give each rewritten file its modification time back\n"
              "  -q, --quiet       leave out the change lines\n"
              "  -j, --jobs JOBS   files done side by side (default: one per processor)\n"
              "  --report FILE     write a CSV row for each file (each page with --list)\n"
              "  --json            with --report, --status or --undo, write JSON Lines, not\n"
              "                    CSV or text (a name ending in .jsonl alone does not)\n"
              "  --force           replace an earlier report of that name\n"
              "  --resume REPORT   leave out the files REPORT has done; add the rows to it\n"
              "  --journal FILE    record each field's old value before it is written\n"
              "  --no-sync         write the journal, pages and report with no sync between:\n"
              "                    a crash may leave rows and records that are not true\n"
              "  --no-journal      with --resume, write no journal, not even the run's own\n"
              "  --files-from FILE take the paths listed in FILE (- for standard input)\n"
              "  -0, --null        the paths listed end in NUL bytes, not line ends\n"
              "  --exclude PATTERN leave out files and directories below a PATH that match\n"
              "  --ext LIST        take the files whose names end in these (default: djvu,djv)\n"
              "  --shard K/N       take only the files of shard K of N (0 <= K < N)\n"
              "  --status          say what the REPORTs hold: files done, failed, repeated\n"
              "  --depth N         with --list, a table of resolutions per folder N below a PATH\n"
              "                    (with --check, the counts of verdicts per folder)\n"
              "  -h, --help        show this text\n"
              "  --version         show the version\n"
              "\n"
              "Exit status: 0 every file done; 1 files failed, each with its line and row\n"
              "(for --undo: fields left as they are; for --check: a page breaks its rule, or a\n"
              "file could not be read); 2 the command line, or a file it names,\n"
              "refused before any document was opened; 3 ended early: standard output, the\n"
              "report or the journal refused a write, or memory ran out; 128+n stopped by\n"
              "signal n; 255 <n> outside 25 to 1200.\n");
    EXPECT_EQ(help.err, "");
}

// Short options bundle as getopt takes them; -h is --help.
TEST(CommandLine, ShortOptionsBundle)
{
    // The vectors are copied by value because the elements of a braced list are const and read()
    // needs strings it can change. The three lines must give the same settings: j takes the rest
    // of its bundle as its value, as in -qPnj3, or the next argument when it stands last, as in
    // -Pnqj 3.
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
        // This also shows that the 3 of "-Pnqj", "3" was taken as the value of j; otherwise it
        // would stand here as a PATH before "t".
        EXPECT_EQ(r.settings.operands, std::vector<std::string>{"t"});
    }
    // One unknown letter refuses the line, although the n before it is known, and the message
    // names the bundle as typed and not the letter x alone.
    std::vector<std::string> unknown{"-nx", "t", "300"};
    const read_line bad = read(unknown);
    EXPECT_EQ(bad.status, 2);
    // Only the start is compared, as the usage follows the reason.
    EXPECT_EQ(bad.err.rfind("tessrez-tree: unknown option '-nx'\n", 0), 0u) << bad.err;
    // after "--" a bundle is an operand
    std::vector<std::string> operand{"--", "-nq", "300"};
    const read_line after = read(operand);
    ASSERT_EQ(after.status, -1) << after.err;
    EXPECT_EQ(after.settings.operands, std::vector<std::string>{"-nq"});
    // The kind stays rewrite, which shows that the n of "-nq" was not read as an option after
    // "--".
    EXPECT_EQ(after.settings.kind, run_kind::rewrite);
    // -h is --help: the usage on standard output
    std::vector<std::string> help{"-h"};
    const read_line h = read(help);
    EXPECT_EQ(h.status, 0);
    // The start is enough to tell that the usage was given; its full text is compared under --help
    // above.
    EXPECT_EQ(h.out.rfind("Usage: tessrez-tree", 0), 0u) << h.out;
    EXPECT_EQ(h.err, "");
}

} // namespace

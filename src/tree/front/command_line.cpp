/*
 * Turns the program's arguments into the settings of a run, or into an answer that ends it at
 * once: a help or version text, or a refusal with its exit status. Bundled short options are split
 * first, then the options are read left to right, and last the kind of run is settled and clashing
 * options are refused. That step waits for the whole line, since an option may depend on a later
 * one. An answer with a status below zero means go on. Paths are kept as bare pointers into the
 * argument strings, which must live as long as the settings are used.
 */
#include "tree/front/command_line.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "file_run.h"
#include "tree/rules/check_rule.h"
#include "tree/text/failure.h"
#include "tree/text/messages.h"
#include "tree/text/status.h"

namespace
{

// Printed whole by --help and after the reason in every refusal that usage_failure makes. Its
// ranges and defaults are typed by hand, so a change of the 25 to 1200 range in
// read_new_resolution and looks_like_a_resolution has to be made here as well.
const char usage_text[] =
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
    "signal n; 255 <n> outside 25 to 1200.\n";

// Caps both what -j accepts and what default_jobs gives: with 2048 processors the default is 1024,
// while -j 2048 is refused.
constexpr long max_jobs = 1024;

// The reason comes first and the usage after it, both in the error text, with nothing for standard
// output. The status is not negative, so a caller that gets this answer stops there.
command_line_answer usage_failure(const std::string &why)
{
    return {status_refused, "", std::string(program) + ": " + why + "\n" + usage_text};
}

// The text is meant for standard output, and its status of success ends the reading of options
// just as a refusal does.
command_line_answer shown(const std::string &text)
{
    return {status_done, text, ""};
}

// The suffixes of --ext: "djvu,djv" or ".DJVU": names without a dot in them, any letter case.
bool read_extensions(tree_options &settings, const std::string &text)
{
    std::vector<std::string> extensions;
    // The bound is <= so that an empty text, or one that ends in a comma, still yields an empty
    // last suffix and is refused. For "djvu," the second turn starts at 5, the size of the text,
    // and finds nothing. After a good last suffix, at becomes size + 1 and the loop ends.
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        std::string extension = text.substr(at, end - at);
        // One leading dot is dropped. A dot that remains, as in "..djvu" or "tar.gz", is refused
        // by the next test.
        if (!extension.empty() && extension[0] == '.')
            extension.erase(0, 1);
        if (extension.empty() || extension.find_first_of("./\\") != std::string::npos)
            return false;
        // Lowers ASCII letters by hand, so the result does not hang on the locale and other bytes
        // stay as they are.
        std::transform(extension.begin(), extension.end(), extension.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        extensions.push_back(extension);
        at = end + 1;
    }
    // Assigned once the whole list has passed, and it replaces the list of an earlier --ext.
    settings.extensions = extensions;
    return true;
}

// A number written wholly in decimal digits, with nothing before or after them.
bool read_whole_number(const std::string &text, long *value)
{
    // from_chars alone would accept a minus sign and stop quietly at the first character that is
    // no digit, so the digits are checked beforehand. "-5", "+5", " 5" and "5x" all fail here,
    // with *value untouched.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // For a number too large, from_chars still moves past all the digits, so the function returns
    // true with a value of -1. Callers must therefore test a lower bound as well as an upper one:
    // "99999999999999999999" passes here and fails in their range test.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    if (error == std::errc::result_out_of_range)
        *value = -1; // more digits than any long holds: out of every range
    return end == text.data() + text.size();
}

bool read_jobs(tree_options &settings, const std::string &text)
{
    long jobs = 0;
    if (!read_whole_number(text, &jobs) || jobs < 1 || jobs > max_jobs)
        return false;
    settings.jobs = jobs;
    return true;
}

// Each value is appended as it is read, so a second --from adds to the first. Values that stand
// before a bad one stay in the settings, though the run is then refused.
bool read_from(tree_options &settings, const std::string &text)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // With no further comma, comma - start is far larger than what is left, and substr stops
        // at the end of the text. An empty part, as in "300,,600", fails as a number.
        const std::string value = text.substr(start, comma - start);
        long v = 0;
        if (!read_whole_number(value, &v) || v < 0 || v > 65535)
            return false;
        settings.from.push_back(static_cast<std::int32_t>(v));
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

// Splits at the first slash, so "1/2/3" leaves "2/3", which is not a number. Shards count from 0:
// 0/4 to 3/4 are taken and 4/4 is refused.
bool read_shard(tree_options &settings, const std::string &text)
{
    const std::size_t slash = text.find('/');
    long k = 0, n = 0;
    if (slash == std::string::npos || !read_whole_number(text.substr(0, slash), &k) ||
        !read_whole_number(text.substr(slash + 1), &n) || n < 1 || k < 0 || k >= n)
        return false;
    settings.shard = static_cast<std::uint64_t>(k);
    settings.shards = static_cast<std::uint64_t>(n);
    return true;
}

long default_jobs()
{
    // The library gives 0 when it cannot tell the number of processors; that becomes one job.
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : std::min(static_cast<long>(processors), max_jobs);
}

// Short options bundled as getopt takes them: "-nq" is "-n -q", "-qj4" is "-q -j4", and "-qj 4"
// is "-q -j 4". The parts of a bundle are kept in parts, which the settings hold for the whole run,
// as the command line is: an option's value may be one.
std::vector<char *> unbundled(int argc, char **argv, std::deque<std::string> &parts)
{
    // The list mixes pointers into argv with pointers into parts. A deque leaves its strings in
    // place while more are pushed at its end, so those pointers stay good; a vector would move its
    // strings when it grew. Unlike argv, the list has no null at its end and must be walked by its
    // size.
    std::vector<char *> args{argv[0]};
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Tested before the bundle is, so what follows "--" goes through unchanged: a file named
        // -nq stays one operand.
        options_end = options_end || a == "--";
        // letters that take no value, then perhaps -j with its value
        bool bundle = !options_end && a.size() > 2 && a[0] == '-' && a[1] != '-' && a[1] != 'j';
        if (bundle) {
            const std::size_t j = a.find('j', 1);
            // In "-qj4" the j is at 2 and flags is "q"; with no j, flags runs to the end. One
            // letter outside the set leaves the whole argument unsplit, so that read_options names
            // it as typed: '-nx', not '-x'.
            const std::string flags = a.substr(1, j == std::string::npos ? j : j - 1);
            bundle = flags.find_first_not_of("nPq0h") == std::string::npos;
        }
        if (!bundle) {
            args.push_back(argv[i]);
            continue;
        }
        for (std::size_t k = 1; k < a.size(); ++k) {
            // From the j on, the rest is its value, so "-qj4" gives "-q" and "-j4". When j is the
            // last letter the part is a bare "-j", and read_options takes the next argument as its
            // value.
            if (a[k] == 'j') {
                parts.push_back("-" + a.substr(k));
                args.push_back(parts.back().data());
                break;
            }
            parts.push_back(std::string{'-', a[k]});
            args.push_back(parts.back().data());
        }
    }
    return args;
}

// A resolution given out of habit where none is taken would be taken as a PATH and fail as a
// missing file.
bool looks_like_a_resolution(const std::vector<std::string> &operands)
{
    long value = 0;
    // Just the last operand is looked at, where a resolution would stand. "300" is caught; "./300"
    // is not all digits and "2024" is past 1200, so both pass as paths.
    return !operands.empty() && read_whole_number(operands.back(), &value) && value >= 25 &&
           value <= 1200;
}

// The refusal of such an operand, with why no resolution is taken.
command_line_answer resolution_refused(const std::string &why, const std::string &operand)
{
    return usage_failure(why + ", and '" + operand +
                         "' looks like one (a folder of that name is ./" + operand + ")");
}

} // namespace

namespace
{

// What the options say beside the settings: the operands in order, the first option that is
// neither -n nor -q nor --undo nor --status, whether -n or -q was given, and --status.
struct options_read {
    std::vector<std::string> operands;
    // Kept as typed, with a joined value if there is one, such as "-j4". settle_run asks just
    // whether it is empty.
    std::string foreign;
    bool rehearsed_or_quiet = false;
    bool tally = false;
    std::string fit_option; // the first of --tolerance and --resolutions given
};

// An option that takes no value: true when a is one, with what it answers in *answer (a status
// of -1 to go on).
bool read_flag(const std::string &a, tree_options &settings, options_read &read,
               command_line_answer *answer)
{
    *answer = {};
    // Answers at once, so "--help --bogus" shows the help, while "--bogus --help" is refused at
    // its first argument.
    if (a == "--help" || a == "-h") {
        *answer = shown(usage_text);
        return true;
    }
    if (a == "--version") {
        *answer = shown("tessrez-tree " TESSREZ_VERSION "\n");
        return true;
    }
    if (a == "-n" || a == "--dry-run") {
        read.rehearsed_or_quiet = true;
        // Held apart from the kind, because the kind is set anew for --undo and for checks; there
        // this flag is what still tells that -n was given.
        settings.rehearsal = true;
        // A list keeps its kind, and --list below sets its own whatever came before. So "-n
        // --list" and "--list -n" both end as a list.
        if (settings.kind != run_kind::list)
            settings.kind = run_kind::dry_run;
        return true;
    }
    if (a == "-q" || a == "--quiet") {
        read.rehearsed_or_quiet = true;
        settings.quiet = true;
        return true;
    }
    if (a == "--status") {
        read.tally = true;
        return true;
    }
    // Returns before foreign is recorded below, which is why --json may stand beside --status and
    // --undo. settle_run tests it for the other runs.
    if (a == "--json") {
        settings.json = true;
        return true;
    }
    // every other option means nothing to --undo
    if (a.compare(0, 6, "--undo") != 0 && read.foreign.empty())
        read.foreign = a;
    // Options that take a value pass through here as well: they have been recorded as foreign by
    // now, and the function then returns false for them.
    if (a == "--list")
        settings.kind = run_kind::list;
    else if (a == "-P" || a == "--keep-times")
        settings.keep_times = true;
    else if (a == "-0" || a == "--null")
        settings.null_separated = true;
    else if (a == "--force")
        settings.force = true;
    else if (a == "--no-sync")
        settings.sync = false;
    else if (a == "--no-journal")
        settings.no_journal = true;
    else
        return false;
    return true;
}

// The value of an option that takes one: text is where the command line holds it, which a path
// keeps for the whole run.
command_line_answer read_option_value(const std::string &name, const std::string &value,
                                      const char *text, tree_options &settings)
{
    // The path options store the pointer itself, so a repeated one replaces the earlier path. It
    // has to be text, since value is a local string of read_options that is gone after its turn of
    // the loop.
    if (name == "--report") {
        settings.report_path = text;
    } else if (name == "--resume") {
        settings.resume_path = text;
    } else if (name == "--journal") {
        settings.journal_path = text;
    } else if (name == "--undo") {
        settings.undo_path = text;
    } else if (name == "--files-from") {
        settings.files_from = text;
    } else if (name == "--exclude") {
        // Patterns add up over repeated options instead of replacing one another.
        settings.excludes.push_back(value);
    } else if (name == "--fit") {
        if (!read_fit_sizes(value, &settings.fit.sizes))
            return usage_failure("--fit takes paper names (a0 to a7, b3 to b6, letter, legal, "
                                 "tabloid), widths and heights with a unit (210x297mm, "
                                 "8.5x11in, 21x29.7cm) or widths with a unit (6in, 150mm), "
                                 "separated by commas, not '" +
                                 value + "'");
    } else if (name == "--tolerance") {
        // The tolerance is counted in parts of tolerance_unit, which is 100%, so the limit of 50%
        // is half of that unit.
        if (!read_tolerance(value, &settings.fit.tolerance) ||
            settings.fit.tolerance > 50 * tolerance_unit / 100)
            return usage_failure("the tolerance must be a percentage from 0 to 50 (2%, 1.5), "
                                 "not '" +
                                 value + "'");
    } else if (name == "--resolutions") {
        if (!read_resolutions(value, &settings.fit.resolutions))
            return usage_failure("the values of --resolutions must be whole numbers from 25 to "
                                 "1200, separated by commas, not '" +
                                 value + "'");
        settings.fit.resolutions_text = value;
    } else if (name == "--values") {
        settings.values_path = text;
    } else if (name == "--check") {
        // A lone rule is held as a policy of one line. The policy reaches the settings once its
        // rule has been read, so a bad rule leaves them unchanged, and a later --check replaces
        // the earlier one whole.
        auto policy = std::make_shared<check_policy>();
        policy->lines.resize(1);
        std::string why;
        if (!read_check_rule(value, &policy->lines[0].rule, &why))
            return usage_failure("--check: " + why);
        settings.check_text = text;
        settings.checks = policy;
    } else if (name == "--policy") {
        settings.policy_path = text;
    } else if (name == "--values-key") {
        // "path" is accepted although it is the default, and it still sets values_key, so
        // settle_run asks for --values beside it too.
        if (value != "stem" && value != "path")
            return usage_failure("--values-key takes stem (or path, the default), not '" + value +
                                 "'");
        settings.values_key = text;
    } else if (name == "--depth") {
        if (!read_whole_number(value, &settings.depth) || settings.depth < 0 ||
            settings.depth > 4096)
            return usage_failure("the depth must be a whole number from 0 to 4096, not '" + value +
                                 "'");
    } else if (name == "--ext") {
        if (!read_extensions(settings, value))
            return usage_failure("the suffixes of --ext must be names separated by commas, "
                                 "not '" +
                                 value + "'");
    } else if (name == "--shard") {
        if (!read_shard(settings, value))
            return usage_failure("the shard must be K/N with 0 <= K < N, not '" + value + "'");
    } else if (name == "--from") {
        if (!read_from(settings, value))
            return usage_failure("the values of --from must be whole numbers from 0 to 65535, "
                                 "separated by commas, not '" +
                                 value + "'");
    } else if (!read_jobs(settings, value)) {
        // This last branch serves -j and --jobs by elimination. A name added to the list in
        // read_options without a branch above would land here and be read as a number of jobs.
        return usage_failure("the number of jobs must be from 1 to " + std::to_string(max_jobs) +
                             ", not '" + value + "'");
    }
    return {};
}

// Every option and operand, options anywhere before "--".
command_line_answer read_options(int argc, char **argv, tree_options &settings, options_read &read)
{
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An empty argument and a lone "-" count as operands. "-5" is taken for an option unless
        // "--" came before it.
        if (options_end || a.size() < 2 || a[0] != '-') {
            read.operands.push_back(a);
            continue;
        }
        if (a == "--") {
            options_end = true;
            continue;
        }
        command_line_answer answer;
        if (read_flag(a, settings, read, &answer)) {
            if (answer.status >= 0)
                return answer;
            continue;
        }
        // An option with a value: "-j 4", "-j4", "--jobs 4" or "--jobs=4".
        std::string name = a, value;
        bool has_value = false;
        if (a.compare(0, 2, "--") == 0 && a.find('=') != std::string::npos) {
            // Splits at the first equals sign, so "--exclude=a=b" has the value "a=b". An empty
            // value, as in "--report=", still counts as given, and the next argument is not taken
            // for it.
            name = a.substr(0, a.find('='));
            value = a.substr(a.find('=') + 1);
            has_value = true;
        } else if (a.compare(0, 2, "-j") == 0 && a.size() > 2) {
            name = "-j";
            value = a.substr(2);
            has_value = true;
        }
        // A flag written with a value, such as "--list=x", is not matched by read_flag and its
        // name is not in this list, so it is refused as unknown.
        const char *const with_value[] = {
            "-j",        "--jobs",       "--report",     "--from",      "--resume",
            "--journal", "--undo",       "--files-from", "--exclude",   "--shard",
            "--ext",     "--depth",      "--fit",        "--tolerance", "--resolutions",
            "--values",  "--values-key", "--check",      "--policy"};
        if (std::find(std::begin(with_value), std::end(with_value), name) == std::end(with_value))
            return usage_failure("unknown option '" + a + "'");
        if (!has_value) {
            if (i + 1 >= argc)
                return usage_failure("option " + a + " needs a value");
            // Moves i on to the value, so that the loop does not read it again as an option or
            // operand and text can take argv[i] whole. Its first character is not tested, so
            // "--files-from -" works.
            value = argv[++i];
        }
        // Just noted here, as --fit may still follow on the line; settle_run and settle_check
        // judge it later.
        if ((name == "--tolerance" || name == "--resolutions") && read.fit_option.empty())
            read.fit_option = name;
        // The text stays where the command line holds it, for the whole run.
        const char *text = has_value ? argv[i] + (a.size() - value.size()) : argv[i];
        answer = read_option_value(name, value, text, settings);
        if (answer.status >= 0)
            return answer;
    }
    return {};
}

// The new resolution, the last operand of a run that changes pages to one value.
command_line_answer read_new_resolution(tree_options &settings, std::vector<std::string> &operands)
{
    long dpi = 0;
    if (operands.empty())
        return usage_failure("the new resolution is missing");
    const std::string &last = operands.back();
    // The first message answers a number written badly, such as "300dpi"; the second an operand
    // that starts with no digit, most likely a path after which the number was left out.
    if (!read_whole_number(last, &dpi))
        return usage_failure(
            !last.empty() && last[0] >= '0' && last[0] <= '9'
                ? "the new resolution must be a whole number from 25 to 1200, not '" + last + "'"
                : "the new resolution is missing: the last operand, '" + last +
                      "', is not a whole number");
    // Asked before the range, so "9999" alone is told that the PATH is missing. With --files-from
    // the resolution may be the one operand.
    if (operands.size() < 2 && settings.files_from == nullptr)
        return usage_failure("no PATH given");
    // A number too large for a long arrives as -1 and is refused here too. This answer has a
    // status of its own and, unlike the other refusals, goes without the usage text.
    if (dpi < 25 || dpi > 1200) {
        return {status_out_of_range, "", "The new DPI value must be between 25 and 1200\n"};
    }
    settings.new_dpi = static_cast<std::int32_t>(dpi);
    // The reference last names the string removed here, so it must not be used past this point.
    // What remains are the paths.
    operands.pop_back();
    settings.operands = operands;
    return {};
}

// A run of --check or --policy, which reads every page and writes nothing: the options of runs
// that write, or that give pages values, are refused beside it, as a resolution is.
command_line_answer settle_check(tree_options &settings, options_read &read)
{
    const std::string given = settings.check_text != nullptr ? "--check" : "--policy";
    if (settings.check_text != nullptr && settings.policy_path != nullptr)
        return usage_failure("--check and --policy each give the pages their rule; give one");
    if (settings.kind == run_kind::list)
        return usage_failure(given + " reads every page as --list does; give one");
    // each option that a run writing nothing refuses, and whether it was given
    const std::pair<const char *, bool> refused[] = {
        {"--fit", fits_paper(settings)},
        {"--tolerance", read.fit_option == "--tolerance"},
        {"--resolutions", read.fit_option == "--resolutions"},
        {"--values", takes_values(settings)},
        {"--values-key", settings.values_key != nullptr},
        {"--from", !settings.from.empty()},
        {"--keep-times", settings.keep_times},
        {"--journal", settings.journal_path != nullptr},
        {"--resume", settings.resume_path != nullptr},
        {"--no-journal", settings.no_journal}};
    const auto *option = std::find_if(std::begin(refused), std::end(refused),
                                      [](const auto &o) { return o.second; });
    if (option != std::end(refused))
        return usage_failure(std::string(option->first) + " goes with a run that gives pages " +
                             "values; " + given + " only reads them");
    if (read.operands.empty() && settings.files_from == nullptr)
        return usage_failure("no PATH given");
    if (looks_like_a_resolution(read.operands))
        return resolution_refused(given + " takes no resolution", read.operands.back());
    settings.kind = run_kind::check;
    settings.operands = read.operands;
    return {};
}

// What the options read make of the run: its kind, and the checks of what goes together.
command_line_answer settle_run(tree_options &settings, options_read &read)
{
    std::vector<std::string> &operands = read.operands;
    // Runs of --status and --undo are settled first and return, so the later tests, such as --json
    // needing --report, do not touch them.
    if (read.tally) {
        // undo_path needs its own test because read_flag leaves --undo out of foreign.
        if (!read.foreign.empty() || read.rehearsed_or_quiet || settings.undo_path != nullptr)
            return usage_failure("--status takes reports alone");
        if (operands.empty())
            return usage_failure("--status needs a REPORT");
        settings.kind = run_kind::tally;
        settings.operands = operands;
        return {};
    }
    if (settings.undo_path != nullptr) {
        if (!operands.empty() || !read.foreign.empty())
            return usage_failure("--undo takes its journal alone, with -n or -q at most");
        settings.kind = run_kind::undo;
        return {};
    }
    if (settings.json && settings.resume_path != nullptr)
        return usage_failure("--resume writes its rows as its report holds them; --json goes "
                             "with --report");
    if (settings.json && settings.report_path == nullptr)
        return usage_failure("--json gives the report as JSON Lines; it goes with --report");
    // Has to come before the test of --depth, which would refuse that option without --list, while
    // a check run takes it.
    if (settings.check_text != nullptr || settings.policy_path != nullptr)
        return settle_check(settings, read);
    if (settings.resume_path != nullptr && settings.report_path != nullptr)
        return usage_failure("--resume adds to its report; --report would make another");
    if (settings.resume_path != nullptr && settings.kind == run_kind::list)
        return usage_failure("--resume goes on with a run that changes pages, not a list");
    if (settings.no_journal && settings.resume_path == nullptr)
        return usage_failure(
            "--no-journal goes with --resume: a run without --journal writes none");
    if (settings.no_journal && settings.journal_path != nullptr)
        return usage_failure("--no-journal and --journal ask for two things; give one");
    // A depth of 0 counts as given; a negative one means that the option was left out.
    if (settings.depth >= 0 && settings.kind != run_kind::list)
        return usage_failure("--depth gives the tables of a list; it goes with --list");
    if (!read.fit_option.empty() && !fits_paper(settings))
        return usage_failure(read.fit_option + " goes with --fit");
    const std::vector<paper_size> &sizes = settings.fit.sizes;
    // A height of 0 marks a width alone. So "a4,6in" is refused, while "6in" by itself passes, and
    // so does "a4,6in" together with --resolutions.
    if (sizes.size() > 1 && settings.fit.resolutions.empty() &&
        std::any_of(sizes.begin(), sizes.end(), [](const paper_size &p) { return p.height == 0; }))
        return usage_failure("a width alone has no shape to choose a size by: give it as the "
                             "one size of --fit, or with --resolutions");
    if (settings.values_key != nullptr && !takes_values(settings))
        return usage_failure("--values-key says how the rows of --values meet files; it goes "
                             "with --values");
    if (takes_values(settings) && fits_paper(settings))
        return usage_failure("--values and --fit each give the pages their values; give one");
    // Standard input can be read through just once, so the rows and the list of paths cannot both
    // come from it.
    if (takes_values(settings) && settings.files_from != nullptr &&
        std::string(settings.values_path) == "-" && std::string(settings.files_from) == "-")
        return usage_failure("--values and --files-from cannot both read standard input");
    const bool list = settings.kind == run_kind::list;
    if (list && !settings.from.empty())
        return usage_failure("--from chooses pages to change; --list changes none");
    // What is left at this point is a run, or its rehearsal, that gives pages one value, so its
    // last operand is that value. The kinds that go on below take all their operands as paths.
    if (!list && !fits_paper(settings) && !takes_values(settings))
        return read_new_resolution(settings, operands);
    if (operands.empty() && settings.files_from == nullptr)
        return usage_failure("no PATH given");
    if (looks_like_a_resolution(operands))
        return resolution_refused(list                     ? "--list takes no resolution"
                                  : takes_values(settings) ? "--values gives each page its value"
                                                           : "--fit gives each page its resolution",
                                  operands.back());
    settings.operands = operands;
    return {};
}

} // namespace

command_line_answer read_command_line(int argc, char **argv_given, tree_options &settings)
{
    // Shared with the settings, so the strings made from split bundles live as long as the
    // settings that may point into them. The vector args may end with this function, as it holds
    // pointers alone.
    auto parts = std::make_shared<std::deque<std::string>>();
    settings.argument_parts = parts;
    std::vector<char *> args = unbundled(argc, argv_given, *parts);
    // Set before the options are read, so that -j replaces it.
    settings.jobs = default_jobs();
    options_read read;
    command_line_answer answer =
        read_options(static_cast<int>(args.size()), args.data(), settings, read);
    if (answer.status >= 0)
        return answer;
    return settle_run(settings, read);
}

int write_command_line_answer(const command_line_answer &answer)
{
    if (!answer.out.empty()) {
        // Cleared so that a failure which sets no errno is not reported with the reason of some
        // earlier call.
        errno = 0;
        // Standard output is buffered, so a full disk may not show before the flush; without it,
        // --help could end with success and its text lost.
        if (std::fputs(answer.out.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ||
            std::ferror(stdout) != 0) {
            write_error_text(failure_line("Cannot write to standard output", nullptr, errno));
            // Takes the place of the answer's own status, since a text that did not get out is no
            // success.
            return status_ended_early;
        }
    }
    write_error_text(answer.err);
    return answer.status;
}

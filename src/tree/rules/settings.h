// tessrez-tree: the settings of a run, as the command line gives them, and the run's rules that
// follow from them: which page changes, and which shard a path falls in. The settings are made
// once, before any thread starts, and only read afterwards.
#ifndef TESSREZ_TREE_SETTINGS_H
#define TESSREZ_TREE_SETTINGS_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tree/rules/paper.h"

class value_table;
struct check_policy;

// What the run does with each file it takes.
enum class run_kind {
    rewrite, // change the pages that need it
    dry_run, // say exactly what a rewrite would do, and write nothing
    list,    // show every page, and write nothing
    check,   // give every page a verdict against its rule, and write nothing
    undo,    // give back the old values that a journal records
    tally,   // say what reports hold: the files done, failed and repeated
};

struct tree_options {
    long jobs = 1;
    const char *report_path = nullptr;
    const char *files_from = nullptr;    // a file of paths, or "-" for standard input
    std::uint64_t shard = 0, shards = 1; // this run takes the files of shard K of N
    const char *resume_path = nullptr;   // an earlier report to go on with
    const char *journal_path = nullptr;  // where each field's old value goes before its write
    const char *undo_path = nullptr;     // the journal to undo
    long open_file_limit = 0;            // the descriptors the process may hold, once it is known
    long depth = -1; // --list --depth N: a table of resolutions per folder N levels below a PATH
    // the parts of short options given bundled ("-nq"), which the texts in it may point into
    std::shared_ptr<const std::deque<std::string>> argument_parts;
    std::vector<std::int32_t> from; // the old values to change; empty for every value
    std::vector<std::string> operands;
    std::vector<std::string> excludes; // patterns of paths below an operand to leave out
    // the suffixes of the names that walks and lists take, lowercase, without their dot
    std::vector<std::string> extensions{"djvu", "djv"};
    // --fit SIZE[,SIZE...], --tolerance and --resolutions: each page gets the resolution at which
    // it fits one of the sizes, in place of new_dpi
    fit_rule fit;
    // --values FILE: each file's or page's value from a table, in place of new_dpi; the table
    // is read by the run before its first document, and owned by its settings from then on
    const char *values_path = nullptr;
    const char *values_key = nullptr; // --values-key: "stem" meets a file by its name's stem
    std::shared_ptr<value_table> values;
    // --check RULE or --policy FILE: the rule of every file, or of each as the policy's lines
    // give it; read before the run's first document, and owned by its settings from then on
    const char *check_text = nullptr;
    const char *policy_path = nullptr;
    std::shared_ptr<const check_policy> checks;
    run_kind kind = run_kind::rewrite;
    std::int32_t new_dpi = 0;    // the resolution to write, 25 to 1200 for a run that writes
    bool keep_times = false;     // give a rewritten file its times back
    bool quiet = false;          // no change lines
    bool null_separated = false; // the paths of files_from end in NUL bytes, not line ends
    bool force = false;          // an earlier report may be replaced
    bool no_journal = false;     // --no-journal: a resume writes none, not even its run's
    bool rehearsal = false;      // -n: say what would be done, write nothing
    // --json: the report, and what --status and --undo write on standard output, as JSON Lines
    bool json = false;
    // the journal's records on the disk before their fields, and the documents before the rows
    // that say they were rewritten; --no-sync turns it off
    bool sync = true;
};

// Whether each page gets its own value, from the paper it fits.
inline bool fits_paper(const tree_options &settings)
{
    return !settings.fit.sizes.empty();
}

// Whether each file's pages get their values from a table.
inline bool takes_values(const tree_options &settings)
{
    return settings.values_path != nullptr;
}

// The values of --from as the report records them: "300,600"; empty for every value.
std::string from_values_text(const tree_options &settings);

// Whether a page whose resolution is old_dpi is to be rewritten: to new_dpi, or to the run's
// value.
bool page_to_change(const tree_options &settings, std::int32_t old_dpi, std::int32_t new_dpi);
bool page_to_change(const tree_options &settings, std::int32_t old_dpi);

// FNV-1a over a path's bytes: the same on every machine, so that the shards of one tree or list
// taken on many machines are disjoint and hold every file between them.
std::uint64_t path_hash(const std::string &path);

// Whether a name ends in one of the run's suffixes (.djvu, .djv by default), in any letter case.
bool has_taken_suffix(const tree_options &settings, const std::string &name);

// Whether the file at path (as printed) falls in the run's shard.
bool in_shard(const tree_options &settings, const std::string &path);

// The files one job holds open at once: with a journal and more than one job, a few, whose first
// records go to the journal together; with a synced journal, more, for its syncs' sake; else one.
std::size_t files_at_once(const tree_options &settings);

#endif

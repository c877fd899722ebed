// tessrez-tree: what a run tells on standard error: failure texts, the progress line on a
// terminal, and the summary, each drawn from counts it is handed. One lock keeps each text whole
// beside the others, whichever job writes it.
#ifndef TESSREZ_TREE_MESSAGES_H
#define TESSREZ_TREE_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Writes text on standard error, clearing the progress line first.
void write_error_text(const std::string &text);

// What the progress line shows: files done of the files found so far.
struct progress_counts {
    std::size_t done;   // files taken, failed ones included
    std::size_t found;  // files found so far
    long pages;         // pages rewritten, or listed
    std::size_t failed; // files that failed
    bool walk_over;     // whether every file has been found
};

// Progress on a terminal: shown only where standard error is one, from the call of
// enable_progress on. Drawn at most five times a second unless now.
void enable_progress();
bool progress_shown();
void draw_progress(const progress_counts &counts, bool now);
void clear_progress();

// Each resolution that the listed files hold, with its pages and the files that hold it.
struct resolution_count {
    long pages = 0;
    long files = 0;
};

// A row of a list's table: a resolution, and the paper its pages measure at it ("none" for none).
using resolution_paper = std::pair<std::int32_t, std::string>;
using resolution_counts = std::map<resolution_paper, resolution_count>;

// The verdicts of a check: the pages and files that pass their rule, that break it and that no
// rule takes, and the files that could not be read. A file fails when one of its pages does.
struct check_counts {
    long pages_passed = 0, pages_failed = 0, pages_unchecked = 0;
    long files_passed = 0, files_failed = 0, files_unchecked = 0, files_unread = 0;
};

// Adds counts to a total.
void add_check_counts(check_counts &total, const check_counts &counts);

// The counts as the summary says them: "27 pages pass, 2 fail, 1 unchecked; 9 files pass,
// 1 fails, 1 unchecked, 0 could not be read".
std::string check_counts_text(const check_counts &counts);

// What the summary tells of a whole run.
struct run_summary {
    bool list = false;           // a list, not a run that changes pages
    bool check = false;          // a check of every page against its rule
    bool rehearsal = false;      // a dry run, which wrote nothing
    bool resumed = false;        // a run that goes on with an earlier report
    bool walk_abandoned = false; // the walk was ended where it was, by a stop
    std::size_t taken = 0;       // files done or failed
    std::size_t found = 0;       // files found to take, leaving out repeats and those done before
    long pages = 0;              // pages rewritten (would be, in a rehearsal), or listed
    long kept = 0;               // pages left as they were
    std::size_t without_pages = 0;
    std::size_t failed = 0;
    std::size_t repeats = 0;
    std::size_t done_before = 0;
    std::size_t gone = 0; // failures of entries listed and gone before they could be opened
    bool stopped = false; // by a signal
    std::vector<std::string> unmatched_excludes; // --exclude patterns that left out nothing
    // failures whose next step is plain: files the user may not write, files on a file system
    // mounted read-only, and files that are not DjVu documents
    std::size_t not_writable = 0, read_only_system = 0, not_djvu = 0;
    // and files cut short, files that another run held, and files whose new value would be out
    // of range, by --fit or by the table of --values
    std::size_t cut_short = 0, in_use = 0, fit_out_of_range = 0, value_out_of_range = 0;
    // with --values: the files no row named, left as they are, and the line that names the rows
    // that met no file (empty for none)
    std::size_t no_value = 0;
    std::string unmet_rows;
    std::string report; // the report the rows went to; empty for none
    std::int32_t new_dpi = 0;
    resolution_counts resolutions; // of a list
    // of a list with --depth, per folder; on standard output when -q leaves out the page lines
    std::map<std::string, resolution_counts> resolutions_by_folder;
    bool tables_on_standard_output = false;
    // of a check, and with --depth per folder, on standard output as the tables of a list are
    check_counts checks;
    std::map<std::string, check_counts> checks_by_folder;
};

// The table of resolutions of a list: each value and the paper its pages measure at it, with the
// pages and the files that hold them; the most pages first, then the most files, the lower value
// and the paper's name, so that the order is the same on every run.
std::string resolution_table(const resolution_counts &counts);

// The summary on standard error: what the run did, and for a list the resolutions it found.
void write_summary(const run_summary &summary);

#endif

// tessrez-tree: the run's CSV report, a row for each file it takes (or each page it lists), and
// the earlier report that a resumed run goes on with.
#ifndef TESSREZ_TREE_REPORT_H
#define TESSREZ_TREE_REPORT_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tree/records/batched_writer.h"
#include "tree/records/json.h"
#include "tree/rules/settings.h"
#include "tree/system/system.h"

// The run's report: a file, a pipe, a terminal or /dev/null, or none. The run owns it; the jobs
// hand it their rows.
class run_report
{
  public:
    run_report();

    // Opens the report that settings name and writes its header, unless it names a file that is
    // not an earlier report of tessrez-tree or any of the operands; never waits for a reader of a
    // FIFO. On a refusal writes why and returns false, having changed nothing. settings stay the
    // run's until the report is closed.
    bool open(const tree_options &settings);

    // Opens the earlier report that settings name to go on with: the files it records as done
    // with this run's resolution and --from are left out, and the new rows are added to it. A
    // report made at another resolution, --fit or --from is refused, as are rows that cannot be
    // read; rows torn by a crash are read past, their files taken again. On a refusal writes why
    // and returns false.
    bool open_resumed(const tree_options &settings);
    // The journal that the resumed report's run wrote, as its folder row records it; empty for
    // none.
    const std::string &journal_of_run() const { return run_journal_path; }
    // The line that names the PATHs of the resumed report's run where they are not this run's;
    // empty for none.
    const std::string &other_paths_line() const { return paths_note; }
    bool done_by_earlier_run(const std::string &path) const;
    // The same for a file of many names, by its identity: a name the report does not record is
    // done when another of the file's names is.
    bool done_by_earlier_run(const file_identity &identity);

    // Whether the file is the report itself, which the run never takes as a document.
    bool is_the_report(const file_identity &identity) const;

    // Writes rows in one write, so that a run that is killed leaves whole rows. After a write is
    // refused no further row is written, and refused() is true.
    void write_rows(const std::string &rows);
    bool refused() const { return writer.refused(); }

    // Whether the run writes a report: without one, no row need be made.
    bool kept() const { return file != nullptr; }
    // Whether its rows are JSON Lines: with --json, or when the report resumed holds them.
    bool json() const { return json_rows; }

    // Closes the report, on the disk first when the run syncs, then writes its failure, if any,
    // on standard error; false when the report failed at any time.
    bool close();

  private:
    bool refuse(std::FILE *stream, bool made, const std::string &text);
    bool row_is_done(const std::vector<std::string> &fields) const;
    void read_done_identities();
    bool start_again(const tree_options &settings);

    std::FILE *file = nullptr;
    const char *path = nullptr;
    file_identity identity;
    bool synced = false; // a file, put on the disk at its close
    const char *header;
    bool json_rows = false;
    batched_writer writer;
    // The paths that the report being resumed records as done, by their hashes: 8 bytes a file
    // however long its path, sorted.
    std::vector<std::uint64_t> done_paths;
    // What a row must hold to count as done: this run's resolution and --from, or a paper.
    std::string resumed_dpi, resumed_from;
    bool resumed_fit = false;
    std::string run_journal_path, paths_note;
    // The files that the rows done name, by their identities, sorted: read again from the
    // report the first time a file of many names is met, for a tree of hard links is rare.
    std::once_flag done_identities_read;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> done_identities;
};

// One file's row of the report.
struct file_row {
    std::string path;
    const char *result;     // rewritten, unchanged, no-pages, failed or repeat
    std::int32_t pages;     // change lines
    std::int32_t kept;      // pages left as they were
    std::string old_values; // every page's resolution before the run, in order, blank-separated
    std::string new_values; // the new resolution, or every page's with --fit; empty for none
    std::string reason;     // the failure's message
    std::string failure;    // the failure text, without its line ends at the end
};

// A page as --list shows it.
struct page_seen {
    std::int32_t number, width, height, dpi;
    std::int64_t new_dpi; // with --fit, the value the page would get; 0 otherwise
    const char *paper;    // the paper it measures at dpi (paper_measured); empty for none
    std::string reason;   // with --fit, why the page would fail its file; empty otherwise
};

// The rows, as CSV text: a file's row of a run that changes or would change pages (from: the
// values of --from, as from_values_text gives them); a page's row of a list, and a file's row of a
// list (without pages, failed or a repeat).
std::string report_row(const file_row &row, const std::string &from, bool json = false);
std::string page_row(const std::string &path, const page_seen &page, bool json = false);
std::string file_row_of_list(const file_row &row, bool json = false);
// The same rows as their columns, which csv_row writes as the rows above and json_row as JSON.
row_fields report_fields(const file_row &row, const std::string &from);
row_fields page_fields(const std::string &path, const page_seen &page);
row_fields list_file_fields(const file_row &row);

// Whether the report open on in, not yet read, is JSON Lines: its first byte is '{'.
bool starts_as_json(std::FILE *in);

// Reads a row of a report of a run that changes pages, CSV after its header or JSON Lines, as
// the nine fields of its CSV record: the folder object of JSON as the CSV's folder row. Returns as
// read_csv_record_between_holes does; a JSON line that is not such a row is malformed (-1).
int read_file_report_row(std::FILE *in, bool json, std::vector<std::string> &fields);

// A row of a check: a page's (page from 1), with the rule of its file (empty for none), its
// verdict (pass, fail or unchecked) and the reason it fails; or a file's, page 0 and no
// resolution or size, for a file that could not be read (unreadable, with its reason), holds no
// page (no-pages) or was taken already (repeat).
struct check_seen {
    std::string path;
    std::int32_t page, dpi, width, height;
    std::string rule;
    const char *verdict;
    std::string reason;
};

// The fields of a check's row, in the order of its columns: path, page, dpi, width, height,
// rule, verdict, reason.
row_fields check_row_fields(const check_seen &row);
std::string check_row(const check_seen &row, bool json = false);

// A length in pixels at dpi as inches with two decimals; empty for a resolution of 0.
std::string inches(std::int32_t pixels, std::int32_t dpi);

#endif

// tessrez-tree: one job's file, from its open to its close: the fields its first pass finds, the
// lines and journal records that go before each write, the second pass that rewrites the fields,
// and the old values given back when a file fails in the middle of it.
#ifndef TESSREZ_TREE_JOB_H
#define TESSREZ_TREE_JOB_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file_access.h"
#include "tree/find/found_file.h"
#include "tree/rules/settings.h"
#include "tree/system/system.h"

// A resolution field as the first pass found it, with the page's size in pixels for a list or
// --fit, and the value the run gives it; with --fit, what the rule made of the page.
struct field_found {
    std::int32_t info_start;
    std::int32_t old_dpi;
    std::int32_t width, height;
    std::int32_t new_dpi;
    page_fit fit{};
};

// The file a job is taking: its walk, its fields in document order, its change lines so far, and
// whether a line to standard output or a journal record was refused. Each job has its own.
struct run;

struct file_job {
    run *owner;                   // the run that takes the file
    const tree_options *settings; // the run's
    walk_context walk;
    file_identity identity; // of the file open, for the journal
    std::vector<field_found> fields;
    std::int32_t pages = 0;
    bool waited = false; // on a line or a record since the file was opened
    bool line_refused = false;
    bool first_pass_done = false;
    bool journal_refused = false;
    bool no_value = false; // with --values, no row of the table names the file: it stays
    // The second pass's fields and the file's times before it. With hand_in_first, the first
    // field's line and record go out at the end of the first pass, and the record's write is
    // waited for only in the second (first_ticket), so that a job may walk other files meanwhile.
    std::vector<field_found> changes;
    file_times times{};
    bool hand_in_first = false;
    bool first_field_begun = false;
    bool all_fields_begun = false; // every field's line and record, with a synced journal
    std::uint64_t first_ticket = 0;
    // Whether a field of the file was written; and the times a rewrite left it with, which go to
    // the journal only once its writes are on the disk, when the run syncs.
    bool fields_written = false;
    bool times_after_kept = false;
    file_times times_after{};
};

// The job of the walk that takes its fields and failures.
file_job &job_of(walk_context &walk);

// The first pass's handler of each field: recorded in the job's fields.
void record_field(walk_context &walk, std::int32_t info_start, std::int32_t old_dpi);

// Closes the file a failure left open.
void close_after_failure(file_job &job);

// A file found in a directory is opened relative to it, never through a link; an operand is
// opened by its path, as tessrez opens it. -1 with errno set when it cannot be.
int open_found_file(const found_file &f, bool update, file_facts *facts);
int open_found_file(const found_file &f, open_purpose purpose, file_facts *facts);

// Whether an open for update that failed this way may be made again read-only: the file may
// still be read, checked and listed, and only a page to change makes the refusal a failure.
bool read_only_will_do(int error);

// Closes the file being taken; a failing close means that its writes may not have reached it.
void close_file(file_job &job);

// Text to standard output in one write; a refusal stops the run after this file.
void write_line(file_job &job, const std::string &line, const char *failure);

// The change line of a field, by itself in one write, before the field changes.
void write_change_line_of(file_job &job, std::int32_t from, std::int32_t to);

// The first field's change line, then its journal record (with the file's times before its first
// write) handed in without waiting for its write; rewrite_fields waits for it. A failure goes on
// as the walk's failure, nothing written.
void begin_rewrite(file_job &job);

// The second pass over the job's changes, in the file the first pass walked, still open: each
// field must still be an INFO's and hold the value found; then each is rewritten after its line
// and its record, and the file closed. A failure leaves the file as it was found wherever the
// storage still takes a write, and goes on as the walk's failure.
void rewrite_fields(file_job &job, const found_file &f);

#endif

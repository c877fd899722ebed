// tessrez-tree: what a run tells, on standard error (failure reports, progress on a terminal, the
// summary) and in its CSV report.
#ifndef TESSREZ_TREE_REPORT_H
#define TESSREZ_TREE_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

extern const char program[];

// The failure report as tessrez writes it, in one text.
std::string failure_report(const char *who, const char *message, const char *path,
                           const char *error);

// Writes text on standard error, clearing the progress line first.
void write_error_text(const std::string &text);

// Progress on a terminal: files done of the files found so far. Drawn at most five times a second
// unless now.
void enable_progress();
void draw_progress(bool now);
void clear_progress();

// A CSV field (RFC 4180): quoted, with its quotes doubled, when it holds a comma, a quote or a line
// end. Any other byte stands as it is.
std::string csv_field(const std::string &text);

// Opens the report at path and writes its header, unless it names a file that is not an earlier
// report of tessrez-tree or any of the operands; never waits for a reader of a FIFO. On a refusal
// writes why and returns false, having changed nothing.
bool open_report(const char *path, const std::vector<std::string> &operands);

// Whether the file is the report itself, which the run never takes as a document.
bool is_the_report(const file_identity &identity);

// Writes one row in one write, so that a run that is killed leaves whole rows. After a row is
// refused no further row is written, and report_refused() is true.
void write_report_row(const std::string &path, const char *result, std::int32_t pages,
                      std::string report);
bool report_refused();

// Closes the report, then writes its failure, if any, on standard error; false when the report
// failed at any time.
bool close_report();

#endif

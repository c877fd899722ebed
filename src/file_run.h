// The steps of one file's run that both front ends take: the resolution argument read, the file
// opened, measured, walked and closed, and the failure report's text. Nothing here needs the C++
// runtime library, so tessrez links the C library alone.
#ifndef TESSREZ_FILE_RUN_H
#define TESSREZ_FILE_RUN_H

#include <cstdint>
#include <cstdio>

#include "platform.h"

// Writes the change line of target_path's page whose old resolution is old_dpi and flushes it.
// False, with errno set where the system gives one, when the line is refused.
bool write_change_line(std::int32_t old_dpi);

// Reads text the way atoi does (leading blanks, one sign, digits up to the first non-digit), but
// a number too large for 32 bits saturates instead of wrapping into the accepted range.
std::int32_t parse_dpi(const char *text);

// Opens target_path for update and walks it with walk_file.
void rewrite_file();

// Walks the whole file open on stream, then closes it. Every failure goes to report_failure; a
// front end whose report_failure returns to it by an exception closes target_stream then.
void walk_file(std::FILE *stream);

// The stream of the file being walked, from its opening until it is closed; null otherwise.
extern thread_local std::FILE *target_stream;

// The failure report as tessrez writes it, in up to max_report_pieces pieces of text to be written
// in order: "PROGRAM: MESSAGE", then ": PATH" when there is a path, then ": : ", the error text and
// an empty line when there is an error text, else a line end. Returns the number of pieces.
constexpr int max_report_pieces = 9;
int failure_report_pieces(const char *pieces[max_report_pieces], const char *program,
                          const char *message, const char *path, const char *error_text);

// The standard library's text for an error number above 0; null for 0, which names no error.
const char *error_text(int error);

#endif

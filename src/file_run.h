// The steps of one file's run that both front ends take, and the platform code they need: the
// standard streams made safe, the resolution argument read, the file opened, measured, walked and
// closed, and the failure report's text. Nothing here needs the C++ runtime library, so tessrez
// links the C library alone.
#ifndef TESSREZ_FILE_RUN_H
#define TESSREZ_FILE_RUN_H

#include <cstdint>
#include <cstdio>

// Opens /dev/null on each of standard input, output and error that is closed, so that the document
// can never get one of their descriptors, and ignores SIGPIPE, so that a change line that a reader
// has gone away from ends the file's run with a report rather than killing the process. False,
// with errno set, when /dev/null cannot be opened.
bool prepare_standard_streams();

// The command-line arguments as the system holds them: on Windows, the UTF-16 command line in
// UTF-8, so that every name a file can have survives; elsewhere argv itself.
char **command_line_arguments(int argc, char *argv[]);

// fopen for a path of command-line text.
std::FILE *open_file(const char *path, const char *mode);

// Writes the texts in order: to a Windows console as UTF-16 text, elsewhere through the stream.
// False when they are refused.
bool write_texts(std::FILE *stream, const char *const texts[], int count);

// Writes the change line of target_path's page whose old resolution is old_dpi and flushes it.
// False, with errno set where the system gives one, when the line is refused.
bool write_change_line(std::int32_t old_dpi);

// Reads text the way atoi does (leading blanks, one sign, digits up to the first non-digit), but
// a number too large for 32 bits saturates instead of wrapping into the accepted range.
std::int32_t parse_dpi(const char *text);

// Opens target_path for update, walks the whole file with new_dpi and closes it. Every failure
// goes to report_failure; a front end whose report_failure returns to it by an exception closes
// target_stream then.
void rewrite_file();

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

// True when standard error is a terminal.
bool standard_error_is_terminal();

#endif

// The steps of one file's run that both front ends take: the resolution argument read, the file
// measured, walked and closed, the change line's text and the failure text. Nothing here needs the
// C++ runtime library, so tessrez links the C library alone.
#ifndef TESSREZ_FILE_RUN_H
#define TESSREZ_FILE_RUN_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "file_access.h"

// Reads text the way atoi does (leading blanks, one sign, digits up to the first non-digit), but
// a number too large for 32 bits saturates instead of wrapping into the accepted range.
std::int32_t parse_dpi(const char *text);

// The change line after its path: ": converting DPI FROM to TO" and its line end, in tail.
constexpr std::size_t change_line_tail_size = 64;
void change_line_tail(char (&tail)[change_line_tail_size], std::int32_t from, std::int32_t to);

// Walks the whole file open on walk.stream, then closes it: walk.stream is null once the file is
// closed, whatever the close's outcome. Every failure goes to the walk's failure handler; a front
// end whose handler leaves the walk by an exception closes walk.stream itself, if it is not null.
void walk_file(walk_context &walk);

// Closes stream; false, with errno set, when it could not deliver what it held. The stream is
// gone either way.
bool close_stream(std::FILE *stream);

// The failure text as tessrez writes it, in up to max_failure_text_pieces pieces of text to be
// written in order: "PROGRAM: MESSAGE", then ": PATH" when there is a path, then ": : ", the error
// text and an empty line when there is an error text, else a line end. Returns the number of
// pieces.
constexpr int max_failure_text_pieces = 9;
int failure_text_pieces(const char *pieces[max_failure_text_pieces], const char *program,
                        const char *message, const char *path, const char *error_text);

// The standard library's text for an error number above 0; null for 0, which names no error.
const char *error_text(int error);

#endif

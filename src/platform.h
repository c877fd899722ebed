// tessrez's calls of the system, which differ between Windows and POSIX systems: the command line,
// the standard streams, files opened by name and their lengths. Nothing here needs the C++ runtime
// library, so tessrez links the C library alone. tessrez-tree's own are in tree_platform.h.
#ifndef TESSREZ_PLATFORM_H
#define TESSREZ_PLATFORM_H

#include <cstddef>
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

// Writes the texts in order to a Windows console as UTF-16 text: 1 when the console took them, -1
// when it refused them (errno set), 0 when the stream is no console, and on POSIX systems.
int write_to_console(std::FILE *stream, const char *const texts[], int count);

// Writes the texts in order: to a Windows console as UTF-16 text, elsewhere through the stream.
// False when they are refused.
bool write_texts(std::FILE *stream, const char *const texts[], int count);

// The length of the file behind stream, or -1 with errno set.
std::int64_t file_length(std::FILE *stream);

// The size the system gives the file open on stream now, past anything the stream holds, or -1
// with errno set.
std::int64_t file_size_now(std::FILE *stream);

// Reads up to size bytes at offset of the file open on descriptor, without moving any position:
// the number of bytes read, fewer only at the end of the file, or -1 with errno set.
long read_at(int descriptor, void *buffer, std::size_t size, std::int64_t offset);

// Writes size bytes at offset in one call, without moving any position: true when all were
// written, else false with errno set.
bool write_at(int descriptor, const void *buffer, std::size_t size, std::int64_t offset);

// The size the system gives the file open on descriptor now, or -1 with errno set.
std::int64_t descriptor_size(int descriptor);

#endif

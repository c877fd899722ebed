#include "file_run.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chunk_walk.h"
#include "front.h"

// Everything that differs between Windows and POSIX systems.
#if defined(_WIN32)
#include <io.h>

// The Windows runtime keeps its three standard descriptors reserved even when they have no handle,
// so there the document never gets one of them, and a change line that a missing handle refuses is
// reported like any other refused line.
static bool open_closed_descriptors()
{
    return true;
}

// long is 32 bits on Windows, where ftell cannot give the length of a file of 2 GiB or more.
static int seek_to_end(std::FILE *stream)
{
    return _fseeki64(stream, 0, SEEK_END);
}

static std::int64_t tell(std::FILE *stream)
{
    return _ftelli64(stream);
}

bool standard_error_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}
#else
#include <fcntl.h>
#include <unistd.h>

// A process started with standard input, output or error closed would get that descriptor for the
// document, and the change lines or the failure report would then be written into the document.
// Each closed one is opened on /dev/null instead, so output to it is discarded.
static bool open_closed_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open gives the lowest closed descriptor, which is this one
        errno = 0;
        if (open("/dev/null", O_RDWR) != fd)
            return false;
    }
    return true;
}

static int seek_to_end(std::FILE *stream)
{
    return std::fseek(stream, 0, SEEK_END);
}

static std::int64_t tell(std::FILE *stream)
{
    return std::ftell(stream);
}

bool standard_error_is_terminal()
{
    return isatty(STDERR_FILENO) != 0;
}
#endif

bool prepare_standard_streams()
{
    if (!open_closed_descriptors())
        return false;
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
    return true;
}

std::int32_t parse_dpi(const char *text)
{
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

static std::int64_t find_length(std::FILE *stream)
{
    errno = 0;
    if (seek_to_end(stream) != 0)
        report_failure("Cannot seek through file.");
    errno = 0;
    const std::int64_t length = tell(stream);
    if (length < 0)
        report_failure("Cannot seek through file.");
    return length;
}

thread_local std::FILE *target_stream = nullptr;

void rewrite_file()
{
    errno = 0;
    std::FILE *stream = std::fopen(target_path, "rb+");
    if (stream == nullptr)
        report_failure("Cannot open djvu file.");
    target_stream = stream;
    // The walk reads a few bytes at scattered offsets; a whole disk block read ahead for every
    // header would only copy data that the walk steps over. 64 bytes hold a page form's header,
    // its type and its INFO chunk. A stream that refuses the buffer keeps its own.
    thread_local char stream_buffer[64];
    std::setvbuf(stream, stream_buffer, _IOFBF, sizeof stream_buffer);
    const std::int64_t length = find_length(stream);
    // Offsets in the walk are signed 32-bit; a longer file would make them wrap.
    if (length > INT32_MAX) {
        errno = 0;
        report_failure("File too large");
    }

    walk_chunks(stream, 0, static_cast<std::int32_t>(length));

    // The resolution writes are flushed as they happen; a failing close still means the file
    // may not hold them. The stream is gone after the close, whatever its outcome.
    target_stream = nullptr;
    errno = 0;
    if (std::fclose(stream) != 0)
        report_failure("Cannot write");
}

int failure_report_pieces(const char *pieces[max_report_pieces], const char *program,
                          const char *message, const char *path, const char *error_text)
{
    int n = 0;
    pieces[n++] = program;
    pieces[n++] = ": ";
    pieces[n++] = message;
    if (path != nullptr) {
        pieces[n++] = ": ";
        pieces[n++] = path;
    }
    // The piece perror(": ") would write: a colon and a blank of its own after the prefix, so the
    // separator comes twice, then the error text and its line end.
    if (error_text != nullptr) {
        pieces[n++] = ": : ";
        pieces[n++] = error_text;
        pieces[n++] = "\n";
    }
    pieces[n++] = "\n";
    return n;
}

const char *error_text(int error)
{
    return error > 0 ? std::strerror(error) : nullptr;
}

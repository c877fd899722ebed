#include "file_run.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chunk_walk.h"
#include "front.h"


bool write_change_line(std::int32_t old_dpi)
{
    char tail[64];
    std::snprintf(tail, sizeof tail, ": converting DPI %d to %d\n", static_cast<int>(old_dpi),
                  static_cast<int>(new_dpi));
    const char *const texts[] = {target_path, tail};
    const int console = write_to_console(stdout, texts, 2);
    if (console != 0)
        return console > 0;
    // One call for the whole line: the stream's lock keeps it whole beside other threads' lines.
    return std::printf("%s%s", target_path, tail) >= 0 && std::fflush(stdout) == 0 &&
           std::ferror(stdout) == 0;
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
    const std::int64_t length = file_length(stream);
    if (length < 0)
        report_failure("Cannot seek through file.");
    return length;
}

thread_local std::FILE *target_stream = nullptr;

void rewrite_file()
{
    errno = 0;
    std::FILE *stream = open_file(target_path, "rb+");
    if (stream == nullptr)
        report_failure("Cannot open djvu file.");
    walk_file(stream);
}

void walk_file(std::FILE *stream)
{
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

    walk_document(stream, static_cast<std::int32_t>(length));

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

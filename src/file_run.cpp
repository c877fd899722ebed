#include "file_run.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chunk_walk.h"
#include "platform.h"

std::int32_t parse_dpi(const char *text)
{
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

void change_line_tail(char (&tail)[change_line_tail_size], std::int32_t from, std::int32_t to)
{
    std::snprintf(tail, sizeof tail, ": converting DPI %d to %d\n", static_cast<int>(from),
                  static_cast<int>(to));
}

bool close_stream(std::FILE *stream)
{
    return std::fclose(stream) == 0;
}

void walk_file(walk_context &walk)
{
    // The walk reads a few bytes at scattered offsets; a whole disk block read ahead for every
    // header would only copy data that the walk steps over. 64 bytes hold a page form's header,
    // its type and its INFO chunk. A stream that refuses the buffer keeps its own.
    std::setvbuf(walk.stream, walk.stream_buffer, _IOFBF, sizeof walk.stream_buffer);
    const std::int64_t length = file_length(walk.stream);
    if (length < 0)
        fail_walk(walk, "Cannot seek through file.", errno);
    // Offsets in the walk are signed 32-bit; a longer file would make them wrap.
    if (length > INT32_MAX)
        fail_walk(walk, "File too large", 0);

    walk_document(walk, static_cast<std::int32_t>(length));

    // The resolution writes are flushed as they happen; a failing close still means the file
    // may not hold them. The stream is gone after the close, whatever its outcome.
    std::FILE *stream = walk.stream;
    walk.stream = nullptr;
    if (!close_stream(stream))
        fail_walk(walk, "Cannot write", errno);
}

int failure_text_pieces(const char *pieces[max_failure_text_pieces], const char *program,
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

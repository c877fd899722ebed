// Positioned access to the target stream at absolute offsets from the start of the file, so reads
// and writes may follow one another in any order on one update-mode stream. Any failure goes to
// the walk's failure handler, which never returns.
#ifndef TESSREZ_FILE_ACCESS_H
#define TESSREZ_FILE_ACCESS_H

#include <cstdint>
#include <cstdio>

struct walk_context;

// What a front end does with each resolution field the walk finds. The INFO chunk's data starts
// at info_start and holds at least 8 bytes, inside every form around it; the field is bytes 6 and
// 7 of it, and old_dpi the value they hold.
using field_handler = void (*)(walk_context &walk, std::int32_t info_start, std::int32_t old_dpi);

// Where a failure goes: the message and the error number that belongs to it (0 for none). It
// never returns: it ends the run, or leaves the walk by an exception.
using failure_handler = void (*)(walk_context &walk, const char *message, int error);

// One walk of one file: what it reads and writes, its rules, and what it hands each field and
// each failure to. A front end makes one for each file it takes; nothing of it is shared.
//
// The file is read and written either through a buffered stream (tessrez's target stream) or,
// when there is no stream, through a descriptor and a window of the file's bytes: each read that
// the window does not hold reads the window anew at its offset, in one call; each write is one
// call at its offset.
struct walk_context {
    std::FILE *stream = nullptr; // the target stream, from its opening until it is closed
    int descriptor = -1;         // with no stream: the file's descriptor
    const char *path = nullptr;  // the file's name, as the run prints it
    // Whether the walk also refuses what tessrez passes as a file without pages: a file that does
    // not begin with the AT&T marker and a form ("Not a DjVu file"), and a page form that holds no
    // INFO chunk ("Page without INFO"); and what tessrez walks into until a read fails: a chunk,
    // at any level, whose data runs past the end of the file ("Premature end of file").
    bool strict = false;
    std::int32_t file_end = INT32_MAX; // the length of the file, for the strict walk's check
    field_handler on_field = nullptr;
    failure_handler on_failure = nullptr;
    void *front = nullptr;       // the front end's own state for this file, for its handlers
    long infos_met = 0;          // INFO chunks met so far: a page form that adds none holds none
    char stream_buffer[64] = {}; // the stream's buffer while the walk reads it
    std::int64_t window_at = 0;  // the offset of the window's first byte
    std::size_t window_size = 0; // the bytes it holds: 0 for none
    bool window_fresh = false;   // read since the last write: the file reaches its end now
    long window_reads = 0;       // reads of the window since the front end last set it to 0
    // 64 bytes hold a page form's header, its type, its INFO chunk and the next chunk's header: a
    // page costs one read, and the data the walk steps over is never read.
    unsigned char window[64] = {};
};

// The size bytes at offset as the file holds them now, read in one call through the window of a
// walk by descriptor; "Cannot read" when the file does not hold them all.
const unsigned char *read_anew_at(walk_context &walk, std::int32_t offset, std::size_t size);

// Hands the failure to the walk's handler.
[[noreturn]] void fail_walk(walk_context &walk, const char *message, int error);

// The byte at offset, 0 to 255.
int read_byte_at(walk_context &walk, std::int32_t offset);

// The four bytes at offset combined big-endian; a first byte of 0x80 or more gives a negative
// value.
std::int32_t read_be32_at(walk_context &walk, std::int32_t offset);

// Writes the low 16 bits of value at offset, least significant byte first, in one write that is
// flushed at once: the two bytes reach the file together or not at all. A field that the file no
// longer holds whole, cut by another program since it was read, is not written.
void write_le16_at(walk_context &walk, std::int32_t offset, std::int32_t value);

#endif

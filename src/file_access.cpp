#include "file_access.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

// Each failure carries the error number of the call that failed, read right after it, or 0 where
// no call failed (a read that met the end of the file).

void fail_walk(walk_context &walk, const char *message, int error)
{
    walk.on_failure(walk, message, error);
    // a handler must not return: the walk cannot go on from a value it does not have
    std::abort();
}

static void seek_to(walk_context &walk, std::int32_t offset)
{
    if (std::fseek(walk.stream, offset, SEEK_SET) != 0)
        fail_walk(walk, "Cannot seek", errno);
}

// A read that goes on from where the previous one ended needs no positioning: the stream's own
// position is exact and asking for it costs no system call, while every positioning of an update
// stream does cost one. A write is always positioned first, as a switch from reading to writing
// requires.
static void seek_to_read(walk_context &walk, std::int32_t offset)
{
    if (std::ftell(walk.stream) == offset)
        return;
    seek_to(walk, offset);
}

// The error of a short read: the system's, or none at the end of the file.
static int read_error(std::FILE *stream)
{
    return std::ferror(stream) != 0 ? errno : 0;
}

// Reads the window anew at offset, and fails with message when it then holds fewer than size
// bytes there.
static void fill_window(walk_context &walk, std::int32_t offset, std::size_t size,
                        const char *message)
{
    walk.window_size = 0;
    const long got = read_at(walk.descriptor, walk.window, sizeof walk.window, offset);
    if (got < 0)
        fail_walk(walk, message, errno);
    walk.window_at = offset;
    walk.window_size = static_cast<std::size_t>(got);
    walk.window_fresh = true;
    ++walk.window_reads;
    if (walk.window_size < size)
        fail_walk(walk, message, 0);
}

static bool window_holds(const walk_context &walk, std::int64_t offset, std::size_t size)
{
    return offset >= walk.window_at &&
           offset + static_cast<std::int64_t>(size) <=
               walk.window_at + static_cast<std::int64_t>(walk.window_size);
}

// The size bytes at offset, from the window where it holds them.
static const unsigned char *window_bytes(walk_context &walk, std::int32_t offset, std::size_t size,
                                         const char *message)
{
    if (!window_holds(walk, offset, size))
        fill_window(walk, offset, size, message);
    return walk.window + (offset - walk.window_at);
}

const unsigned char *read_anew_at(walk_context &walk, std::int32_t offset, std::size_t size)
{
    fill_window(walk, offset, size, "Cannot read");
    return walk.window;
}

int read_byte_at(walk_context &walk, std::int32_t offset)
{
    if (walk.stream == nullptr)
        return *window_bytes(walk, offset, 1, "Cannot read");
    seek_to_read(walk, offset);
    unsigned char byte = 0;
    if (std::fread(&byte, 1, 1, walk.stream) != 1)
        fail_walk(walk, "Cannot read", read_error(walk.stream));
    return byte;
}

std::int32_t read_be32_at(walk_context &walk, std::int32_t offset)
{
    unsigned char b[4] = {};
    if (walk.stream == nullptr) {
        std::memcpy(b, window_bytes(walk, offset, 4, "Premature end of file"), 4);
    } else {
        seek_to_read(walk, offset);
        if (std::fread(b, 1, 4, walk.stream) != 4)
            fail_walk(walk, "Premature end of file", read_error(walk.stream));
    }
    const std::uint32_t value = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                                std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
    return static_cast<std::int32_t>(value);
}

// The field written in one call at its place. A window read since the last write that holds the
// field shows that the file reaches past it now; else the file's size is asked of the system, so
// that a file cut since the field was read is not grown by the write.
static void write_le16_by_descriptor(walk_context &walk, std::int32_t offset,
                                     const unsigned char (&b)[2])
{
    if (!walk.window_fresh || !window_holds(walk, offset, 2)) {
        const std::int64_t size = descriptor_size(walk.descriptor);
        if (size < 0)
            fail_walk(walk, "Cannot seek", errno);
        if (size - 2 < offset)
            fail_walk(walk, "Premature end of file", 0);
    }
    walk.window_fresh = false;
    if (window_holds(walk, offset, 2))
        std::memcpy(walk.window + (offset - walk.window_at), b, 2);
    if (!write_at(walk.descriptor, b, 2, offset))
        fail_walk(walk, "Cannot write", errno);
}

void write_le16_at(walk_context &walk, std::int32_t offset, std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    const unsigned char b[2] = {static_cast<unsigned char>(bits & 0xFFu),
                                static_cast<unsigned char>(bits >> 8 & 0xFFu)};
    if (walk.stream == nullptr) {
        write_le16_by_descriptor(walk, offset, b);
        return;
    }
    // Another program may have cut the file since the walk read the field: a write past its end
    // now would grow it, with zeros up to the field. The file's size is asked of the system anew.
    const std::int64_t size = file_size_now(walk.stream);
    if (size < 0)
        fail_walk(walk, "Cannot seek", errno);
    if (size - 2 < offset)
        fail_walk(walk, "Premature end of file", 0);
    seek_to(walk, offset);
    // One buffered write of both bytes, pushed to the file by one flush: a failure or a kill leaves
    // the field whole, never one new byte beside one old.
    if (std::fwrite(b, 1, 2, walk.stream) != 2)
        fail_walk(walk, "Cannot write", errno);
    if (std::fflush(walk.stream) != 0)
        fail_walk(walk, "Cannot write", errno);
}

#include "file_access.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "front.h"
#include "platform.h"

// Each call whose failure is reported starts with errno cleared, so a report shows the error of
// that call and not one that a successful call left behind.

static void seek_to(std::FILE *stream, std::int32_t offset)
{
    errno = 0;
    if (std::fseek(stream, offset, SEEK_SET) != 0)
        report_failure("Cannot seek");
}

// A read that goes on from where the previous one ended needs no positioning: the stream's own
// position is exact and asking for it costs no system call, while every positioning of an update
// stream does cost one. A write is always positioned first, as a switch from reading to writing
// requires.
static void seek_to_read(std::FILE *stream, std::int32_t offset)
{
    if (std::ftell(stream) == offset)
        return;
    seek_to(stream, offset);
}

int read_byte_at(std::FILE *stream, std::int32_t offset)
{
    seek_to_read(stream, offset);
    unsigned char byte = 0;
    errno = 0;
    if (std::fread(&byte, 1, 1, stream) != 1)
        report_failure("Cannot read");
    return byte;
}

std::int32_t read_be32_at(std::FILE *stream, std::int32_t offset)
{
    seek_to_read(stream, offset);
    unsigned char b[4] = {};
    errno = 0;
    if (std::fread(b, 1, 4, stream) != 4)
        report_failure("Premature end of file");
    const std::uint32_t value = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                                std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
    return static_cast<std::int32_t>(value);
}

void write_le16_at(std::FILE *stream, std::int32_t offset, std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    const unsigned char b[2] = {static_cast<unsigned char>(bits & 0xFFu),
                                static_cast<unsigned char>(bits >> 8 & 0xFFu)};
    // Another program may have cut the file since the walk read the field: a write past its end
    // now would grow it, with zeros up to the field. The file's size is asked of the system anew.
    errno = 0;
    const std::int64_t size = file_size_now(stream);
    if (size < 0)
        report_failure("Cannot seek");
    if (size - 2 < offset) {
        errno = 0;
        report_failure("Premature end of file");
    }
    seek_to(stream, offset);
    // One buffered write of both bytes, pushed to the file by one flush: a failure or a kill leaves
    // the field whole, never one new byte beside one old.
    errno = 0;
    if (std::fwrite(b, 1, 2, stream) != 2)
        report_failure("Cannot write");
    errno = 0;
    if (std::fflush(stream) != 0)
        report_failure("Cannot write");
}

// libFuzzer target over the chunk walk. Each input is written to a real file, which is walked and
// rewritten to 300 dpi as the tool does it. The oracle is a property of every run: the walk either
// completes or reports a failure (a crash, a sanitizer finding or a hang is a finding); the file
// keeps its size; and every changed byte is byte 6 or 7 of an INFO chunk of the input, holding
// the new value, where that resolution field lies inside the INFO's data and inside every DJVU or
// DJVM form around it, as the forms stand in the input.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chunk_walk.h"
#include "stand_in_front.h"

namespace
{

std::string scratch_path;

void write_whole(const std::uint8_t *data, std::size_t size)
{
    std::FILE *f = std::fopen(scratch_path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        std::abort();
}

std::string read_whole()
{
    std::FILE *f = std::fopen(scratch_path.c_str(), "rb");
    if (f == nullptr)
        std::abort();
    std::string s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

std::uint32_t be32_at(const std::uint8_t *data, std::size_t at)
{
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 |
           std::uint32_t{data[at + 2]} << 8 | std::uint32_t{data[at + 3]};
}

// The input's own nesting, found apart from the walk: marks byte 6 of the data of every INFO chunk
// met in the range from start to end whose data holds 8 bytes and whose resolution field lies below
// limit, the least data end of the DJVU and DJVM forms around the range. Offsets are 64-bit, so
// nothing here wraps; a length that the walk refuses ends the pass over that range. Reaching more
// than the walk does only lets the oracle accept more, never less.
void mark_fields(const std::uint8_t *data, std::size_t size, std::int64_t start, std::int64_t end,
                 std::int64_t limit, std::vector<bool> &field)
{
    const auto file_end = static_cast<std::int64_t>(size);
    std::int64_t p = start;
    while (p < end && p + 8 <= file_end) {
        const std::uint8_t *header = data + p;
        if (std::memcmp(header, "AT&T", 4) == 0) {
            p += 4;
            continue;
        }
        const std::uint32_t length = be32_at(data, static_cast<std::size_t>(p) + 4);
        if (length >= 0x80000000u)
            return;
        const std::int64_t data_start = p + 8;
        const std::int64_t data_end = data_start + length;
        if (data_end > INT32_MAX)
            return;
        if (std::memcmp(header, "FORM", 4) == 0 && data_start + 4 <= file_end &&
            (std::memcmp(data + data_start, "DJVU", 4) == 0 ||
             std::memcmp(data + data_start, "DJVM", 4) == 0))
            mark_fields(data, size, data_start + 4, data_end, std::min(limit, data_end), field);
        if (std::memcmp(header, "INFO", 4) == 0 && length >= 8 && data_start + 8 <= limit &&
            data_start + 8 <= file_end)
            field[static_cast<std::size_t>(data_start) + 6] = true;
        p = data_end + data_end % 2;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char name[] = "/tmp/tessrez-fuzz-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        std::abort();
    close(fd);
    scratch_path = name;
    std::atexit([] { unlink(scratch_path.c_str()); });
    // The change lines are not the property under test.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    write_whole(data, size);
    std::FILE *stream = std::fopen(scratch_path.c_str(), "rb+");
    if (stream == nullptr)
        std::abort();
    // buffered as the tool buffers its target
    static char stream_buffer[64];
    std::setvbuf(stream, stream_buffer, _IOFBF, sizeof stream_buffer);
    try {
        walk_chunks(stream, 0, static_cast<std::int32_t>(size));
    } catch (const reported_failure &) {
        // the tool ends here with status 10
    }
    std::fclose(stream);

    const std::string after = read_whole();
    if (after.size() != size) {
        std::fprintf(stderr, "size %zu became %zu\n", size, after.size());
        std::abort();
    }
    std::vector<bool> field(size, false);
    mark_fields(data, size, 0, static_cast<std::int64_t>(size), INT64_MAX, field);
    for (std::size_t i = 0; i < size; ++i) {
        if (static_cast<std::uint8_t>(after[i]) == data[i])
            continue;
        // byte i is the low or the high byte of a field that the input allows, holding 300
        const bool low = field[i] && static_cast<std::uint8_t>(after[i]) == 0x2C;
        const bool high = i >= 1 && field[i - 1] && static_cast<std::uint8_t>(after[i]) == 0x01;
        if (!low && !high) {
            std::fprintf(stderr, "byte %zu changed outside a resolution field\n", i);
            std::abort();
        }
    }
    return 0;
}

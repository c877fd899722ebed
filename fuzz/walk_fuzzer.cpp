// libFuzzer target over the chunk walk. Each input is written to a real file, which is walked and
// rewritten to 300 dpi as the tool does it. The oracle is a property of every run: the walk either
// completes or reports a failure (a crash, a sanitizer finding or a hang is a finding); the file
// keeps its size; and every changed byte is byte 6 or 7 of the data of a chunk headed "INFO" in
// the input whose length reaches that far.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// An INFO header at this offset whose declared length covers bytes 6 and 7 of its data.
bool is_info_header_at(const std::uint8_t *data, std::size_t size, std::size_t at)
{
    if (at + 8 > size || std::memcmp(data + at, "INFO", 4) != 0)
        return false;
    const std::uint32_t length = std::uint32_t{data[at + 4]} << 24 |
                                 std::uint32_t{data[at + 5]} << 16 |
                                 std::uint32_t{data[at + 6]} << 8 | std::uint32_t{data[at + 7]};
    return length >= 8 && length < 0x80000000u;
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
    for (std::size_t i = 0; i < size; ++i) {
        if (static_cast<std::uint8_t>(after[i]) == data[i])
            continue;
        // byte i is byte 6 or 7 of the data of an INFO chunk whose header is 8 bytes before it
        const bool in_field = (i >= 14 && is_info_header_at(data, size, i - 14)) ||
                              (i >= 15 && is_info_header_at(data, size, i - 15));
        if (!in_field) {
            std::fprintf(stderr, "byte %zu changed outside a resolution field\n", i);
            std::abort();
        }
    }
    return 0;
}

// libFuzzer target over the chunk walk. Each input is walked and rewritten to 300 dpi as the tool
// does it, through a stream over a copy of the input in memory. The oracle is a second walk of
// the input written apart from the tool, over the bytes as an array, following the same rules: it
// predicts which fields are taken, in which order, with which old values, the bytes afterwards and
// the failure, if any, by its text. A crash, a sanitizer finding, a hang or more stream calls than
// the file's size allows is a finding too: the walk's work grows with the file, never with how its
// forms nest or overlap.

#include <stdio.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chunk_walk.h"
#include "model_walk.h"
#include "stand_in_front.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t *data, std::size_t size, std::size_t max_size);

namespace
{

// ---- the stream under test: a file in memory, counting the calls the walk makes of it

struct memory_file {
    std::vector<std::uint8_t> bytes;
    std::int64_t position = 0;
    std::uint64_t calls = 0;
};

ssize_t memory_read(void *cookie, char *buf, std::size_t size)
{
    auto *m = static_cast<memory_file *>(cookie);
    ++m->calls;
    const auto length = static_cast<std::int64_t>(m->bytes.size());
    const std::int64_t n =
        std::clamp<std::int64_t>(length - m->position, 0, static_cast<std::int64_t>(size));
    std::memcpy(buf, m->bytes.data() + m->position, static_cast<std::size_t>(n));
    m->position += n;
    return static_cast<ssize_t>(n);
}

ssize_t memory_write(void *cookie, const char *buf, std::size_t size)
{
    auto *m = static_cast<memory_file *>(cookie);
    ++m->calls;
    const auto end = static_cast<std::size_t>(m->position) + size;
    if (end > m->bytes.size())
        m->bytes.resize(end);
    std::memcpy(m->bytes.data() + m->position, buf, size);
    m->position += static_cast<std::int64_t>(size);
    return static_cast<ssize_t>(size);
}

int memory_seek(void *cookie, off64_t *offset, int whence)
{
    auto *m = static_cast<memory_file *>(cookie);
    ++m->calls;
    const std::int64_t base = whence == SEEK_SET   ? 0
                              : whence == SEEK_CUR ? m->position
                                                   : static_cast<std::int64_t>(m->bytes.size());
    if (base + *offset < 0)
        return -1;
    m->position = base + *offset;
    *offset = m->position;
    return 0;
}

[[noreturn]] void finding(const char *what, std::size_t detail)
{
    std::fprintf(stderr, "%s (%zu)\n", what, detail);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    memory_file file;
    file.bytes.assign(data, data + size);
    std::FILE *stream = fopencookie(
        &file, "r+", cookie_io_functions_t{memory_read, memory_write, memory_seek, nullptr});
    if (stream == nullptr)
        std::abort();
    // buffered as the tool buffers its target
    walk_context walk = stand_in_walk(stream);
    std::setvbuf(stream, walk.stream_buffer, _IOFBF, sizeof walk.stream_buffer);
    fields_taken.clear();
    std::string failure;
    try {
        walk_chunks(walk, 0, static_cast<std::int32_t>(size));
    } catch (const reported_failure &f) {
        failure = f.message;
    }
    std::fclose(stream);

    const prediction expected = predict(data, size, false);
    if (failure != expected.failure) {
        std::fprintf(stderr, "walk: \"%s\", expected: \"%s\"\n", failure.c_str(),
                     expected.failure.c_str());
        std::abort();
    }
    if (fields_taken != expected.old_values)
        finding("fields taken differ from the expected ones; count taken", fields_taken.size());
    if (file.bytes.size() != size)
        finding("the file's size changed; now", file.bytes.size());
    const auto differs =
        std::mismatch(file.bytes.begin(), file.bytes.end(), expected.bytes.begin());
    if (differs.first != file.bytes.end())
        finding("byte differs from the expected one at offset",
                static_cast<std::size_t>(differs.first - file.bytes.begin()));
    // Every chunk takes at least 4 bytes of the file, and costs a bounded number of calls: a
    // header read, perhaps a seek, a field's read, size check, seek, write and flush.
    const std::uint64_t budget = 16 * (size / 4 + 4);
    if (file.calls > budget)
        finding("stream calls past the budget; calls", file.calls);
    return 0;
}

// Besides libFuzzer's own mutations, one that wraps a range of the input in a DJVM or DJVU form
// whose length is exact, or a few bytes off, so that forms nest and overlap far more often than
// byte flips alone would make them.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *data, std::size_t size,
                                               std::size_t max_size, unsigned int seed)
{
    std::srand(seed);
    if (std::rand() % 4 != 0 || size + 12 > max_size)
        return LLVMFuzzerMutate(data, size, max_size);
    const std::size_t from = size == 0 ? 0 : static_cast<std::size_t>(std::rand()) % (size + 1);
    const std::size_t to =
        from + (size == from ? 0 : static_cast<std::size_t>(std::rand()) % (size - from + 1));
    const std::int64_t exact = static_cast<std::int64_t>(to - from) + 4;
    const std::int64_t length = std::max<std::int64_t>(0, exact + std::rand() % 7 - 3);
    const auto l = static_cast<std::uint32_t>(length);
    const std::uint8_t header[12] = {'F',
                                     'O',
                                     'R',
                                     'M',
                                     static_cast<std::uint8_t>(l >> 24),
                                     static_cast<std::uint8_t>(l >> 16 & 0xFF),
                                     static_cast<std::uint8_t>(l >> 8 & 0xFF),
                                     static_cast<std::uint8_t>(l & 0xFF),
                                     'D',
                                     'J',
                                     'V',
                                     static_cast<std::uint8_t>(std::rand() % 2 == 0 ? 'M' : 'U')};
    std::memmove(data + from + 12, data + from, size - from);
    std::memcpy(data + from, header, sizeof header);
    return size + 12;
}

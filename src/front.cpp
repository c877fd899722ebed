// tessrez: changes, in place, the resolution recorded in a DjVu file.

#include "front.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "chunk_walk.h"

const char *target_path = nullptr;
std::int32_t new_dpi = 0;

void report_failure(const char *message)
{
    // Writing the first pieces may itself set errno; the report names the failure's own error.
    const int error = errno;
    std::fprintf(stderr, "tessrez: %s", message);
    if (target_path != nullptr)
        std::fprintf(stderr, ": %s", target_path);
    // The piece perror(": ") would write, written through the stream itself: perror bypasses a
    // buffered standard error, and its text would then come out before the rest of the report.
    if (error > 0)
        std::fprintf(stderr, ": : %s\n", std::strerror(error));
    std::fputs("\n", stderr);
    std::fflush(stderr);
    std::exit(10);
}

// A process started with standard input, output or error closed would get that descriptor for the
// document, and the change lines or the failure report would then be written into the document.
// Each closed one is opened on /dev/null instead, so output to it is discarded. The Windows
// runtime keeps its three standard descriptors reserved even when they have no handle, so there
// the document never gets one of them, and a change line that a missing handle refuses is
// reported like any other refused line.
static void open_standard_descriptors()
{
#if !defined(_WIN32)
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open gives the lowest closed descriptor, which is this one
        errno = 0;
        if (open("/dev/null", O_RDWR) != fd)
            report_failure("Cannot open /dev/null");
    }
#endif
}

// Reads text the way atoi does (leading blanks, one sign, digits up to the first non-digit), but
// a number too large for 32 bits saturates instead of wrapping into the accepted range.
static std::int32_t parse_dpi(const char *text)
{
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

// The position at the end of the stream. long is 32 bits on Windows, where ftell cannot give the
// length of a file of 2 GiB or more, so there the 64-bit forms are used.
static std::int64_t find_length(std::FILE *stream)
{
    errno = 0;
#if defined(_WIN32)
    if (_fseeki64(stream, 0, SEEK_END) != 0)
        report_failure("Cannot seek through file.");
    errno = 0;
    const std::int64_t length = _ftelli64(stream);
#else
    if (std::fseek(stream, 0, SEEK_END) != 0)
        report_failure("Cannot seek through file.");
    errno = 0;
    const std::int64_t length = std::ftell(stream);
#endif
    if (length < 0)
        report_failure("Cannot seek through file.");
    return length;
}

int main(int argc, char *argv[])
{
    open_standard_descriptors();
#if defined(SIGPIPE)
    // A change line that a reader has gone away from must end the run with a report, before the
    // page's field is written, rather than kill the tool between two pages.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    if (argc < 3) {
        std::fputs("Usage: tessrez djvufile <n>\n"
                   "Change the DPI value in one bundled DjVu (single- or multyple-paged) file to "
                   "<n>.\n",
                   stderr);
        return 10;
    }
    const std::int32_t dpi = parse_dpi(argv[2]);
    if (dpi < 25 || dpi > 1200) {
        std::fputs("The new DPI value must be between 25 and 1200\n", stdout);
        return -1;
    }
    target_path = argv[1];
    new_dpi = dpi;

    errno = 0;
    std::FILE *stream = std::fopen(target_path, "rb+");
    if (stream == nullptr)
        report_failure("Cannot open djvu file.");
    // The walk reads a few bytes at scattered offsets; a whole disk block read ahead for every
    // header would only copy data that the walk steps over. 64 bytes hold a page form's header,
    // its type and its INFO chunk. A stream that refuses the buffer keeps its own.
    static char stream_buffer[64];
    std::setvbuf(stream, stream_buffer, _IOFBF, sizeof stream_buffer);
    const std::int64_t length = find_length(stream);
    // Offsets in the walk are signed 32-bit; a longer file would make them wrap.
    if (length > INT32_MAX) {
        errno = 0;
        report_failure("File too large");
    }

    walk_chunks(stream, 0, static_cast<std::int32_t>(length));

    // The resolution writes are flushed as they happen; a failing close still means the file
    // may not hold them.
    errno = 0;
    if (std::fclose(stream) != 0)
        report_failure("Cannot write");
    return 0;
}

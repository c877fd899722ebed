#include "file_run.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "chunk_walk.h"
#include "front.h"

// Everything that differs between Windows and POSIX systems. A name is UTF-8 text inside the
// programs on Windows, taken from and given back to the system in UTF-16; on POSIX systems a name
// is bytes, used and printed as they came.
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

// The runtime's own parse of the command line into UTF-16 arguments, the wide form of the one that
// fills main's argument vector in the ANSI code page.
extern "C" int __wgetmainargs(int *argc, wchar_t ***argv, wchar_t ***env, int expand_wildcards,
                              int *new_mode);

// Text converted from one encoding to the other, in a buffer the caller frees; null when the text
// cannot be converted or no memory is left, with errno set.
static wchar_t *widened(const char *text)
{
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    auto *wide =
        n > 0 ? static_cast<wchar_t *>(std::malloc(sizeof(wchar_t) * unsigned(n))) : nullptr;
    if (wide == nullptr ||
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, n) != n) {
        std::free(wide);
        errno = wide == nullptr && n > 0 ? ENOMEM : EINVAL;
        return nullptr;
    }
    return wide;
}

static char *narrowed(const wchar_t *text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    auto *narrow = n > 0 ? static_cast<char *>(std::malloc(unsigned(n))) : nullptr;
    if (narrow == nullptr ||
        WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow, n, nullptr, nullptr) != n) {
        std::free(narrow);
        return nullptr;
    }
    return narrow;
}

char **command_line_arguments(int argc, char *argv[])
{
    int wide_argc = 0;
    wchar_t **wide_argv = nullptr;
    wchar_t **wide_env = nullptr;
    int new_mode = 0;
    if (__wgetmainargs(&wide_argc, &wide_argv, &wide_env, 0, &new_mode) < 0 || wide_argc != argc)
        return argv;
    auto *utf8 = static_cast<char **>(std::malloc(sizeof(char *) * (unsigned(argc) + 1)));
    if (utf8 == nullptr)
        return argv;
    for (int i = 0; i < argc; ++i) {
        utf8[i] = narrowed(wide_argv[i]);
        if (utf8[i] == nullptr)
            return argv; // a run that lacks the memory for its arguments has no use for them
    }
    utf8[argc] = nullptr;
    return utf8;
}

std::FILE *open_file(const char *path, const char *mode)
{
    wchar_t *wide_path = widened(path);
    wchar_t *wide_mode = widened(mode);
    std::FILE *stream =
        wide_path != nullptr && wide_mode != nullptr ? _wfopen(wide_path, wide_mode) : nullptr;
    const int error = errno;
    std::free(wide_path);
    std::free(wide_mode);
    errno = error;
    return stream;
}

// A console shows UTF-16 text as it is, whatever its code page, where bytes written to it would be
// read in that code page. So text for a console is written to it in UTF-16, all pieces in one
// write, after anything the stream holds; a file or a pipe gets the UTF-8 bytes through the stream.
// 1 when the console took the text, -1 when it refused it (errno set), 0 when the stream is no
// console. The console's own settings are left as they are.
static int write_to_console(std::FILE *stream, const char *const texts[], int count)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || GetConsoleMode(handle, &mode) == 0)
        return 0;
    std::fflush(stream);
    std::size_t size = 1;
    for (int i = 0; i < count; ++i)
        size += std::strlen(texts[i]);
    char *joined = static_cast<char *>(std::malloc(size));
    if (joined == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    joined[0] = '\0';
    for (int i = 0; i < count; ++i)
        std::strcat(joined, texts[i]);
    wchar_t *wide = widened(joined);
    std::free(joined);
    if (wide == nullptr)
        return -1;
    DWORD written = 0;
    const auto length = static_cast<DWORD>(std::wcslen(wide));
    const bool taken =
        WriteConsoleW(handle, wide, length, &written, nullptr) != 0 && written == length;
    std::free(wide);
    if (!taken)
        errno = EIO;
    return taken ? 1 : -1;
}

// The Windows runtime keeps its three standard descriptors reserved even when they have no handle,
// so there the document never gets one of them, and a change line that a missing handle refuses is
// reported like any other refused line. Nor is there a SIGPIPE: a write to a pipe whose reader has
// gone fails.
bool prepare_standard_streams()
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

char **command_line_arguments(int, char *argv[])
{
    return argv;
}

std::FILE *open_file(const char *path, const char *mode)
{
    return std::fopen(path, mode);
}

static int write_to_console(std::FILE *, const char *const[], int)
{
    return 0;
}

// A process started with standard input, output or error closed would get that descriptor for the
// document, and the change lines or the failure report would then be written into the document.
// Each closed one is opened on /dev/null instead, so output to it is discarded.
bool prepare_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open gives the lowest closed descriptor, which is this one
        errno = 0;
        if (open("/dev/null", O_RDWR) != fd)
            return false;
    }
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

// off_t is 64 bits wide with large-file support, also where long is 32 bits, so that the length of
// a file of 2 GiB or more is found, and the file refused as too large.
static int seek_to_end(std::FILE *stream)
{
    return fseeko(stream, 0, SEEK_END);
}

static std::int64_t tell(std::FILE *stream)
{
    return ftello(stream);
}

bool standard_error_is_terminal()
{
    return isatty(STDERR_FILENO) != 0;
}
#endif

bool write_texts(std::FILE *stream, const char *const texts[], int count)
{
    const int console = write_to_console(stream, texts, count);
    if (console != 0)
        return console > 0;
    for (int i = 0; i < count; ++i)
        if (std::fputs(texts[i], stream) < 0)
            return false;
    return true;
}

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
    std::FILE *stream = open_file(target_path, "rb+");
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

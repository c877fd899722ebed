// tessrez's calls of the system on Windows: the command line and names in UTF-16, the console,
// the standard streams and the file's length.

#include "platform.h"

#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform_windows.h"

// The runtime's own parse of the command line into UTF-16 arguments, the wide form of the one that
// fills main's argument vector in the ANSI code page.
extern "C" int __wgetmainargs(int *argc, wchar_t ***argv, wchar_t ***env, int expand_wildcards,
                              int *new_mode);

wide_text widened(const char *text)
{
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    wide_text wide(n > 0 ? static_cast<wchar_t *>(std::malloc(sizeof(wchar_t) * unsigned(n)))
                         : nullptr);
    if (wide == nullptr ||
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.get(), n) != n) {
        errno = wide == nullptr && n > 0 ? ENOMEM : EINVAL;
        return nullptr;
    }
    return wide;
}

narrow_text narrowed(const wchar_t *text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    narrow_text narrow(n > 0 ? static_cast<char *>(std::malloc(unsigned(n))) : nullptr);
    if (narrow == nullptr ||
        WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.get(), n, nullptr, nullptr) != n) {
        errno = ENOMEM;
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
    // The arguments live as long as the process: their memory is never given back.
    auto *utf8 = static_cast<char **>(std::malloc(sizeof(char *) * (unsigned(argc) + 1)));
    if (utf8 == nullptr)
        return argv;
    for (int i = 0; i < argc; ++i) {
        utf8[i] = narrowed(wide_argv[i]).release();
        if (utf8[i] == nullptr)
            return argv; // a run that lacks the memory for its arguments has no use for them
    }
    utf8[argc] = nullptr;
    return utf8;
}

std::FILE *open_file(const char *path, const char *mode)
{
    const wide_text wide_path = widened(path);
    const wide_text wide_mode = widened(mode);
    return wide_path != nullptr && wide_mode != nullptr ? _wfopen(wide_path.get(), wide_mode.get())
                                                        : nullptr;
}

// A console shows UTF-16 text as it is, whatever its code page, where bytes written to it would be
// read in that code page. So text for a console is written to it in UTF-16, all pieces in one
// write, after anything the stream holds. The console's own settings are left as they are.
int write_to_console(std::FILE *stream, const char *const texts[], int count)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || GetConsoleMode(handle, &mode) == 0)
        return 0;
    std::fflush(stream);
    std::size_t size = 1;
    for (int i = 0; i < count; ++i)
        size += std::strlen(texts[i]);
    const narrow_text joined(static_cast<char *>(std::malloc(size)));
    if (joined == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    joined.get()[0] = '\0';
    for (int i = 0; i < count; ++i)
        std::strcat(joined.get(), texts[i]);
    const wide_text wide = widened(joined.get());
    if (wide == nullptr)
        return -1;
    DWORD written = 0;
    const auto length = static_cast<DWORD>(std::wcslen(wide.get()));
    const bool taken =
        WriteConsoleW(handle, wide.get(), length, &written, nullptr) != 0 && written == length;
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
std::int64_t file_length(std::FILE *stream)
{
    if (_fseeki64(stream, 0, SEEK_END) != 0)
        return -1;
    return _ftelli64(stream);
}

long read_at(int descriptor, void *buffer, std::size_t size, std::int64_t offset)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    if (!ReadFile(handle, buffer, static_cast<DWORD>(size), &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
        return -1;
    }
    return static_cast<long>(got);
}

bool write_at(int descriptor, const void *buffer, std::size_t size, std::int64_t offset)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD written = 0;
    if (!WriteFile(handle, buffer, static_cast<DWORD>(size), &written, &at)) {
        errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
        return false;
    }
    if (written != size) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

std::int64_t descriptor_size(int descriptor)
{
    struct _stat64 s {
    };
    if (_fstat64(descriptor, &s) != 0)
        return -1;
    return s.st_size;
}

std::int64_t file_size_now(std::FILE *stream)
{
    struct _stat64 s {
    };
    if (_fstat64(_fileno(stream), &s) != 0)
        return -1;
    return s.st_size;
}

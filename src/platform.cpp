#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// A name is UTF-8 text inside the programs on Windows, taken from and given back to the system in
// UTF-16; on POSIX systems a name is bytes, used and printed as they came.
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

// The error of a directory that is no longer where the walk left it: the runtime has no ESTALE.
static const int moved_directory = ENOENT;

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

static int write_descriptor(int fd, const char *text, std::size_t size)
{
    const auto n = _write(fd, text, static_cast<unsigned>(size));
    return n;
}

// long is 32 bits on Windows, where ftell cannot give the length of a file of 2 GiB or more.
std::int64_t file_length(std::FILE *stream)
{
    if (_fseeki64(stream, 0, SEEK_END) != 0)
        return -1;
    return _ftelli64(stream);
}

std::int64_t file_size_now(std::FILE *stream)
{
    struct _stat64 s {
    };
    if (_fstat64(_fileno(stream), &s) != 0)
        return -1;
    return s.st_size;
}

bool standard_error_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

void raise_open_file_limit() {}

// The volume and the file index that Windows gives every open file, and its number of names.
static bool identify_handle(HANDLE handle, file_identity *identity, std::uint64_t *links,
                            bool *is_directory)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info) == 0) {
        errno = EIO;
        return false;
    }
    identity->device = info.dwVolumeSerialNumber;
    identity->inode = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    if (links != nullptr)
        *links = info.nNumberOfLinks;
    if (is_directory != nullptr)
        *is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

static int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

// follow: whether a reparse point (a link or a junction) is followed to what it names.
static bool identify_wide_path(const wchar_t *path, bool follow, file_identity *identity,
                               bool *is_directory)
{
    const HANDLE handle = CreateFileW(
        path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return false;
    }
    const bool known = identify_handle(handle, identity, nullptr, is_directory);
    CloseHandle(handle);
    return known;
}

bool identify_path(const char *path, file_identity *identity, bool *is_directory)
{
    wchar_t *wide = widened(path);
    if (wide == nullptr)
        return false;
    const bool known = identify_wide_path(wide, true, identity, is_directory);
    const int error = errno;
    std::free(wide);
    errno = error;
    return known;
}

bool identify_stream(std::FILE *stream, file_identity *identity, std::uint64_t *links,
                     bool *is_regular)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    bool is_directory = false;
    if (!identify_handle(handle, identity, links, &is_directory))
        return false;
    *is_regular = !is_directory && GetFileType(handle) == FILE_TYPE_DISK;
    return true;
}

// Windows has no directory descriptors that files can be opened relative to, so a directory is
// its path, checked at each step: a link or junction met in a directory is never listed as a
// directory nor opened as a file. A directory that is replaced by a junction between that check
// and an open below it is a limit of this form.
struct directory {
    wchar_t *path;
    std::size_t parent_length; // of the path of the directory that holds it; 0 for an operand
    file_identity identity;
    HANDLE find;
    bool started;
    WIN32_FIND_DATAW found;
    char *name;
};

static directory *directory_at(wchar_t *path, std::size_t parent_length, bool follow)
{
    auto *d = static_cast<directory *>(std::calloc(1, sizeof(directory)));
    if (d == nullptr) {
        std::free(path);
        errno = ENOMEM;
        return nullptr;
    }
    d->path = path;
    d->parent_length = parent_length;
    d->find = INVALID_HANDLE_VALUE;
    const DWORD attributes = GetFileAttributesW(path);
    bool is_directory = false;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        errno = errno_of(GetLastError());
    } else if (!follow && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        errno = ELOOP;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errno = ENOTDIR;
    } else if (identify_wide_path(path, follow, &d->identity, &is_directory)) {
        if (is_directory)
            return d;
        errno = ENOTDIR;
    }
    const int error = errno;
    close_directory(d);
    errno = error;
    return nullptr;
}

// parent\name, in a buffer the caller frees.
static wchar_t *wide_child(const wchar_t *parent, const char *name)
{
    wchar_t *wide_name = widened(name);
    if (wide_name == nullptr)
        return nullptr;
    const std::size_t n = std::wcslen(parent);
    const bool separator = n > 0 && parent[n - 1] != L'\\' && parent[n - 1] != L'/';
    auto *path = static_cast<wchar_t *>(
        std::malloc(sizeof(wchar_t) * (n + 1 + std::wcslen(wide_name) + 1)));
    if (path != nullptr) {
        std::wcscpy(path, parent);
        if (separator)
            std::wcscat(path, L"\\");
        std::wcscat(path, wide_name);
    } else {
        errno = ENOMEM;
    }
    std::free(wide_name);
    return path;
}

directory *open_directory(const char *path)
{
    wchar_t *wide = widened(path);
    return wide == nullptr ? nullptr : directory_at(wide, 0, true);
}

directory *open_subdirectory(directory *parent, const char *name)
{
    wchar_t *path = wide_child(parent->path, name);
    return path == nullptr ? nullptr : directory_at(path, std::wcslen(parent->path), false);
}

directory *open_parent_directory(directory *child, const file_identity &expected)
{
    auto *path = static_cast<wchar_t *>(std::malloc(sizeof(wchar_t) * (child->parent_length + 1)));
    if (path == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    std::wmemcpy(path, child->path, child->parent_length);
    path[child->parent_length] = L'\0';
    directory *d = directory_at(path, 0, true);
    if (d != nullptr && !same_file(d->identity, expected)) {
        close_directory(d);
        errno = moved_directory;
        return nullptr;
    }
    return d;
}

void close_directory(directory *d)
{
    if (d == nullptr)
        return;
    if (d->find != INVALID_HANDLE_VALUE)
        FindClose(d->find);
    std::free(d->path);
    std::free(d->name);
    std::free(d);
}

file_identity directory_identity(const directory *d)
{
    return d->identity;
}

bool read_entry(directory *d, const char **name, entry_kind *kind, int *error)
{
    for (;;) {
        if (!d->started) {
            d->started = true;
            wchar_t *pattern = wide_child(d->path, "*");
            if (pattern == nullptr)
                return false;
            d->find = FindFirstFileW(pattern, &d->found);
            std::free(pattern);
            if (d->find == INVALID_HANDLE_VALUE) {
                errno = errno_of(GetLastError());
                return false;
            }
        } else if (FindNextFileW(d->find, &d->found) == 0) {
            const DWORD last = GetLastError();
            errno = last == ERROR_NO_MORE_FILES ? 0 : errno_of(last);
            return false;
        }
        const wchar_t *n = d->found.cFileName;
        if (std::wcscmp(n, L".") == 0 || std::wcscmp(n, L"..") == 0)
            continue;
        std::free(d->name);
        d->name = narrowed(n);
        if (d->name == nullptr)
            return false;
        const DWORD attributes = d->found.dwFileAttributes;
        *name = d->name;
        *error = 0;
        *kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? entry_kind::other
                : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? entry_kind::directory
                                                                 : entry_kind::regular;
        return true;
    }
}

static void (*stop_requested)(int, const char *) = nullptr;
static volatile LONG stops_asked = 0;

static BOOL WINAPI console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    // the second one goes to the default handler, which ends the process
    if (InterlockedIncrement(&stops_asked) > 1)
        return FALSE;
    if (event == CTRL_C_EVENT)
        stop_requested(SIGINT, "Interrupt");
    else
        stop_requested(SIGBREAK, "Break");
    return TRUE;
}

void watch_stop_signals(void (*on_stop)(int signal, const char *name))
{
    stop_requested = on_stop;
    SetConsoleCtrlHandler(console_event, TRUE);
}

bool matches_pattern(const char *pattern, const char *text)
{
    // PathMatchSpec would split the pattern at semicolons: a pattern is matched whole here.
    const char *star = nullptr;
    const char *resume = nullptr;
    while (*text != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == '?' || *pattern == *text) {
            ++pattern;
            ++text;
        } else if (star != nullptr) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}

bool could_open_for_writing(directory *dir, const char *name)
{
    wchar_t *path = dir != nullptr ? wide_child(dir->path, name) : widened(name);
    bool writable = false;
    if (path != nullptr) {
        const DWORD attributes = GetFileAttributesW(path);
        if (attributes == INVALID_FILE_ATTRIBUTES)
            errno = errno_of(GetLastError());
        else if (dir != nullptr && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            errno = ELOOP;
        else if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
            errno = EACCES;
        else
            writable = _waccess(path, 2) == 0;
    }
    const int error = errno;
    std::free(path);
    errno = error;
    return writable;
}

// FILETIME values, in 100-nanosecond steps; the second element of each is unused.
bool times_of_file(int descriptor, file_times *times)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    FILETIME access{}, modification{};
    if (!GetFileTime(handle, nullptr, &access, &modification)) {
        errno = errno_of(GetLastError());
        return false;
    }
    const auto value = [](const FILETIME &t) {
        return static_cast<std::int64_t>(std::uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime);
    };
    *times = file_times{{value(access), 0}, {value(modification), 0}};
    return true;
}

bool give_times_back(int descriptor, const file_times &times)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    const auto filetime = [](std::int64_t v) {
        const auto u = static_cast<std::uint64_t>(v);
        return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
    };
    const FILETIME access = filetime(times.access[0]);
    const FILETIME modification = filetime(times.modification[0]);
    if (!SetFileTime(handle, nullptr, &access, &modification)) {
        errno = errno_of(GetLastError());
        return false;
    }
    return true;
}

std::FILE *open_in_directory(directory *dir, const char *name, const char *mode, int *descriptor)
{
    wchar_t *path = wide_child(dir->path, name);
    wchar_t *wide_mode = widened(mode);
    std::FILE *stream = nullptr;
    if (path != nullptr && wide_mode != nullptr) {
        const DWORD attributes = GetFileAttributesW(path);
        if (attributes == INVALID_FILE_ATTRIBUTES)
            errno = errno_of(GetLastError());
        else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            errno = ELOOP;
        else
            stream = _wfopen(path, wide_mode);
    }
    const int error = errno;
    std::free(path);
    std::free(wide_mode);
    if (stream != nullptr)
        *descriptor = _fileno(stream);
    errno = error;
    return stream;
}

std::FILE *open_document(const char *path, const char *mode, int *descriptor)
{
    std::FILE *stream = open_file(path, mode);
    if (stream != nullptr)
        *descriptor = _fileno(stream);
    return stream;
}

bool read_at(int descriptor, void *buffer, std::size_t size, std::int64_t offset)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    if (!ReadFile(handle, buffer, static_cast<DWORD>(size), &got, &at)) {
        errno = GetLastError() == ERROR_HANDLE_EOF ? 0 : errno_of(GetLastError());
        return false;
    }
    errno = 0;
    return got == size;
}

bool identify_descriptor(int descriptor, file_identity *identity, std::uint64_t *links,
                         bool *is_regular)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    bool is_directory = false;
    if (!identify_handle(handle, identity, links, &is_directory))
        return false;
    *is_regular = !is_directory && GetFileType(handle) == FILE_TYPE_DISK;
    return true;
}

std::FILE *open_report_file(const char *path)
{
    wchar_t *wide = widened(path);
    if (wide == nullptr)
        return nullptr;
    const HANDLE handle = CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD last = GetLastError();
    std::free(wide);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(last);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE *stream = _fdopen(fd, "wb");
    if (stream == nullptr)
        _close(fd);
    return stream;
}

bool empty_report_file(std::FILE *stream)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return true;
    return _chsize_s(_fileno(stream), 0) == 0;
}

bool remove_file(const char *path)
{
    wchar_t *wide = widened(path);
    if (wide == nullptr)
        return false;
    const bool removed = _wremove(wide) == 0;
    const int error = errno;
    std::free(wide);
    errno = error;
    return removed;
}
#else
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// The error of a directory that is no longer where the walk left it.
static const int moved_directory = ESTALE;

char **command_line_arguments(int, char *argv[])
{
    return argv;
}

std::FILE *open_file(const char *path, const char *mode)
{
    return std::fopen(path, mode);
}

int write_to_console(std::FILE *, const char *const[], int)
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

static long write_descriptor(int fd, const char *text, std::size_t size)
{
    for (;;) {
        const ssize_t n = write(fd, text, size);
        if (n >= 0 || errno != EINTR)
            return static_cast<long>(n);
    }
}

// off_t is 64 bits wide with large-file support, also where long is 32 bits, so that the length of
// a file of 2 GiB or more is found, and the file refused as too large.
std::int64_t file_length(std::FILE *stream)
{
    if (fseeko(stream, 0, SEEK_END) != 0)
        return -1;
    return ftello(stream);
}

std::int64_t file_size_now(std::FILE *stream)
{
    // A stream of the C library's own making, with no descriptor, knows its size at its end.
    const int fd = fileno(stream);
    if (fd < 0)
        return file_length(stream);
    struct stat s {
    };
    if (fstat(fd, &s) != 0)
        return -1;
    return static_cast<std::int64_t>(s.st_size);
}

bool standard_error_is_terminal()
{
    return isatty(STDERR_FILENO) != 0;
}

void raise_open_file_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

static void identity_of(const struct stat &s, file_identity *identity)
{
    identity->device = static_cast<std::uint64_t>(s.st_dev);
    identity->inode = static_cast<std::uint64_t>(s.st_ino);
}

bool identify_path(const char *path, file_identity *identity, bool *is_directory)
{
    struct stat s {
    };
    if (stat(path, &s) != 0)
        return false;
    identity_of(s, identity);
    *is_directory = S_ISDIR(s.st_mode);
    return true;
}

bool identify_stream(std::FILE *stream, file_identity *identity, std::uint64_t *links,
                     bool *is_regular)
{
    struct stat s {
    };
    if (fstat(fileno(stream), &s) != 0)
        return false;
    identity_of(s, identity);
    *links = static_cast<std::uint64_t>(s.st_nlink);
    *is_regular = S_ISREG(s.st_mode);
    return true;
}

// A directory descriptor: entries are listed through a duplicate of it, and everything below it
// is opened relative to it with links refused, so no link in a walked tree is ever followed, and
// no path grows past the system's limit however deep the tree.
// cppcheck-suppress ctuOneDefinitionRuleViolation ; each system's branch has its own
struct directory {
    int fd;
    DIR *listing;
    file_identity identity;
};

static directory *directory_of(int fd)
{
    struct stat s {
    };
    auto *d = static_cast<directory *>(std::calloc(1, sizeof(directory)));
    if (d == nullptr || fstat(fd, &s) != 0) {
        const int error = d == nullptr ? ENOMEM : errno;
        std::free(d);
        close(fd);
        errno = error;
        return nullptr;
    }
    d->fd = fd;
    identity_of(s, &d->identity);
    return d;
}

directory *open_directory(const char *path)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    return fd < 0 ? nullptr : directory_of(fd);
}

directory *open_subdirectory(directory *parent, const char *name)
{
    const int fd =
        openat(parent->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    return fd < 0 ? nullptr : directory_of(fd);
}

directory *open_parent_directory(directory *child, const file_identity &expected)
{
    const int fd = openat(child->fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    directory *d = fd < 0 ? nullptr : directory_of(fd);
    if (d != nullptr && !same_file(d->identity, expected)) {
        close_directory(d);
        errno = moved_directory;
        return nullptr;
    }
    return d;
}

void close_directory(directory *d)
{
    if (d == nullptr)
        return;
    if (d->listing != nullptr)
        closedir(d->listing);
    close(d->fd);
    std::free(d);
}

file_identity directory_identity(const directory *d)
{
    return d->identity;
}

bool read_entry(directory *d, const char **name, entry_kind *kind, int *error)
{
    if (d->listing == nullptr) {
        const int copy = fcntl(d->fd, F_DUPFD_CLOEXEC, 0);
        d->listing = copy < 0 ? nullptr : fdopendir(copy);
        if (d->listing == nullptr) {
            if (copy >= 0) {
                const int e = errno;
                close(copy);
                errno = e;
            }
            return false;
        }
    }
    for (;;) {
        errno = 0;
        const dirent *e = readdir(d->listing);
        if (e == nullptr)
            return false;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        *name = e->d_name;
        *error = 0;
        // Most file systems give each entry's kind in the listing; the others need a look at it,
        // which never follows a link either.
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat s {
            };
            if (fstatat(d->fd, e->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue; // gone since it was listed
                *error = errno;
                *kind = entry_kind::other;
                return true;
            }
            type = S_ISDIR(s.st_mode) ? DT_DIR : S_ISREG(s.st_mode) ? DT_REG : DT_LNK;
        }
        *kind = type == DT_DIR   ? entry_kind::directory
                : type == DT_REG ? entry_kind::regular
                                 : entry_kind::other;
        return true;
    }
}

static void (*stop_requested)(int, const char *) = nullptr;
static sigset_t stop_signals;

// The signals are blocked in every thread and taken here, where the run may be stopped with
// locks and writes that a signal handler could not make.
static void *watch_signals(void *)
{
    bool stopping = false;
    for (;;) {
        int signal_number = 0;
        if (sigwait(&stop_signals, &signal_number) != 0)
            continue;
        if (!stopping) {
            stopping = true;
            stop_requested(signal_number, strsignal(signal_number));
            continue;
        }
        std::signal(signal_number, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
        raise(signal_number);
    }
}

void watch_stop_signals(void (*on_stop)(int signal, const char *name))
{
    stop_requested = on_stop;
    sigemptyset(&stop_signals);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (const int s : signals) {
        // one ignored when the program starts (nohup, a background job) stays ignored
        struct sigaction current {};
        if (sigaction(s, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&stop_signals, s);
    }
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    pthread_t watcher;
    if (pthread_create(&watcher, nullptr, watch_signals, nullptr) == 0)
        pthread_detach(watcher);
    else
        pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
}

bool matches_pattern(const char *pattern, const char *text)
{
    return fnmatch(pattern, text, 0) == 0;
}

bool could_open_for_writing(directory *dir, const char *name)
{
    // The same check of the effective user that an open makes, a read-only file system included.
    return faccessat(dir != nullptr ? dir->fd : AT_FDCWD, name, W_OK,
                     AT_EACCESS | (dir != nullptr ? AT_SYMLINK_NOFOLLOW : 0)) == 0;
}

bool times_of_file(int descriptor, file_times *times)
{
    struct stat s {};
    if (fstat(descriptor, &s) != 0)
        return false;
    *times = file_times{{s.st_atim.tv_sec, s.st_atim.tv_nsec},
                        {s.st_mtim.tv_sec, s.st_mtim.tv_nsec}};
    return true;
}

bool give_times_back(int descriptor, const file_times &times)
{
    struct timespec t[2] = {};
    t[0].tv_sec = static_cast<time_t>(times.access[0]);
    t[0].tv_nsec = static_cast<long>(times.access[1]);
    t[1].tv_sec = static_cast<time_t>(times.modification[0]);
    t[1].tv_nsec = static_cast<long>(times.modification[1]);
    return futimens(descriptor, t) == 0;
}

// A stream over a descriptor that keeps its own position: each read and write is one pread or
// pwrite there, and positioning the stream, which the walk does before most of its reads, costs
// no system call. The C library drops its buffer at each positioning of such a stream and asks
// for the same block again: the last two blocks read are kept here for that, until the next
// write. The end is asked of the system each time, so a file cut meanwhile is seen.
struct positioned_file {
    int fd;
    off_t at;
    struct block {
        off_t at;
        std::size_t size; // 0 when empty
        char bytes[64];
    } kept[2];
    int older; // the block to replace next
};

static ssize_t positioned_read(void *cookie, char *buffer, std::size_t size)
{
    auto *f = static_cast<positioned_file *>(cookie);
    for (const positioned_file::block &b : f->kept) {
        // cppcheck-suppress useStlAlgorithm ; two blocks, kept C-style like the rest of this file
        if (b.size > 0 && b.at == f->at && size <= b.size) {
            std::memcpy(buffer, b.bytes, size);
            f->at += static_cast<off_t>(size);
            return static_cast<ssize_t>(size);
        }
    }
    const ssize_t n = pread(f->fd, buffer, size, f->at);
    if (n > 0 && static_cast<std::size_t>(n) <= sizeof f->kept[0].bytes) {
        positioned_file::block &b = f->kept[f->older];
        b.at = f->at;
        b.size = static_cast<std::size_t>(n);
        std::memcpy(b.bytes, buffer, b.size);
        f->older = 1 - f->older;
    }
    if (n > 0)
        f->at += n;
    return n;
}

static ssize_t positioned_write(void *cookie, const char *buffer, std::size_t size)
{
    auto *f = static_cast<positioned_file *>(cookie);
    f->kept[0].size = 0;
    f->kept[1].size = 0;
    const ssize_t n = pwrite(f->fd, buffer, size, f->at);
    // the C library takes 0, not -1, for a write that failed, with errno telling why
    if (n <= 0)
        return 0;
    f->at += n;
    return n;
}

static int positioned_seek(void *cookie, off64_t *offset, int whence)
{
    auto *f = static_cast<positioned_file *>(cookie);
    off_t base = 0;
    if (whence == SEEK_CUR) {
        base = f->at;
    } else if (whence == SEEK_END) {
        struct stat s {};
        if (fstat(f->fd, &s) != 0)
            return -1;
        base = s.st_size;
    }
    if (*offset < -base) {
        errno = EINVAL;
        return -1;
    }
    f->at = base + static_cast<off_t>(*offset);
    *offset = f->at;
    return 0;
}

static int positioned_close(void *cookie)
{
    auto *f = static_cast<positioned_file *>(cookie);
    const int result = close(f->fd);
    std::free(f);
    return result;
}

static std::FILE *positioned_stream(int fd, const char *mode, int *descriptor)
{
    if (fd < 0)
        return nullptr;
    auto *f = static_cast<positioned_file *>(std::malloc(sizeof(positioned_file)));
    std::FILE *stream = nullptr;
    if (f != nullptr) {
        *f = positioned_file{};
        f->fd = fd;
        const cookie_io_functions_t functions = {positioned_read, positioned_write,
                                                 positioned_seek, positioned_close};
        stream = fopencookie(f, mode, functions);
    }
    if (stream == nullptr) {
        const int error = f == nullptr ? ENOMEM : errno;
        std::free(f);
        close(fd);
        errno = error;
        return nullptr;
    }
    *descriptor = fd;
    return stream;
}

std::FILE *open_in_directory(directory *dir, const char *name, const char *mode, int *descriptor)
{
    const bool update = std::strchr(mode, '+') != nullptr;
    // Not waiting for a writer when a FIFO has taken the file's place since it was listed.
    return positioned_stream(openat(dir->fd, name,
                                    (update ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK |
                                        O_CLOEXEC | O_NOCTTY),
                             mode, descriptor);
}

std::FILE *open_document(const char *path, const char *mode, int *descriptor)
{
    const bool update = std::strchr(mode, '+') != nullptr;
    return positioned_stream(open(path, (update ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY), mode,
                             descriptor);
}

bool read_at(int descriptor, void *buffer, std::size_t size, std::int64_t offset)
{
    const ssize_t got = pread(descriptor, buffer, size, static_cast<off_t>(offset));
    if (got >= 0)
        errno = 0;
    return got >= 0 && static_cast<std::size_t>(got) == size;
}

bool identify_descriptor(int descriptor, file_identity *identity, std::uint64_t *links,
                         bool *is_regular)
{
    struct stat s {
    };
    if (fstat(descriptor, &s) != 0)
        return false;
    identity_of(s, identity);
    *links = static_cast<std::uint64_t>(s.st_nlink);
    *is_regular = S_ISREG(s.st_mode);
    return true;
}

std::FILE *open_report_file(const char *path)
{
    // A FIFO without a reader refuses at once, where a blocking open would wait for ever.
    const int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    std::FILE *stream = nullptr;
    if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1)
        stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

bool empty_report_file(std::FILE *stream)
{
    struct stat s {
    };
    if (fstat(fileno(stream), &s) != 0)
        return false;
    return !S_ISREG(s.st_mode) || ftruncate(fileno(stream), 0) == 0;
}

bool remove_file(const char *path)
{
    return unlink(path) == 0;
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

bool write_output(const char *text, std::size_t size)
{
    const char *const texts[] = {text};
    const int console = write_to_console(stdout, texts, 1);
    if (console != 0)
        return console > 0;
    while (size > 0) {
        const auto n = write_descriptor(1, text, size);
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        text += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// tessrez-tree's calls of the system on Windows: identities, directories walked by their paths
// with reparse points refused at each step, the files in them, times, Ctrl-C, patterns, report
// files.

#include "tree/system/system.h"

#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <utility>

#include "platform_windows.h"

// The error of a directory that is no longer where the walk left it: the runtime has no ESTALE.
const int moved_directory = ENOENT;

long write_descriptor(int fd, const char *text, std::size_t size)
{
    const auto n = _write(fd, text, static_cast<unsigned>(size));
    return n;
}

bool standard_error_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

long raise_open_file_limit()
{
    return 8192; // handles, not a table of descriptors, are what a walk holds here
}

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
    const wide_text wide = widened(path);
    return wide != nullptr && identify_wide_path(wide.get(), true, identity, is_directory);
}

// Windows has no directory descriptors that files can be opened relative to, so a directory is
// its path, checked at each step: a link or junction met in a directory is never listed as a
// directory nor opened as a file. A directory that is replaced by a junction between that check
// and an open below it is a limit of this form.
struct directory {
    wide_text path;
    std::size_t parent_length = 0; // of the path of the directory that holds it; 0 for an operand
    file_identity identity;
    HANDLE find = INVALID_HANDLE_VALUE;
    bool started = false;
    WIN32_FIND_DATAW found{};
    narrow_text name;
};

static directory *directory_at(wide_text path, std::size_t parent_length, bool follow)
{
    auto *d = new (std::nothrow) directory;
    if (d == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    d->path = std::move(path);
    d->parent_length = parent_length;
    const DWORD attributes = GetFileAttributesW(d->path.get());
    bool is_directory = false;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        errno = errno_of(GetLastError());
    } else if (!follow && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        errno = ELOOP;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errno = ENOTDIR;
    } else if (identify_wide_path(d->path.get(), follow, &d->identity, &is_directory)) {
        if (is_directory)
            return d;
        errno = ENOTDIR;
    }
    const int error = errno;
    close_directory(d);
    errno = error;
    return nullptr;
}

// parent\name; null with errno set when there is no memory for it.
static wide_text wide_child(const wide_text &parent, const char *name)
{
    const wide_text wide_name = widened(name);
    if (wide_name == nullptr)
        return nullptr;
    const std::size_t n = std::wcslen(parent.get());
    const bool separator = n > 0 && parent.get()[n - 1] != L'\\' && parent.get()[n - 1] != L'/';
    wide_text path(static_cast<wchar_t *>(
        std::malloc(sizeof(wchar_t) * (n + 1 + std::wcslen(wide_name.get()) + 1))));
    if (path == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    std::wcscpy(path.get(), parent.get());
    if (separator)
        std::wcscat(path.get(), L"\\");
    std::wcscat(path.get(), wide_name.get());
    return path;
}

directory *open_directory(const char *path)
{
    wide_text wide = widened(path);
    return wide == nullptr ? nullptr : directory_at(std::move(wide), 0, true);
}

directory *open_subdirectory(directory *parent, const char *name)
{
    wide_text path = wide_child(parent->path, name);
    return path == nullptr ? nullptr
                           : directory_at(std::move(path), std::wcslen(parent->path.get()), false);
}

directory *open_parent_as_it_is(directory *child)
{
    wide_text path(
        static_cast<wchar_t *>(std::malloc(sizeof(wchar_t) * (child->parent_length + 1))));
    if (path == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    std::wmemcpy(path.get(), child->path.get(), child->parent_length);
    path.get()[child->parent_length] = L'\0';
    return directory_at(std::move(path), 0, true);
}

void close_directory(directory *d)
{
    if (d == nullptr)
        return;
    if (d->find != INVALID_HANDLE_VALUE)
        FindClose(d->find);
    delete d;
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
            const wide_text pattern = wide_child(d->path, "*");
            if (pattern == nullptr)
                return false;
            d->find = FindFirstFileW(pattern.get(), &d->found);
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
        d->name = narrowed(n);
        if (d->name == nullptr)
            return false;
        const DWORD attributes = d->found.dwFileAttributes;
        *name = d->name.get();
        *error = 0;
        *kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? entry_kind::other
                : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? entry_kind::directory
                                                                 : entry_kind::regular;
        return true;
    }
}

static void (*stop_requested)(void *, int, const char *) = nullptr;
static void *stop_context = nullptr; // what stop_requested is called with
static volatile LONG stops_asked = 0;

static BOOL WINAPI console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    // the second one goes to the default handler, which ends the process
    if (InterlockedIncrement(&stops_asked) > 1)
        return FALSE;
    if (event == CTRL_C_EVENT)
        stop_requested(stop_context, SIGINT, "Interrupt");
    else
        stop_requested(stop_context, SIGBREAK, "Break");
    return TRUE;
}

void hold_stop_signals() {}

void begin_job_thread() {}
void end_job_thread() {}

void watch_stop_signals(void (*on_stop)(void *context, int signal, const char *name), void *context)
{
    stop_requested = on_stop;
    stop_context = context;
    SetConsoleCtrlHandler(console_event, TRUE);
}

bool kind_of_entry(directory *dir, const char *name, entry_kind *kind)
{
    const wide_text path = wide_child(dir->path, name);
    if (path == nullptr)
        return false;
    const DWORD attributes = GetFileAttributesW(path.get());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        errno = errno_of(GetLastError());
        return false;
    }
    *kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? entry_kind::other
            : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? entry_kind::directory
                                                             : entry_kind::regular;
    return true;
}

std::string run_folder()
{
    wchar_t buffer[32768];
    if (_wgetcwd(buffer, 32768) == nullptr)
        return std::string();
    const narrow_text folder = narrowed(buffer);
    return folder != nullptr ? std::string(folder.get()) : std::string();
}

bool is_separator(char c)
{
    return c == '/' || c == '\\';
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
    const wide_text path = dir != nullptr ? wide_child(dir->path, name) : widened(name);
    if (path == nullptr)
        return false;
    const DWORD attributes = GetFileAttributesW(path.get());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        errno = errno_of(GetLastError());
    else if (dir != nullptr && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        errno = ELOOP;
    else if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        errno = EACCES;
    else
        return _waccess(path.get(), 2) == 0;
    return false;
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

bool sync_data(int descriptor)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (!FlushFileBuffers(handle)) {
        errno = errno_of(GetLastError());
        return false;
    }
    return true;
}

// Windows syncs no group of files with one call: each document goes on the disk before its close.
bool sync_before_close(int descriptor)
{
    return sync_data(descriptor);
}

bool sync_file_system(int)
{
    return true;
}

bool sync_directory_of(const char *)
{
    return true;
}

void sync_all_file_systems() {}

// A name in a directory is refused where it is a reparse point, a link's kind on Windows; a
// report or a journal is opened as a file that other programs may still read and write.
int open_on_system(directory *dir, const char *name, open_purpose purpose)
{
    const wide_text path = dir != nullptr ? wide_child(dir->path, name) : widened(name);
    if (path == nullptr)
        return -1;
    if (dir != nullptr) {
        const DWORD attributes = GetFileAttributesW(path.get());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            errno = errno_of(GetLastError());
            return -1;
        }
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            errno = ELOOP;
            return -1;
        }
    }
    if (purpose != open_purpose::add)
        return _wopen(path.get(), (purpose == open_purpose::update ? _O_RDWR : _O_RDONLY) |
                                      _O_BINARY | _O_NOINHERIT);
    const HANDLE handle = CreateFileW(path.get(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD last = GetLastError();
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(last);
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_BINARY | _O_WRONLY);
    if (fd < 0)
        CloseHandle(handle);
    return fd;
}

std::FILE *stream_of_descriptor(int descriptor, open_purpose purpose)
{
    return _fdopen(descriptor, purpose == open_purpose::read ? "rb" : "wb");
}

// Windows has no FIFOs: the open of a named pipe waits for nothing.
void wait_for_a_writer(std::FILE *) {}

// A lock on one byte far past any document's end: Windows locks keep others from the bytes they
// cover, and no run reads or writes there.
bool lock_for_run(int descriptor)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFEu;
    at.OffsetHigh = 0x7FFFFFFFu;
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0)
        return true;
    if (GetLastError() == ERROR_LOCK_VIOLATION) {
        errno = EWOULDBLOCK;
        return false;
    }
    return true;
}

int close_on_system(int descriptor)
{
    return _close(descriptor);
}

// FILETIME values, in 100-nanosecond steps; the second element of each is unused.
bool describe_descriptor(int descriptor, file_facts *facts)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info) == 0) {
        errno = errno_of(GetLastError());
        return false;
    }
    const auto value = [](const FILETIME &t) {
        return static_cast<std::int64_t>(std::uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime);
    };
    facts->identity.device = info.dwVolumeSerialNumber;
    facts->identity.inode = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    facts->links = info.nNumberOfLinks;
    facts->regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                     GetFileType(handle) == FILE_TYPE_DISK;
    facts->fifo = GetFileType(handle) == FILE_TYPE_PIPE;
    facts->size =
        static_cast<std::int64_t>(std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow);
    facts->times = file_times{{value(info.ftLastAccessTime), 0}, {value(info.ftLastWriteTime), 0}};
    return true;
}

stream_kind kind_of_stream(std::FILE *stream)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    switch (GetFileType(handle)) {
    case FILE_TYPE_DISK:
        return stream_kind::regular;
    case FILE_TYPE_PIPE:
        return stream_kind::pipe;
    case FILE_TYPE_CHAR:
        return GetConsoleMode(handle, &mode) != 0 ? stream_kind::terminal
                                                  : stream_kind::null_device;
    default:
        return stream_kind::other;
    }
}

// The runtime holds a descriptor's lock through each write, and the file's position moves on with
// it: the writes of threads go one after another to the end.
int descriptor_adding_to_end(std::FILE *stream)
{
    const int fd = _fileno(stream);
    return _lseeki64(fd, 0, SEEK_END) < 0 ? -1 : fd;
}

int descriptor_of_stream(std::FILE *stream)
{
    return _fileno(stream);
}

std::int64_t stream_position(std::FILE *stream)
{
    return _ftelli64(stream);
}

bool seek_stream(std::FILE *stream, std::int64_t position)
{
    return _fseeki64(stream, position, SEEK_SET) == 0;
}

bool cut_file_at(std::FILE *stream, std::int64_t size)
{
    return std::fflush(stream) == 0 && _chsize_s(_fileno(stream), size) == 0;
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
    const wide_text wide = widened(path);
    return wide != nullptr && _wremove(wide.get()) == 0;
}

// tessrez's calls of the system on POSIX systems: the standard streams and the file's length.

#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>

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

// off_t is 64 bits wide with large-file support, also where long is 32 bits, so that the length of
// a file of 2 GiB or more is found, and the file refused as too large.
std::int64_t file_length(std::FILE *stream)
{
    if (fseeko(stream, 0, SEEK_END) != 0)
        return -1;
    return ftello(stream);
}

long read_at(int descriptor, void *buffer, std::size_t size, std::int64_t offset)
{
    for (;;) {
        const ssize_t got = pread(descriptor, buffer, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return static_cast<long>(got);
    }
}

bool write_at(int descriptor, const void *buffer, std::size_t size, std::int64_t offset)
{
    for (;;) {
        const ssize_t n = pwrite(descriptor, buffer, size, static_cast<off_t>(offset));
        if (n >= 0 && static_cast<std::size_t>(n) == size)
            return true;
        if (n >= 0) {
            // a short write of two bytes: the device had no room for the second
            errno = ENOSPC;
            return false;
        }
        if (errno != EINTR)
            return false;
    }
}

std::int64_t descriptor_size(int descriptor)
{
    struct stat s {
    };
    if (fstat(descriptor, &s) != 0)
        return -1;
    return static_cast<std::int64_t>(s.st_size);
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

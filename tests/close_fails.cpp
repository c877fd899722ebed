// Loaded before the C library into a program under test: the first close of a descriptor open on
// the file that TESSREZ_CLOSE_FAILS names closes it and then fails with EIO, as a close does on a
// file system whose write-back failed.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int close(int fd)
{
    using close_function = int (*)(int);
    static const auto real = reinterpret_cast<close_function>(dlsym(RTLD_NEXT, "close"));
    static std::atomic<bool> failed{false};
    const char *path = std::getenv("TESSREZ_CLOSE_FAILS");
    bool fail = false;
    if (path != nullptr && !failed) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[4096];
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            fail = std::strcmp(target, path) == 0 && !failed.exchange(true);
        }
    }
    const int result = real(fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return result;
}

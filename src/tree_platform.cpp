// What tessrez-tree's calls of the system do alike on every system.

#include "tree_platform.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>

// Offers the text to the console first; only a result of 0 sends it on to descriptor 1.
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
        // A write that takes nothing would repeat this loop without progress, so it fails with an
        // errno callers can report.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        // After a short write, say 4 of 10 bytes, the loop goes on with the other 6.
        text += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// What tessrez-tree's calls of the system do alike on every system.

#include "tree/system/system.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Composes the per-system calls into the steps every system shares: writing text whole, climbing
// to a parent directory, splitting paths and opening files. Opens go through open_file_for_run,
// which open_beneath reaches after descending the directories and open_stream before wrapping the
// descriptor. When a later step fails, what was already opened is closed first and errno is set or
// restored afterwards, so the caller sees the real cause.
bool write_output(const char *text, std::size_t size)
{
    const char *const texts[] = {text};
    const int console = write_to_console(stdout, texts, 1);
    if (console != 0)
        return console > 0;
    // A write may take only part: if 4 of 10 bytes go, text moves on by 4 and 6 remain.
    while (size > 0) {
        const auto n = write_descriptor(1, text, size);
        if (n < 0)
            return false;
        // Without this, a write that takes nothing would repeat forever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        text += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

directory *open_parent_directory(directory *child, const file_identity &expected)
{
    directory *d = open_parent_as_it_is(child);
    if (d != nullptr && !same_file(directory_identity(d), expected)) {
        close_directory(d);
        errno = moved_directory;
        return nullptr;
    }
    return d;
}

bool is_absolute_path(const std::string &path)
{
    return !path.empty() && (is_separator(path[0]) || (path.size() > 1 && path[1] == ':'));
}

std::vector<std::string> path_parts(const std::string &path)
{
    std::vector<std::string> parts;
    // "a//b/./c" gives a, b, c. The bound includes path.size(), where a trailing separator yields
    // one last empty part, which is dropped.
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = at;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        const std::string part = path.substr(at, end - at);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

int open_file_for_run(directory *dir, const char *name, open_purpose purpose, file_facts *facts)
{
    const int descriptor = open_on_system(dir, name, purpose);
    // Null facts skip the description; if describing fails, the open fails as a whole.
    if (descriptor < 0 || facts == nullptr || describe_descriptor(descriptor, facts))
        return descriptor;
    const int error = errno;
    close_descriptor(descriptor);
    errno = error;
    return -1;
}

int open_beneath(const std::string &folder, const std::string &relative, open_purpose purpose,
                 file_facts *facts)
{
    const std::vector<std::string> parts = path_parts(relative);
    if (parts.empty()) {
        errno = ENOENT;
        return -1;
    }
    directory *d = open_directory(folder.c_str());
    // For "a/b/c" this opens a, then b, and leaves c for the file open. Each parent is closed once
    // its child is tried, and a failure leaves d null, which ends the loop.
    for (std::size_t i = 0; d != nullptr && i + 1 < parts.size(); ++i) {
        directory *sub = open_subdirectory(d, parts[i].c_str());
        const int error = errno;
        close_directory(d);
        errno = error;
        d = sub;
    }
    if (d == nullptr)
        return -1;
    const int fd = open_file_for_run(d, parts.back().c_str(), purpose, facts);
    const int error = errno;
    close_directory(d);
    errno = error;
    return fd;
}

std::FILE *open_stream(const char *path, open_purpose purpose, file_facts *facts)
{
    const int descriptor = open_file_for_run(nullptr, path, purpose, facts);
    if (descriptor < 0)
        return nullptr;
    std::FILE *stream = stream_of_descriptor(descriptor, purpose);
    // On success closing the stream closes the descriptor; on failure it must be closed here.
    if (stream == nullptr) {
        const int error = errno;
        close_descriptor(descriptor);
        errno = error;
    }
    return stream;
}

bool close_descriptor(int descriptor)
{
    // The descriptor is gone whatever close says, also when a signal cut it short.
    return close_on_system(descriptor) == 0 || errno == EINTR;
}

// tessrez-tree: the entries of a directory and which of them a walk takes: the listing, read
// whole and sorted; the --exclude patterns, matched against a walk's entries and a list's paths;
// the directories met before.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tree/find/walk_parts.h"
#include "tree/rules/settings.h"
#include "tree/system/system.h"

namespace walk_parts
{

bool seen_before(finder_parts &parts, const file_identity &identity)
{
    directories_seen &seen = parts.seen;
    const std::lock_guard<std::mutex> hold(seen.lock);
    return !seen.identities.emplace(identity.device, identity.inode).second;
}

directory_handle handle_of(directory *d)
{
    return directory_handle(d, close_directory);
}

// The path of an entry of the directory at path.
std::string child_path(const std::string &path, const std::string &name)
{
    std::string child = path;
    if (child.empty() || child.back() != '/')
        child += '/';
    return child + name;
}

// Reads the entries of the directory at path, sorted; a failure to read one, or the listing, is
// a failure of its own, in failures in the order they are handed on.
void list_entries(directory *dir, const std::string &path,
                  std::vector<std::pair<std::string, entry_kind>> &entries,
                  std::vector<found_file> &failures)
{
    const char *name = nullptr;
    entry_kind kind = entry_kind::other;
    int error = 0;
    std::vector<std::pair<std::string, int>> unreadable;
    while (read_entry(dir, &name, &kind, &error)) {
        if (error != 0)
            unreadable.emplace_back(name, error);
        else
            entries.emplace_back(name, kind);
    }
    const int listing_error = errno;
    std::sort(entries.begin(), entries.end());
    std::sort(unreadable.begin(), unreadable.end());
    if (listing_error != 0)
        failures.push_back(failure_item("Cannot read directory", path, listing_error));
    for (const auto &[n, e] : unreadable)
        failures.push_back(failure_item("Cannot read directory entry", child_path(path, n), e));
}

// The --exclude patterns, made once before the walk starts, and whether some entry matched each.
void prepare_patterns(finder_parts &parts)
{
    std::vector<exclude_pattern> &patterns = parts.patterns;
    patterns.clear();
    for (const std::string &given : parts.settings->excludes) {
        exclude_pattern p{given, false};
        while (p.text.size() > 1 && p.text.back() == '/') {
            p.text.pop_back();
            p.directories_only = true;
        }
        patterns.push_back(p);
    }
    parts.pattern_matched = std::make_unique<std::atomic<bool>[]>(patterns.size());
}

// One rule for walks and lists: an entry is left out when a pattern matches its path as printed,
// its path below its PATH, or its name; a pattern that ends in a slash leaves out directories
// only.
bool excluded(finder_parts &parts, const std::string &printed, const std::string &below,
              const std::string &name, bool is_directory)
{
    for (std::size_t i = 0; i < parts.patterns.size(); ++i) {
        const exclude_pattern &p = parts.patterns[i];
        if (p.directories_only && !is_directory)
            continue;
        const char *text = p.text.c_str();
        if (matches_pattern(text, printed.c_str()) || matches_pattern(text, below.c_str()) ||
            matches_pattern(text, name.c_str())) {
            parts.pattern_matched[i] = true;
            return true;
        }
    }
    return false;
}

// A listed path has no PATH above it that the run knows: each directory in it, and the file, is
// matched as an entry of a walk would be, with each end of its path after a slash as the path
// below a PATH.
bool listed_path_excluded(finder_parts &parts, const std::string &path)
{
    if (parts.patterns.empty())
        return false;
    for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
        const bool is_directory = end != std::string::npos;
        const std::string entry = is_directory ? path.substr(0, end) : path;
        const std::size_t last = entry.find_last_of('/');
        const std::string name = last == std::string::npos ? entry : entry.substr(last + 1);
        if (!name.empty()) {
            for (std::size_t from = 0; from != std::string::npos;) {
                if (excluded(parts, entry, entry.substr(from), name, is_directory))
                    return true;
                const std::size_t slash = entry.find('/', from);
                from = slash == std::string::npos ? slash : slash + 1;
            }
        }
        if (!is_directory)
            return false;
    }
}

bool excluding(const finder_parts &parts)
{
    return !parts.patterns.empty();
}

std::vector<std::string> unmatched_excludes(const finder_parts &parts)
{
    std::vector<std::string> unmatched;
    for (std::size_t i = 0; i < parts.patterns.size(); ++i)
        if (!parts.pattern_matched[i])
            unmatched.push_back(parts.settings->excludes[i]);
    return unmatched;
}

} // namespace walk_parts

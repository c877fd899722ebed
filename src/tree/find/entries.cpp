// tessrez-tree: the entries of a directory and which of them a walk takes: the listing, read
// whole, kept compact and sorted; the --exclude patterns, matched against a walk's entries and a
// list's paths; the directories met before.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tree/find/finder.h"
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

// One allocation at most, for the jobs make the paths of the files they take under the lock of
// the walk.
void make_child_path(std::string &child, const std::string &path, const char *name)
{
    child.reserve(path.size() + 1 + std::strlen(name));
    child.assign(path);
    if (child.empty() || child.back() != '/')
        child += '/';
    child += name;
}

// A name is added to the last block, or to a new one twice its size, up to a mebibyte, or larger
// for a name that needs it: the blocks made before never move.
void entry_listing::add(const char *name, entry_kind kind)
{
    const std::size_t length = std::strlen(name) + 2;
    if (blocks.empty() || blocks.back().size - blocks.back().used < length) {
        const std::size_t last = blocks.empty() ? 2048 : blocks.back().size;
        const std::size_t size = std::max(std::min<std::size_t>(2 * last, 1 << 20), length);
        blocks.push_back(block{std::make_unique<char[]>(size), size, 0});
    }
    block &b = blocks.back();
    char *entry = b.bytes.get() + b.used;
    entry[0] = static_cast<char>(kind);
    std::memcpy(entry + 1, name, length - 1);
    b.used += length;
    ++count;
}

// The order is made once, at the size the entries need, and sorted as strcmp compares: by the
// bytes of the names, unsigned.
void entry_listing::sort()
{
    order.clear();
    order.reserve(count);
    for (const block &b : blocks)
        for (std::size_t at = 0; at < b.used; at += std::strlen(b.bytes.get() + at + 1) + 2)
            order.push_back(b.bytes.get() + at);
    std::sort(order.begin(), order.end(),
              [](const char *a, const char *b) { return std::strcmp(a + 1, b + 1) < 0; });
}

// Whether the entry is a document that an earlier run did, to be left out of the listing: taken
// by this run's walk, of its shard, and not left out by --exclude; counted as found then. The
// texts are the caller's, kept from one entry to the next.
bool left_out_as_done(finder_parts &parts, const std::string &path, std::size_t below,
                      const char *name, std::string &name_text, std::string &child)
{
    const tree_options &settings = *parts.settings;
    name_text.assign(name);
    if (!has_taken_suffix(settings, name_text))
        return false;
    make_child_path(child, path, name);
    if (!parts.done_before(child) || !in_shard(settings, child))
        return false;
    if (excluding(parts) && excluded(parts, child, child.substr(below), name_text, false))
        return false;
    ++parts.found;
    ++parts.left_out_done;
    if (parts.not_taken)
        parts.not_taken(child);
    return true;
}

// Reads the entries of the directory at path, sorted; a failure to read one, or the listing, is
// a failure of its own, in failures in the order they are handed on. The documents that an
// earlier run did are left out as they are read, so that a huge directory the run is resumed in
// costs only what it has left to take.
void list_entries(finder_parts &parts, directory *dir, const std::string &path, std::size_t below,
                  entry_listing &entries, std::vector<found_file> &failures)
{
    const char *name = nullptr;
    entry_kind kind = entry_kind::other;
    int error = 0;
    std::vector<std::pair<std::string, int>> unreadable;
    std::string name_text, child;
    const bool resumed = static_cast<bool>(parts.done_before);
    while (read_entry(dir, &name, &kind, &error)) {
        if (error != 0)
            unreadable.emplace_back(name, error);
        else if (!resumed || kind != entry_kind::regular ||
                 !left_out_as_done(parts, path, below, name, name_text, child))
            entries.add(name, kind);
    }
    const int listing_error = errno;
    entries.sort();
    std::sort(unreadable.begin(), unreadable.end());
    if (listing_error != 0)
        failures.push_back(failure_item("Cannot read directory", path, listing_error));
    for (const auto &[n, e] : unreadable)
        failures.push_back(failure_item("Cannot read directory entry", child_path(path, n), e));
}

namespace
{

// A pattern as given: one that ends in a slash is of directories only, without its slash.
exclude_pattern pattern_of(const std::string &given)
{
    exclude_pattern p{given, false};
    while (p.text.size() > 1 && p.text.back() == '/') {
        p.text.pop_back();
        p.directories_only = true;
    }
    return p;
}

// Whether a pattern matches an entry: its path as printed, its path below its PATH, or its name;
// a pattern of directories only a directory.
bool entry_matches(const exclude_pattern &p, const std::string &printed, const std::string &below,
                   const std::string &name, bool is_directory)
{
    if (p.directories_only && !is_directory)
        return false;
    const char *text = p.text.c_str();
    return matches_pattern(text, printed.c_str()) || matches_pattern(text, below.c_str()) ||
           matches_pattern(text, name.c_str());
}

// Whether match holds for a directory that the file at path is in, or for the file, each matched
// as an entry of a walk: with its path as printed, its path below its PATH and its name. A path
// walked to has only the directories below its PATH, from below; a path not walked to (below 0)
// has each directory in it, with each end of its path after a slash as the path below a PATH.
template <typename match_entry>
bool some_entry_of_path(const std::string &path, std::size_t below, const match_entry &match)
{
    for (std::size_t end = path.find('/', below);; end = path.find('/', end + 1)) {
        const bool is_directory = end != std::string::npos;
        const std::string entry = is_directory ? path.substr(0, end) : path;
        const std::size_t last = entry.find_last_of('/');
        const std::string name = last == std::string::npos ? entry : entry.substr(last + 1);
        if (!name.empty()) {
            for (std::size_t from = below; from != std::string::npos;) {
                if (match(entry, entry.substr(from), name, is_directory))
                    return true;
                const std::size_t slash = below > 0 ? std::string::npos : entry.find('/', from);
                from = slash == std::string::npos ? slash : slash + 1;
            }
        }
        if (!is_directory)
            return false;
    }
}

} // namespace

// The --exclude patterns, made once before the walk starts, and whether some entry matched each.
void prepare_patterns(finder_parts &parts)
{
    std::vector<exclude_pattern> &patterns = parts.patterns;
    patterns.clear();
    std::transform(parts.settings->excludes.begin(), parts.settings->excludes.end(),
                   std::back_inserter(patterns), pattern_of);
    parts.pattern_matched = std::make_unique<std::atomic<bool>[]>(patterns.size());
}

// One rule for walks and lists: an entry is left out when a pattern matches its path as printed,
// its path below its PATH, or its name; a pattern that ends in a slash leaves out directories
// only.
bool excluded(finder_parts &parts, const std::string &printed, const std::string &below,
              const std::string &name, bool is_directory)
{
    for (std::size_t i = 0; i < parts.patterns.size(); ++i) {
        if (entry_matches(parts.patterns[i], printed, below, name, is_directory)) {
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
    return some_entry_of_path(
        path, 0,
        [&parts](const std::string &entry, const std::string &below, const std::string &name,
                 bool is_directory) { return excluded(parts, entry, below, name, is_directory); });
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

bool pattern_takes_file(const std::string &pattern, const std::string &path, std::size_t below)
{
    const walk_parts::exclude_pattern p = walk_parts::pattern_of(pattern);
    return walk_parts::some_entry_of_path(
        path, below,
        [&p](const std::string &entry, const std::string &entry_below, const std::string &name,
             bool is_directory) {
            return walk_parts::entry_matches(p, entry, entry_below, name, is_directory);
        });
}

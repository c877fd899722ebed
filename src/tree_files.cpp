#include "tree_files.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "file_run.h"
#include "tree_failure.h"
#include "tree_settings.h"

namespace
{

// Files found and not yet taken. Bounded, so that memory does not grow with the tree.
constexpr std::size_t queue_length = 256;

// The walk keeps the directories above it open up to this depth; below it, it goes back up through
// "..", checked to be the directory it left.
constexpr std::size_t held_levels = 64;

std::mutex queue_lock;
// Two conditions, so that a change wakes only the side that waits for it: the jobs wait for a file
// (or the end), the walk for room in the queue (or the end of the handing on). Each is signalled
// only when its wait can be over: the queue no longer empty, or half empty again.
std::condition_variable file_waiting, room_waiting;
std::deque<found_file> queue;
bool walk_over = false;
bool handing_on = true;
std::atomic<std::size_t> found{0};
std::atomic<bool> walk_abandoned{false};
std::thread walker;
// The run's settings, given before the walk starts.
const tree_options *settings = nullptr;

// The directories walked so far, so that one met again (operands that overlap, a tree mounted
// inside itself) is walked once.
std::set<std::pair<std::uint64_t, std::uint64_t>> directories_seen;

bool seen_before(const file_identity &identity)
{
    return !directories_seen.emplace(identity.device, identity.inode).second;
}

void hand_on(found_file file)
{
    if (!in_shard(*settings, file.path))
        return;
    ++found;
    std::unique_lock<std::mutex> hold(queue_lock);
    if (queue.size() >= queue_length)
        room_waiting.wait(hold, [] { return queue.size() <= queue_length / 2 || !handing_on; });
    if (!handing_on)
        return;
    const bool was_empty = queue.empty();
    queue.push_back(std::move(file));
    if (was_empty)
        file_waiting.notify_all();
}


void hand_on_failure(const char *message, const std::string &path, int error)
{
    found_file f;
    f.path = path;
    f.failure = failure_text(program, message, path.c_str(), error);
    f.reason = message;
    hand_on(std::move(f));
}

void hand_on_repeat(const std::string &path)
{
    found_file f;
    f.path = path;
    f.repeat = true;
    hand_on(std::move(f));
}

using directory_handle = std::shared_ptr<directory>;

directory_handle handle_of(directory *d)
{
    return directory_handle(d, close_directory);
}

// One directory of the walk: its entries, read whole and sorted, and the next one to take.
struct level {
    directory_handle dir; // null while the walk is below it
    file_identity identity;
    std::vector<std::pair<std::string, entry_kind>> entries;
    std::size_t next = 0;
    std::size_t path_length = 0; // of the directory's path
};

// Reads the entries of the directory at path; a failure to read one, or the listing, is a
// failure of its own.
void read_entries(level &l, const std::string &path)
{
    const char *name = nullptr;
    entry_kind kind = entry_kind::other;
    int error = 0;
    std::vector<std::pair<std::string, int>> unreadable;
    while (read_entry(l.dir.get(), &name, &kind, &error)) {
        if (error != 0)
            unreadable.emplace_back(name, error);
        else
            l.entries.emplace_back(name, kind);
    }
    const int listing_error = errno;
    std::sort(l.entries.begin(), l.entries.end());
    std::sort(unreadable.begin(), unreadable.end());
    if (listing_error != 0)
        hand_on_failure("Cannot read directory", path, listing_error);
    for (const auto &[n, e] : unreadable) {
        std::string entry = path;
        if (entry.back() != '/')
            entry += '/';
        entry += n;
        hand_on_failure("Cannot read directory entry", entry, e);
    }
}

bool excluded(const std::string &below, const std::string &name);

// Depth first without recursion, so that no depth of the tree runs out of stack. The walk holds
// open the directories above it, to a bounded depth, and the queue those whose files wait.
void walk_tree(directory *top, const std::string &operand)
{
    std::vector<level> levels;
    std::string path = operand;
    // where the path below the operand starts
    const std::size_t below = operand.size() + (operand.empty() || operand.back() != '/');
    levels.emplace_back();
    levels.back().dir = handle_of(top);
    levels.back().identity = directory_identity(top);
    levels.back().path_length = path.size();
    if (seen_before(levels.back().identity)) {
        hand_on_repeat(path);
        return;
    }
    read_entries(levels.back(), path);

    while (!levels.empty() && !walk_abandoned) {
        level &l = levels.back();
        if (l.next == l.entries.size()) {
            const directory_handle child = l.dir;
            levels.pop_back();
            if (levels.empty())
                break;
            level &parent = levels.back();
            path.resize(parent.path_length);
            if (parent.dir != nullptr)
                continue;
            // Back up through the child: the parent must be the directory it was.
            parent.dir = handle_of(open_parent_directory(child.get(), parent.identity));
            if (parent.dir == nullptr) {
                // Nothing below it can be reached safely any more; the failure says so.
                hand_on_failure("Cannot read directory", path, errno);
                return;
            }
            continue;
        }
        const auto &[name, kind] = l.entries[l.next++];
        path.resize(l.path_length);
        if (path.empty() || path.back() != '/')
            path += '/';
        path += name;
        if (excluded(path.substr(below), name))
            continue;
        if (kind == entry_kind::regular && has_djvu_suffix(name)) {
            found_file f;
            f.path = path;
            f.dir = l.dir;
            f.name = name;
            hand_on(std::move(f));
            continue;
        }
        if (kind != entry_kind::directory)
            continue;
        errno = 0;
        directory *sub = open_subdirectory(l.dir.get(), name.c_str());
        if (sub == nullptr) {
            if (errno != ENOENT) // an entry gone since it was listed is not missed
                hand_on_failure("Cannot read directory", path, errno);
            continue;
        }
        level next;
        next.dir = handle_of(sub);
        next.identity = directory_identity(sub);
        next.path_length = path.size();
        if (seen_before(next.identity)) {
            hand_on_repeat(path);
            continue;
        }
        if (levels.size() >= held_levels)
            l.dir.reset(); // reopened through the child when the walk comes back to it
        levels.push_back(std::move(next));
        read_entries(levels.back(), path);
    }
}

// Whether an entry is left out: a pattern with a slash is matched against its path below the
// operand, one without against its name, as rsync and tar users expect.
bool excluded(const std::string &below, const std::string &name)
{
    for (const std::string &pattern : settings->excludes)
        if (matches_pattern(pattern.c_str(),
                            (pattern.find('/') != std::string::npos ? below : name).c_str()))
            return true;
    return false;
}

// A listed path has no operand above it: a pattern with a slash is matched against the path and
// each of its ends after a slash, one without against its last name.
bool listed_path_excluded(const std::string &path)
{
    const std::size_t last = path.find_last_of('/');
    const std::string name = last == std::string::npos ? path : path.substr(last + 1);
    for (std::size_t from = 0; from != std::string::npos;) {
        if (excluded(path.substr(from), name))
            return true;
        const std::size_t slash = path.find('/', from);
        from = slash == std::string::npos ? slash : slash + 1;
    }
    return false;
}

void walk_operand(const std::string &operand)
{
    file_identity identity;
    bool is_directory = false;
    if (!identify_path(operand.c_str(), &identity, &is_directory) || !is_directory) {
        found_file f;
        f.path = operand;
        hand_on(std::move(f));
        return;
    }
    errno = 0;
    directory *top = open_directory(operand.c_str());
    if (top == nullptr) {
        hand_on_failure("Cannot read directory", operand, errno);
        return;
    }
    walk_tree(top, operand);
}

} // namespace

bool has_djvu_suffix(const std::string &name)
{
    const auto ends_with = [&name](const char *suffix) {
        const std::size_t n = std::strlen(suffix);
        if (name.size() < n)
            return false;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = name[name.size() - n + k];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != suffix[k])
                return false;
        }
        return true;
    };
    return ends_with(".djvu") || ends_with(".djv");
}

void start_finding_files(const tree_options &run_settings, std::FILE *list)
{
    settings = &run_settings;
    walker = std::thread([list] {
        for (const std::string &operand : settings->operands) {
            if (walk_abandoned)
                break;
            walk_operand(operand);
        }
        // Each path of the list is taken as an operand is, as soon as it is read.
        if (list != nullptr) {
            const int end_of_path = settings->null_separated ? 0 : int{'\n'};
            std::string path;
            int c = 0;
            errno = 0;
            while (!walk_abandoned && (c = std::getc(list)) != EOF) {
                if (c != end_of_path) {
                    path += static_cast<char>(c);
                    continue;
                }
                if (!path.empty() && !listed_path_excluded(path))
                    walk_operand(path);
                path.clear();
            }
            if (!path.empty() && !walk_abandoned && !listed_path_excluded(path))
                walk_operand(path);
            if (std::ferror(list))
                hand_on_failure("Cannot read the file list", settings->files_from, errno);
            if (list != stdin)
                std::fclose(list);
        }
        const std::lock_guard<std::mutex> hold(queue_lock);
        walk_over = true;
        file_waiting.notify_all();
    });
}

bool next_found_file(found_file &file)
{
    std::unique_lock<std::mutex> hold(queue_lock);
    file_waiting.wait(hold, [] { return !queue.empty() || walk_over || !handing_on; });
    if (queue.empty() || !handing_on)
        return false;
    file = std::move(queue.front());
    queue.pop_front();
    // A walk that waits for room is woken once half the queue is free, not at each file taken.
    if (queue.size() == queue_length / 2)
        room_waiting.notify_one();
    return true;
}

void abandon_finding_files()
{
    walk_abandoned = true;
}

bool finding_was_abandoned()
{
    return walk_abandoned;
}

void stop_handing_on_files()
{
    const std::lock_guard<std::mutex> hold(queue_lock);
    handing_on = false;
    queue.clear();
    file_waiting.notify_all();
    room_waiting.notify_all();
}

void finish_finding_files()
{
    if (walker.joinable())
        walker.join();
}

std::size_t files_found()
{
    return found;
}

bool finding_is_over()
{
    const std::lock_guard<std::mutex> hold(queue_lock);
    return walk_over;
}

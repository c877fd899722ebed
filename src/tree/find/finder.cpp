#include "tree/find/finder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "file_run.h"
#include "tree/find/walk_parts.h"
#include "tree/rules/settings.h"
#include "tree/text/failure.h"
#include "tree/text/messages.h"

namespace walk_parts
{

// Files found and not yet taken. Bounded, so that memory does not grow with the tree; each holds
// its directory open, so the bound is lower under a low limit of open files.
std::size_t queue_length = 256;

// The walk keeps the directories above it open up to this depth, lower under a low limit of open
// files; below it, the walk alone goes back up through "..", checked to be the directory it left,
// and the walk the jobs share opens a directory again from its PATH, checked the same way.
std::size_t held_levels = 64;

// Bounds the descriptors that the walk holds, whatever the tree's depth: what the limit leaves
// after the standard streams, the report, the journal, the list and each job's file and the
// directories it holds while it lists one; a job that holds more files open at once holds each,
// and may hold the directory of each.
void bound_descriptors(long limit, long jobs, long files_a_job)
{
    const long reserved = 16 + (4 + 2 * (files_a_job - 1)) * jobs;
    const auto room = static_cast<std::size_t>(limit - reserved > 8 ? limit - reserved : 8);
    queue_length = std::clamp<std::size_t>(room / 3, 2, 256);
    held_levels = std::clamp<std::size_t>(room / 3, 2, 64);
}

// The files a job takes from the shared walk under one hold of its lock.
constexpr std::size_t files_taken_at_a_time = 8;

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
std::atomic<std::size_t> gone{0}; // entries listed and gone from their directory before opened

// A directory listed and gone before the walk opened it (moved or removed by another program):
// named, and counted, never passed over in silence.
void note_gone(const std::string &path)
{
    ++gone;
    write_error_text(std::string(program) + ": " + path + ": gone during the walk\n");
}
std::thread walker;
// The run's settings, given before the walk starts.
const tree_options *settings = nullptr;

// Whether what the walk found is this run's: in its shard, and then counted as found.
bool accepted(const found_file &file)
{
    if (!in_shard(*settings, file.path))
        return false;
    ++found;
    return true;
}

// Hands on files, in order, under one hold of the queue.
void hand_on_in_order(found_file *files, std::size_t count)
{
    std::unique_lock<std::mutex> hold(queue_lock);
    if (queue.size() >= queue_length)
        room_waiting.wait(hold, [] { return queue.size() <= queue_length / 2 || !handing_on; });
    if (!handing_on)
        return;
    const bool was_empty = queue.empty();
    for (std::size_t i = 0; i < count; ++i)
        queue.push_back(std::move(files[i]));
    if (was_empty)
        file_waiting.notify_all();
}

void hand_on(found_file file)
{
    if (accepted(file))
        hand_on_in_order(&file, 1);
}

// The files a directory's walk finds, handed on a few at a time: the walk and the jobs then take
// the queue's lock once for many files. Whatever else the walk hands on goes after those found
// before it, so the order stays the walk's.
class found_in_directory
{
  public:
    void add(found_file file)
    {
        if (!accepted(file))
            return;
        files.push_back(std::move(file));
        if (files.size() == size)
            hand_on_all();
    }
    void hand_on_all()
    {
        if (!files.empty())
            hand_on_in_order(files.data(), files.size());
        files.clear();
    }

  private:
    static constexpr std::size_t size = 32;
    std::vector<found_file> files;
};

found_file failure_item(const char *message, const std::string &path, int error)
{
    found_file f;
    f.path = path;
    f.failure = failure_text(program, message, path.c_str(), error);
    f.line = failure_line(message, path.c_str(), error);
    f.reason = message;
    return f;
}

found_file repeat_item(const std::string &path)
{
    found_file f;
    f.path = path;
    f.repeat = true;
    return f;
}

void hand_on_failure(const char *message, const std::string &path, int error)
{
    hand_on(failure_item(message, path, error));
}

void hand_on_repeat(const std::string &path)
{
    hand_on(repeat_item(path));
}

// One directory of the walk: its entries, read whole and sorted, and the next one to take.
struct level {
    directory_handle dir; // null while the walk is below it
    file_identity identity;
    std::vector<std::pair<std::string, entry_kind>> entries;
    std::size_t next = 0;
    std::size_t path_length = 0; // of the directory's path
};

void read_entries(level &l, const std::string &path)
{
    std::vector<found_file> failures;
    list_entries(l.dir.get(), path, l.entries, failures);
    for (found_file &f : failures)
        hand_on(std::move(f));
}

// Depth first without recursion, so that no depth of the tree runs out of stack. The walk holds
// open the directories above it, to a bounded depth, and the queue those whose files wait.
void walk_tree(directory *top, const std::string &operand)
{
    found_in_directory found_here;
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
            found_here.hand_on_all();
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
        if (excluding() && excluded(path, path.substr(below), name, kind == entry_kind::directory))
            continue;
        if (kind == entry_kind::regular && has_taken_suffix(*settings, name)) {
            found_file f;
            f.path = path;
            f.dir = l.dir;
            f.name = name;
            f.below = below;
            found_here.add(std::move(f));
            continue;
        }
        if (kind != entry_kind::directory)
            continue;
        found_here.hand_on_all();
        directory *sub = open_subdirectory(l.dir.get(), name.c_str());
        if (sub == nullptr) {
            if (errno == ENOENT)
                note_gone(path);
            else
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

// Walks the directory top, named operand, open already.
void walk_directory(directory *top, const std::string &operand)
{
    if (shared)
        walk_shared_directory(top, operand);
    else
        walk_tree(top, operand);
}

// An operand: a directory is walked, a link to one followed here; anything else is a file to
// take, opened by its path as tessrez opens it.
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
    directory *top = open_directory(operand.c_str());
    if (top == nullptr) {
        hand_on_failure("Cannot read directory", operand, errno);
        return;
    }
    walk_directory(top, operand);
}

// The folder the run was started in, with a separator after it; set before the walk starts.
std::string folder_prefix;

// A listed file that cannot be reached fails as a document that cannot be opened does.
found_file document_failure(const char *message, const std::string &path, int error)
{
    found_file f;
    f.path = path;
    f.failure = failure_text("tessrez", message, path.c_str(), error);
    f.line = failure_line(message, path.c_str(), error);
    f.reason = message;
    return f;
}

// A listed path below the folder the run was started in is opened a part at a time from that
// folder, as a walk opens what it finds: no link in it is followed, also one put in place of a
// directory between the listing and the run. A listed path that is itself a link is not a
// regular file. An absolute path outside that folder is taken as an operand.
void walk_listed_path(const std::string &path)
{
    std::string below = path;
    if (is_absolute_path(path)) {
        if (folder_prefix.empty() || path.compare(0, folder_prefix.size(), folder_prefix) != 0) {
            walk_operand(path);
            return;
        }
        below = path.substr(folder_prefix.size());
    }
    const std::vector<std::string> parts = path_parts(below);
    directory *d = parts.empty() ? nullptr : open_directory(".");
    if (d == nullptr) {
        walk_operand(path);
        return;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        directory *sub = open_subdirectory(d, parts[i].c_str());
        const int error = errno;
        close_directory(d);
        if (sub == nullptr) {
            hand_on(document_failure("Cannot open djvu file.", path, error));
            return;
        }
        d = sub;
    }
    const std::string &last = parts.back();
    entry_kind kind = entry_kind::other;
    if (!kind_of_entry(d, last.c_str(), &kind)) {
        const int error = errno;
        close_directory(d);
        hand_on(document_failure("Cannot open djvu file.", path, error));
        return;
    }
    if (kind == entry_kind::directory) {
        directory *top = open_subdirectory(d, last.c_str());
        const int error = errno;
        close_directory(d);
        if (top == nullptr)
            hand_on_failure("Cannot read directory", path, error);
        else
            walk_directory(top, path);
        return;
    }
    if (kind == entry_kind::other) {
        close_directory(d);
        hand_on(document_failure("Not a regular file", path, 0));
        return;
    }
    // a list takes the names a walk takes
    if (!has_taken_suffix(*settings, last)) {
        close_directory(d);
        return;
    }
    found_file f;
    f.path = path;
    f.dir = handle_of(d);
    f.name = last;
    hand_on(std::move(f));
}

} // namespace walk_parts

using namespace walk_parts;

void start_finding_files(const tree_options &run_settings, std::FILE *list, long open_file_limit)
{
    settings = &run_settings;
    bound_descriptors(open_file_limit, run_settings.jobs,
                      static_cast<long>(files_at_once(run_settings)));
    prepare_patterns();
    shared = run_settings.jobs > 1;
    if (list != nullptr) {
        folder_prefix = run_folder();
        if (!folder_prefix.empty() && !is_separator(folder_prefix.back()))
            folder_prefix += '/';
    }
    walker = std::thread([list] {
        for (const std::string &operand : settings->operands) {
            if (walk_abandoned)
                break;
            walk_operand(operand);
        }
        // Each path of the list is taken as an operand is, as soon as it is read.
        if (list != nullptr) {
            wait_for_a_writer(list);
            const int end_of_path = settings->null_separated ? 0 : int{'\n'};
            std::string path;
            int c = 0;
            errno = 0;
            while (!walk_abandoned && (c = std::getc(list)) != EOF) {
                if (c != end_of_path) {
                    path += static_cast<char>(c);
                    continue;
                }
                // once the run is stopped, a path read from a list that was waited on is not
                // taken: the walk may have been left to end with the process
                if (walk_abandoned)
                    return;
                if (!path.empty() && !listed_path_excluded(path))
                    walk_listed_path(path);
                path.clear();
            }
            if (walk_abandoned)
                return;
            if (!path.empty() && !listed_path_excluded(path))
                walk_listed_path(path);
            if (std::ferror(list))
                hand_on_failure("Cannot read the file list", settings->files_from, errno);
            if (list != stdin)
                close_stream(list);
        }
        const std::lock_guard<std::mutex> hold(queue_lock);
        walk_over = true;
        file_waiting.notify_all();
    });
}

bool next_found_file(found_file &file, bool wait, files_in_hand *hand)
{
    if (hand != nullptr && !hand->files.empty()) {
        file = std::move(hand->files.front());
        hand->files.pop_front();
        return true;
    }
    std::unique_lock<std::mutex> hold(queue_lock);
    for (;;) {
        if (wait)
            file_waiting.wait(hold, [] {
                return !queue.empty() || shared_levels_left() || shared_walk_over() || !handing_on;
            });
        if (!handing_on)
            return false;
        if (!queue.empty()) {
            file = std::move(queue.front());
            queue.pop_front();
            // A walk that waits for room is woken once half the queue is free, not at each file
            // taken.
            if (queue.size() == queue_length / 2)
                room_waiting.notify_one();
            return true;
        }
        if (next_shared_file(hold, file)) {
            if (hand != nullptr && handing_on)
                more_shared_files(hand->files, files_taken_at_a_time - 1);
            return handing_on;
        }
        if (!wait || (shared_walk_over() && queue.empty()))
            return false;
    }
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
    // A walk ended by a stop may be waiting on a list that does not end (a pipe whose writer
    // lingers): it is left to end with the process.
    if (walk_abandoned && walker.joinable())
        walker.detach();
    if (walker.joinable())
        walker.join();
    if (shared)
        count_rest_of_shared_walk();
}

std::size_t entries_gone()
{
    return gone;
}

std::size_t files_found()
{
    return found;
}

bool finding_is_over()
{
    const std::lock_guard<std::mutex> hold(queue_lock);
    return shared_walk_over();
}

std::vector<std::string> excludes_that_matched_nothing()
{
    return unmatched_excludes();
}

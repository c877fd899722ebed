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

namespace walk_parts
{

// Bounds the descriptors that the walk holds, whatever the tree's depth: what the limit leaves
// after the standard streams, the report, the journal, the list and each job's file and the
// directories it holds while it lists one; a job that holds more files open at once holds each,
// and may hold the directory of each.
void bound_descriptors(finder_parts &parts, long limit, long jobs, long files_a_job)
{
    const long reserved = 16 + (4 + 2 * (files_a_job - 1)) * jobs;
    const auto room = static_cast<std::size_t>(limit - reserved > 8 ? limit - reserved : 8);
    parts.queue_length = std::clamp<std::size_t>(room / 3, 2, 256);
    parts.held_levels = std::clamp<std::size_t>(room / 3, 2, 64);
}

// The files a job takes from the shared walk under one hold of its lock.
constexpr std::size_t files_taken_at_a_time = 8;

// Whether what the walk found is this run's: in its shard, and then counted as found.
bool accepted(finder_parts &parts, const found_file &file)
{
    if (!in_shard(*parts.settings, file.path)) {
        if (parts.not_taken && file.failure.empty() && !file.repeat)
            parts.not_taken(file.path);
        return false;
    }
    ++parts.found;
    if (file.reason == vanished_reason)
        ++parts.gone;
    return true;
}

// Hands on files, in order, under one hold of the queue.
void hand_on_in_order(finder_parts &parts, found_file *files, std::size_t count)
{
    handing &h = parts.handing;
    const std::size_t queue_length = parts.queue_length;
    std::unique_lock<std::mutex> hold(h.lock);
    if (h.queue.size() >= queue_length)
        h.room_waiting.wait(hold, [&h, queue_length] {
            return h.queue.size() <= queue_length / 2 || !h.handing_on;
        });
    if (!h.handing_on)
        return;
    const bool was_empty = h.queue.empty();
    for (std::size_t i = 0; i < count; ++i)
        h.queue.push_back(std::move(files[i]));
    if (was_empty)
        h.file_waiting.notify_all();
}

void hand_on(finder_parts &parts, found_file file)
{
    if (accepted(parts, file))
        hand_on_in_order(parts, &file, 1);
}

// The files a directory's walk finds, handed on a few at a time: the walk and the jobs then take
// the queue's lock once for many files. Whatever else the walk hands on goes after those found
// before it, so the order stays the walk's.
class found_in_directory
{
  public:
    explicit found_in_directory(finder_parts &walk_parts) : parts(walk_parts) {}
    void add(found_file file)
    {
        if (!accepted(parts, file))
            return;
        files.push_back(std::move(file));
        if (files.size() == size)
            hand_on_all();
    }
    void hand_on_all()
    {
        if (!files.empty())
            hand_on_in_order(parts, files.data(), files.size());
        files.clear();
    }

  private:
    static constexpr std::size_t size = 32;
    finder_parts &parts;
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

// A directory listed and gone before the walk opened it (moved or removed by another program):
// handed on as a failure, so that the job names it, gives it its row and fails the run, never
// passing its files over in silence.
found_file gone_item(const std::string &path, int error)
{
    return failure_item(vanished_reason, path, error);
}

found_file repeat_item(const std::string &path)
{
    found_file f;
    f.path = path;
    f.repeat = true;
    return f;
}

void hand_on_failure(finder_parts &parts, const char *message, const std::string &path, int error)
{
    hand_on(parts, failure_item(message, path, error));
}

void hand_on_repeat(finder_parts &parts, const std::string &path)
{
    hand_on(parts, repeat_item(path));
}

// One directory of the walk: its entries, read whole and sorted, and the next one to take.
struct level {
    directory_handle dir; // null while the walk is below it
    file_identity identity;
    entry_listing entries;
    std::size_t next = 0;
    std::size_t path_length = 0; // of the directory's path
};

void read_entries(finder_parts &parts, level &l, const std::string &path, std::size_t below)
{
    std::vector<found_file> failures;
    list_entries(parts, l.dir.get(), path, below, l.entries, failures);
    for (found_file &f : failures)
        hand_on(parts, std::move(f));
}

// Depth first without recursion, so that no depth of the tree runs out of stack. The walk holds
// open the directories above it, to a bounded depth, and the queue those whose files wait.
void walk_tree(finder_parts &parts, directory *top, const std::string &operand)
{
    found_in_directory found_here(parts);
    std::vector<level> levels;
    std::string path = operand;
    // where the path below the operand starts
    const std::size_t below = operand.size() + (operand.empty() || operand.back() != '/');
    levels.emplace_back();
    levels.back().dir = handle_of(top);
    levels.back().identity = directory_identity(top);
    levels.back().path_length = path.size();
    if (seen_before(parts, levels.back().identity)) {
        hand_on_repeat(parts, path);
        return;
    }
    read_entries(parts, levels.back(), path, below);

    std::string name; // the entry's, kept from one entry to the next
    while (!levels.empty() && !parts.walk_abandoned) {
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
                hand_on_failure(parts, "Cannot read directory", path, errno);
                return;
            }
            continue;
        }
        const entry_kind kind = l.entries.kind(l.next);
        name.assign(l.entries.name(l.next++));
        path.resize(l.path_length);
        if (path.empty() || path.back() != '/')
            path += '/';
        path += name;
        if (excluding(parts) &&
            excluded(parts, path, path.substr(below), name, kind == entry_kind::directory))
            continue;
        if (kind == entry_kind::regular && has_taken_suffix(*parts.settings, name)) {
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
            const int error = errno;
            hand_on(parts, vanished_error(error)
                               ? gone_item(path, error)
                               : failure_item("Cannot read directory", path, error));
            continue;
        }
        level next;
        next.dir = handle_of(sub);
        next.identity = directory_identity(sub);
        next.path_length = path.size();
        if (seen_before(parts, next.identity)) {
            hand_on_repeat(parts, path);
            continue;
        }
        if (levels.size() >= parts.held_levels)
            l.dir.reset(); // reopened through the child when the walk comes back to it
        levels.push_back(std::move(next));
        read_entries(parts, levels.back(), path, below);
    }
}

// Walks the directory top, named operand, open already.
void walk_directory(finder_parts &parts, directory *top, const std::string &operand)
{
    if (parts.shared)
        walk_shared_directory(parts, top, operand);
    else
        walk_tree(parts, top, operand);
}

// An operand: a directory is walked, a link to one followed here; anything else is a file to
// take, opened by its path as tessrez opens it.
void walk_operand(finder_parts &parts, const std::string &operand)
{
    file_identity identity;
    bool is_directory = false;
    if (!identify_path(operand.c_str(), &identity, &is_directory) || !is_directory) {
        found_file f;
        f.path = operand;
        hand_on(parts, std::move(f));
        return;
    }
    directory *top = open_directory(operand.c_str());
    if (top == nullptr) {
        hand_on_failure(parts, "Cannot read directory", operand, errno);
        return;
    }
    walk_directory(parts, top, operand);
}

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
void walk_listed_path(finder_parts &parts, const std::string &path)
{
    std::string below = path;
    if (is_absolute_path(path)) {
        const std::string &prefix = parts.folder_prefix;
        if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) {
            walk_operand(parts, path);
            return;
        }
        below = path.substr(prefix.size());
    }
    const std::vector<std::string> names = path_parts(below);
    directory *d = names.empty() ? nullptr : open_directory(".");
    if (d == nullptr) {
        walk_operand(parts, path);
        return;
    }
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        directory *sub = open_subdirectory(d, names[i].c_str());
        const int error = errno;
        close_directory(d);
        if (sub == nullptr) {
            hand_on(parts, document_failure("Cannot open djvu file.", path, error));
            return;
        }
        d = sub;
    }
    const std::string &last = names.back();
    entry_kind kind = entry_kind::other;
    if (!kind_of_entry(d, last.c_str(), &kind)) {
        const int error = errno;
        close_directory(d);
        hand_on(parts, document_failure("Cannot open djvu file.", path, error));
        return;
    }
    if (kind == entry_kind::directory) {
        directory *top = open_subdirectory(d, last.c_str());
        const int error = errno;
        close_directory(d);
        if (top == nullptr)
            hand_on_failure(parts, "Cannot read directory", path, error);
        else
            walk_directory(parts, top, path);
        return;
    }
    if (kind == entry_kind::other) {
        close_directory(d);
        hand_on(parts, document_failure("Not a regular file", path, 0));
        return;
    }
    // a list takes the names a walk takes
    if (!has_taken_suffix(*parts.settings, last)) {
        close_directory(d);
        return;
    }
    found_file f;
    f.path = path;
    f.dir = handle_of(d);
    f.name = last;
    hand_on(parts, std::move(f));
}

// Each path of the list is taken as an operand is, as soon as it is read. The list is closed at
// its end, unless it is standard input; false when the run was stopped meanwhile.
bool walk_list(finder_parts &parts, std::FILE *list)
{
    wait_for_a_writer(list);
    const int end_of_path = parts.settings->null_separated ? 0 : int{'\n'};
    std::string path;
    int c = 0;
    errno = 0;
    // set by another thread, at any time
    const std::atomic<bool> &abandoned = parts.walk_abandoned;
    while (!abandoned.load() && (c = std::getc(list)) != EOF) {
        if (c != end_of_path) {
            path += static_cast<char>(c);
            continue;
        }
        // once the run is stopped, a path read from a list that was waited on is not taken: the
        // walk may have been left to end with the process
        if (abandoned.load())
            return false;
        if (!path.empty() && !listed_path_excluded(parts, path))
            walk_listed_path(parts, path);
        path.clear();
    }
    if (abandoned.load())
        return false;
    if (!path.empty() && !listed_path_excluded(parts, path))
        walk_listed_path(parts, path);
    if (std::ferror(list))
        hand_on_failure(parts, "Cannot read the file list", parts.settings->files_from, errno);
    if (list != stdin)
        close_stream(list);
    return true;
}

// The feeder holds the parts it walks with, so that a walk left to end with the process after a
// stop never outlives them.
void feed_walk(const std::shared_ptr<finder_parts> &walk, std::FILE *list)
{
    finder_parts &parts = *walk;
    for (const std::string &operand : parts.settings->operands) {
        if (parts.walk_abandoned)
            break;
        walk_operand(parts, operand);
    }
    if (list != nullptr && !walk_list(parts, list))
        return;
    handing &h = parts.handing;
    const std::lock_guard<std::mutex> hold(h.lock);
    h.walk_over = true;
    h.file_waiting.notify_all();
}

} // namespace walk_parts

using namespace walk_parts;

finder::finder() : parts(std::make_shared<finder_parts>()) {}

// A finder that goes while its walk is still on (the run ended by an exception) stops the walk,
// which is left to end with the process and holds the parts it uses.
finder::~finder()
{
    if (!parts->walker.joinable())
        return;
    abandon();
    stop_handing_on();
    parts->walker.detach();
}

void finder::start(const tree_options &settings, std::FILE *list, long open_file_limit)
{
    parts->settings = &settings;
    bound_descriptors(*parts, open_file_limit, settings.jobs,
                      static_cast<long>(files_at_once(settings)));
    prepare_patterns(*parts);
    parts->shared = settings.jobs > 1;
    if (list != nullptr) {
        std::string &prefix = parts->folder_prefix;
        prefix = run_folder();
        if (!prefix.empty() && !is_separator(prefix.back()))
            prefix += '/';
    }
    parts->walker = std::thread(feed_walk, parts, list);
}

void finder::leave_out_done(std::function<bool(const std::string &)> done)
{
    parts->done_before = std::move(done);
}

void finder::tell_files_not_taken(std::function<void(const std::string &)> note)
{
    parts->not_taken = std::move(note);
}

bool finder::next_file(found_file &file, bool wait, hand *in_hand)
{
    if (in_hand != nullptr && !in_hand->files.empty()) {
        file = std::move(in_hand->files.front());
        in_hand->files.pop_front();
        return true;
    }
    finder_parts &p = *parts;
    handing &h = p.handing;
    std::unique_lock<std::mutex> hold(h.lock);
    for (;;) {
        if (wait)
            h.file_waiting.wait(hold, [&p, &h] {
                return !h.queue.empty() || shared_levels_left(h) || shared_walk_over(p) ||
                       !h.handing_on;
            });
        if (!h.handing_on)
            return false;
        if (!h.queue.empty()) {
            file = std::move(h.queue.front());
            h.queue.pop_front();
            // A walk that waits for room is woken once half the queue is free, not at each file
            // taken.
            if (h.queue.size() == p.queue_length / 2)
                h.room_waiting.notify_one();
            return true;
        }
        if (next_shared_file(p, hold, file)) {
            if (in_hand != nullptr && h.handing_on)
                more_shared_files(h, in_hand->files, files_taken_at_a_time - 1);
            return h.handing_on;
        }
        if (!wait || (shared_walk_over(p) && h.queue.empty()))
            return false;
    }
}

void finder::abandon()
{
    parts->walk_abandoned = true;
}

bool finder::was_abandoned() const
{
    return parts->walk_abandoned;
}

void finder::stop_handing_on()
{
    handing &h = parts->handing;
    const std::lock_guard<std::mutex> hold(h.lock);
    h.handing_on = false;
    h.queue.clear();
    h.file_waiting.notify_all();
    h.room_waiting.notify_all();
}

void finder::finish()
{
    std::thread &walker = parts->walker;
    // A walk ended by a stop may be waiting on a list that does not end (a pipe whose writer
    // lingers): it is left to end with the process.
    if (parts->walk_abandoned && walker.joinable())
        walker.detach();
    if (walker.joinable())
        walker.join();
    if (parts->shared)
        count_rest_of_shared_walk(*parts);
}

std::size_t finder::entries_gone() const
{
    return parts->gone;
}

std::size_t finder::files_done_before() const
{
    return parts->left_out_done;
}

std::size_t finder::files_found() const
{
    return parts->found;
}

bool finder::is_over() const
{
    handing &h = parts->handing;
    const std::lock_guard<std::mutex> hold(h.lock);
    return shared_walk_over(*parts);
}

std::vector<std::string> finder::excludes_that_matched_nothing() const
{
    return unmatched_excludes(*parts);
}

// tessrez-tree: the walk that every job shares, with more than one job. The jobs take the entries
// of the directories listed so far, the newest first, and list each directory they meet
// themselves, so that listing goes as fast as taking; one thread (the feeder) only lists each
// PATH and reads the file list. A directory is held open while an entry of it waits, and beyond
// the levels a walk may hold, let go and opened again from its PATH.

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tree/find/walk_parts.h"
#include "tree/text/failure.h"

namespace walk_parts
{

namespace
{

std::unique_ptr<shared_level> listed_level(finder_parts &parts, directory_handle dir,
                                           const directory_handle &top, const std::string &path,
                                           std::size_t below)
{
    auto l = std::make_unique<shared_level>();
    l->identity = directory_identity(dir.get());
    l->top = top != nullptr ? top : dir;
    l->dir = std::move(dir);
    l->path = path;
    l->below = below;
    std::vector<found_file> failures;
    list_entries(parts, l->dir.get(), path, below, l->entries, failures);
    for (auto f = failures.rbegin(); f != failures.rend(); ++f)
        if (accepted(parts, *f))
            l->failures.push_back(std::move(*f));
    // Chosen here, by the job that lists the directory, beside the others: a file of another
    // shard costs its path and its hash, no more.
    std::string name_text, entry_path;
    l->entries.keep_only([&](const char *name, entry_kind kind) {
        name_text.assign(name);
        const bool document =
            kind == entry_kind::regular && has_taken_suffix(*parts.settings, name_text);
        if (!document && kind != entry_kind::directory)
            return false;
        make_child_path(entry_path, path, name);
        if (excluding(parts) && excluded(parts, entry_path, entry_path.substr(below), name_text,
                                         kind == entry_kind::directory))
            return false;
        if (document && !in_shard(*parts.settings, entry_path)) {
            if (parts.not_taken)
                parts.not_taken(entry_path);
            return false;
        }
        if (document)
            ++parts.found;
        return true;
    });
    return l;
}

// Opens and lists the directory name inside parent: its level, or null with what the walk hands
// on instead in *item, if anything: a failure to open it, or a directory met again.
std::unique_ptr<shared_level>
enter_subdirectory(finder_parts &parts, const directory_handle &parent, const directory_handle &top,
                   const std::string &name, const std::string &path, std::size_t below,
                   found_file *item, bool *has_item)
{
    *has_item = false;
    directory *sub = open_subdirectory(parent.get(), name.c_str());
    if (sub == nullptr) {
        const int error = errno;
        *item = vanished_error(error) ? gone_item(path, error)
                                      : failure_item("Cannot read directory", path, error);
        *has_item = true;
        return nullptr;
    }
    directory_handle handle = handle_of(sub);
    if (seen_before(parts, directory_identity(sub))) {
        *item = repeat_item(path);
        *has_item = true;
        return nullptr;
    }
    return listed_level(parts, std::move(handle), top, path, below);
}

// Opens a level that was let go again, from its PATH a name at a time with no link followed:
// false, with errno set, when it is no longer the directory that was listed (ENOENT).
bool hold_level(shared_level &l)
{
    if (l.dir != nullptr)
        return true;
    directory_handle d = l.top;
    const std::string below = l.below < l.path.size() ? l.path.substr(l.below) : std::string();
    for (const std::string &part : path_parts(below)) {
        directory *sub = open_subdirectory(d.get(), part.c_str());
        if (sub == nullptr)
            return false;
        d = handle_of(sub);
    }
    if (!same_file(directory_identity(d.get()), l.identity)) {
        errno = ENOENT; // another directory has taken its name
        return false;
    }
    l.dir = std::move(d);
    return true;
}

// Lets go of the directories of the levels deepest in the stack but the newest, so that no more
// than held_levels are open, whatever the tree's depth. Under the lock of the handing, for its
// levels.
void let_levels_go(const std::vector<std::unique_ptr<shared_level>> &levels,
                   std::size_t held_levels)
{
    auto open = static_cast<std::size_t>(
        std::count_if(levels.begin(), levels.end(),
                      [](const std::unique_ptr<shared_level> &l) { return l->dir != nullptr; }));
    for (std::size_t i = 0; open > held_levels && i + 1 < levels.size(); ++i) {
        if (levels[i]->dir != nullptr) {
            levels[i]->dir.reset();
            --open;
        }
    }
}

} // namespace

bool shared_levels_left(const handing &h)
{
    return !h.levels_to_take.empty();
}

// Whether every file has been found: the feeder is over and no job lists a directory or has one
// left to take. Under the lock of the handing.
bool shared_walk_over(const finder_parts &parts)
{
    const handing &h = parts.handing;
    return h.walk_over && (!parts.shared || (h.levels_to_take.empty() && h.listing == 0));
}

// The next file of the shared walk, taken under hold, which is given up while a directory is
// listed: true with it, or false when no level has an entry left now.
bool next_shared_file(finder_parts &parts, std::unique_lock<std::mutex> &hold, found_file &file)
{
    handing &h = parts.handing;
    while (!h.levels_to_take.empty() && h.handing_on) {
        shared_level &top = *h.levels_to_take.back();
        if (!top.failures.empty()) {
            file = std::move(top.failures.back());
            top.failures.pop_back();
            return true;
        }
        if (top.next == top.entries.size()) {
            h.levels_to_take.pop_back();
            continue;
        }
        if (!hold_level(top)) {
            const int error = errno;
            file = vanished_error(error) ? gone_item(top.path, error)
                                         : failure_item("Cannot read directory", top.path, error);
            h.levels_to_take.pop_back();
            if (accepted(parts, file))
                return true;
            continue;
        }
        const bool is_directory = top.entries.kind(top.next) == entry_kind::directory;
        std::string name = top.entries.name(top.next++);
        std::string path;
        make_child_path(path, top.path, name.c_str());
        const directory_handle parent = top.dir;
        const directory_handle operand_top = top.top;
        const std::size_t below = top.below;
        if (top.next == top.entries.size())
            h.levels_to_take.pop_back(); // its directory stays open while an entry needs it
        if (!is_directory) {
            file.path = std::move(path);
            file.dir = parent;
            file.name = std::move(name);
            file.below = below;
            file.failure.clear();
            file.reason.clear();
            file.repeat = false;
            return true;
        }
        ++h.listing;
        hold.unlock();
        found_file item;
        bool has_item = false;
        std::unique_ptr<shared_level> sub =
            enter_subdirectory(parts, parent, operand_top, name, path, below, &item, &has_item);
        hold.lock();
        --h.listing;
        if (sub != nullptr) {
            h.levels_to_take.push_back(std::move(sub));
            let_levels_go(h.levels_to_take, parts.held_levels);
            h.file_waiting.notify_all();
        } else if (h.listing == 0) {
            h.file_waiting.notify_all(); // the walk may be over
        }
        if (has_item && accepted(parts, item)) {
            file = std::move(item);
            return true;
        }
    }
    return false;
}

void more_shared_files(handing &h, std::deque<found_file> &into, std::size_t room)
{
    while (room > 0 && !h.levels_to_take.empty() && h.handing_on) {
        shared_level &top = *h.levels_to_take.back();
        if (!top.failures.empty() || top.dir == nullptr || top.next == top.entries.size() ||
            top.entries.kind(top.next) == entry_kind::directory)
            return;
        found_file file;
        file.name = top.entries.name(top.next++);
        make_child_path(file.path, top.path, file.name.c_str());
        file.dir = top.dir;
        file.below = top.below;
        into.push_back(std::move(file));
        --room;
        if (top.next == top.entries.size())
            h.levels_to_take.pop_back();
    }
}

// After the jobs: the rest of the shared walk is listed, only to count the files in it.
void count_rest_of_shared_walk(finder_parts &parts)
{
    std::vector<std::unique_ptr<shared_level>> rest;
    {
        const std::lock_guard<std::mutex> hold(parts.handing.lock);
        rest = std::move(parts.handing.levels_to_take);
        parts.handing.levels_to_take.clear();
    }
    while (!rest.empty() && !parts.walk_abandoned) {
        shared_level &top = *rest.back();
        if (top.next == top.entries.size()) {
            rest.pop_back();
            continue;
        }
        const bool is_directory = top.entries.kind(top.next) == entry_kind::directory;
        const std::string name = top.entries.name(top.next++);
        if (!is_directory)
            continue; // counted when its directory was listed
        if (!hold_level(top)) {
            rest.pop_back();
            continue;
        }
        std::string path;
        make_child_path(path, top.path, name.c_str());
        found_file item;
        bool has_item = false;
        std::unique_ptr<shared_level> sub =
            enter_subdirectory(parts, top.dir, top.top, name, path, top.below, &item, &has_item);
        if (has_item)
            accepted(parts, item);
        if (sub != nullptr) {
            rest.push_back(std::move(sub));
            let_levels_go(rest, parts.held_levels);
        }
    }
}

// Hands the directory top, named operand, open already, to the walk the jobs share.
void walk_shared_directory(finder_parts &parts, directory *top, const std::string &operand)
{
    directory_handle handle = handle_of(top);
    if (seen_before(parts, directory_identity(top))) {
        hand_on_repeat(parts, operand);
        return;
    }
    const std::size_t below = operand.size() + (operand.empty() || operand.back() != '/');
    std::unique_ptr<shared_level> l =
        listed_level(parts, std::move(handle), nullptr, operand, below);
    handing &h = parts.handing;
    const std::lock_guard<std::mutex> hold(h.lock);
    h.levels_to_take.push_back(std::move(l));
    let_levels_go(h.levels_to_take, parts.held_levels);
    h.file_waiting.notify_all();
}

} // namespace walk_parts

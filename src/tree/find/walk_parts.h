// tessrez-tree: the parts of a finder, which only the walk's own units see: what the walk alone
// (with one job) and the walk that the jobs share (with more) hold in common, and the steps of
// listing a directory. What is set before the walk starts is only read afterwards; what threads
// share is a type with its lock beside it, or atomic.
#ifndef TESSREZ_TREE_WALK_PARTS_H
#define TESSREZ_TREE_WALK_PARTS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tree/find/found_file.h"
#include "tree/rules/settings.h"
#include "tree/system/system.h"

namespace walk_parts
{

using directory_handle = std::shared_ptr<directory>;

// The entries of a directory, read whole and sorted by name, as compactly as a huge directory
// needs: each name is kept once, after a byte for its kind and ended by a NUL, in blocks that never
// move once made (each twice the size of the last, up to a mebibyte), and the order is one pointer
// a name. An entry costs the length of its name and 10 bytes; its path is made when it is taken.
class entry_listing
{
  public:
    void add(const char *name, entry_kind kind);
    // Puts the entries in the byte order of their names, once every entry is added.
    void sort();
    // Keeps, in their order, the entries for which keep(name, kind) is true.
    template <typename keep_entry> void keep_only(const keep_entry &keep)
    {
        std::size_t kept = 0;
        for (const char *entry : order)
            if (keep(entry + 1, static_cast<entry_kind>(entry[0])))
                order[kept++] = entry;
        order.resize(kept);
    }
    std::size_t size() const { return order.size(); }
    const char *name(std::size_t i) const { return order[i] + 1; }
    entry_kind kind(std::size_t i) const { return static_cast<entry_kind>(order[i][0]); }

  private:
    struct block {
        std::unique_ptr<char[]> bytes;
        std::size_t size, used;
    };
    std::vector<block> blocks;
    std::size_t count = 0;
    std::vector<const char *> order;
};

// A directory listed for the shared walk: its entries, sorted and chosen as it is listed, taken
// one at a time by whichever job comes next, after the failures of reading it.
struct shared_level {
    directory_handle dir;   // null while let go, under a low limit of open files
    directory_handle top;   // the PATH it is below, from which it is opened again
    file_identity identity; // what it must be when opened again
    std::string path;
    std::size_t below = 0; // where the path below the operand starts
    // the documents of its shard and the directories, neither left out
    entry_listing entries;
    std::size_t next = 0;
    std::vector<found_file> failures; // the last to hand on first
};

// What the walk hands the jobs, and the jobs' shared walk, all under lock.
struct handing {
    std::mutex lock;
    // Two conditions, so that a change wakes only the side that waits for it: the jobs wait for a
    // file (or the end), the walk for room in the queue (or the end of the handing on). Each is
    // signalled only when its wait can be over: the queue no longer empty, or half empty again.
    std::condition_variable file_waiting, room_waiting;
    std::deque<found_file> queue; // files found and not yet taken
    bool walk_over = false;       // the feeder is over
    bool handing_on = true;       // no stop yet
    // The shared walk: the levels with entries left, the newest last, and the number of jobs
    // listing a directory now.
    std::vector<std::unique_ptr<shared_level>> levels_to_take;
    std::size_t listing = 0;
};

// The directories walked so far, under lock, so that one met again (operands that overlap, a tree
// mounted inside itself) is walked once.
struct directories_seen {
    std::mutex lock;
    std::set<std::pair<std::uint64_t, std::uint64_t>> identities;
};

// An --exclude pattern, made once before the walk starts: without the slash that ends a pattern
// of directories.
struct exclude_pattern {
    std::string text;
    bool directories_only;
};

} // namespace walk_parts

struct finder_parts {
    // Set before the walk starts, and only read then.
    const tree_options *settings = nullptr;
    // Files found and not yet taken. Bounded, so that memory does not grow with the tree; each
    // holds its directory open, so the bound is lower under a low limit of open files.
    std::size_t queue_length = 256;
    // The walk keeps the directories above it open up to this depth, lower under a low limit of
    // open files; below it, the walk alone goes back up through "..", checked to be the directory
    // it left, and the walk the jobs share opens a directory again from its PATH, checked the
    // same way.
    std::size_t held_levels = 64;
    bool shared = false;       // whether the jobs share the walk
    std::string folder_prefix; // the folder the run was started in, a separator after it
    std::vector<walk_parts::exclude_pattern> patterns;
    // whether some entry matched each pattern, set by whichever thread matched it
    std::unique_ptr<std::atomic<bool>[]> pattern_matched;

    walk_parts::handing handing;
    walk_parts::directories_seen seen;
    std::atomic<std::size_t> found{0};
    std::atomic<bool> walk_abandoned{false};
    std::atomic<std::size_t> gone{0}; // directories listed and gone before opened, this run's
    // Whether an earlier run did the file at a path, for a resume: such a file is left out, and
    // counted, as its directory is listed. Set before the walk starts.
    std::function<bool(const std::string &)> done_before;
    // Told of each document the walk leaves out as another shard's or as done before, by its
    // path: a file this run does not take, though it is there. Set before the walk starts.
    std::function<void(const std::string &)> not_taken;
    std::atomic<std::size_t> left_out_done{0};
    std::thread walker; // the feeder
};

namespace walk_parts
{

directory_handle handle_of(directory *d);

// Whether a directory was walked already; records it.
bool seen_before(finder_parts &parts, const file_identity &identity);
// Whether what the walk found is this run's: in its shard, and then counted as found (and as
// gone, for a directory gone).
bool accepted(finder_parts &parts, const found_file &file);
// A directory listed and gone before the walk opened it: a failure of its own, counted once it
// is this run's.
found_file gone_item(const std::string &path, int error);
found_file failure_item(const char *message, const std::string &path, int error);
found_file repeat_item(const std::string &path);
void hand_on_repeat(finder_parts &parts, const std::string &path);
// The path of an entry of the directory at path.
std::string child_path(const std::string &path, const std::string &name);
// The entries of the directory at path, sorted, and the failures of reading it; the documents
// that an earlier run did are left out, and counted as found. below is where the path below the
// PATH it is under starts.
void list_entries(finder_parts &parts, directory *dir, const std::string &path, std::size_t below,
                  entry_listing &entries, std::vector<found_file> &failures);
// Makes into child the path of an entry of the directory at path.
void make_child_path(std::string &child, const std::string &path, const char *name);
// Whether an entry is left out by --exclude: printed is its path as printed, below its path below
// the PATH it was found under.
bool excluded(finder_parts &parts, const std::string &printed, const std::string &below,
              const std::string &name, bool is_directory);
// Whether the run has --exclude patterns at all.
bool excluding(const finder_parts &parts);
// Makes the --exclude patterns of the settings, before the walk starts.
void prepare_patterns(finder_parts &parts);
// Whether a listed path is left out: each directory in it, and the file, matched as an entry of a
// walk would be.
bool listed_path_excluded(finder_parts &parts, const std::string &path);
// The --exclude patterns that left out nothing, as given.
std::vector<std::string> unmatched_excludes(const finder_parts &parts);

// The feeder's thread: walks the operands, then the paths of list, and says when it is over.
void feed_walk(const std::shared_ptr<finder_parts> &parts, std::FILE *list);

// Hands the directory top, named operand, open already, to the jobs' walk.
void walk_shared_directory(finder_parts &parts, directory *top, const std::string &operand);
// Under the lock of the handing: whether a listed level has entries left, and whether every file
// is found.
bool shared_levels_left(const handing &h);
bool shared_walk_over(const finder_parts &parts);
// The next file of the shared walk, taken under hold, which is given up while a directory is
// listed: true with it, or false when no level has an entry left now.
bool next_shared_file(finder_parts &parts, std::unique_lock<std::mutex> &hold, found_file &file);
// Under the lock of the handing: up to room more files of the shared walk, while the newest
// level's next entries are files; no directory is listed.
void more_shared_files(handing &h, std::deque<found_file> &into, std::size_t room);
// After the jobs: the rest of the shared walk is listed, only to count the files in it.
void count_rest_of_shared_walk(finder_parts &parts);

} // namespace walk_parts

#endif

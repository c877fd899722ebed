// tessrez-tree: what the walk alone (tree_files, with one job) and the walk that the jobs share
// (tree_shared_walk, with more) hold in common: the lock of the files found and its condition,
// the run's settings, the counts, and the steps of listing a directory. Set before the walk
// starts, and under queue_lock where it says so.
#ifndef TESSREZ_TREE_WALK_PARTS_H
#define TESSREZ_TREE_WALK_PARTS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tree/find/found_file.h"
#include "tree/rules/settings.h"
#include "tree/system/system.h"

namespace walk_parts
{

extern std::mutex queue_lock;
extern std::condition_variable file_waiting; // a file to take, or the end (under queue_lock)
extern bool walk_over;                       // the feeder is over (under queue_lock)
extern bool handing_on;                      // no stop yet (under queue_lock)
extern std::atomic<std::size_t> found;
extern std::atomic<bool> walk_abandoned;
extern const tree_options *settings;
extern std::size_t held_levels; // the directories a walk holds open at most

using directory_handle = std::shared_ptr<directory>;
directory_handle handle_of(directory *d);

// Whether a directory was walked already; records it.
bool seen_before(const file_identity &identity);
// Whether what the walk found is this run's: in its shard, and then counted as found.
bool accepted(const found_file &file);
// A directory listed and gone before the walk opened it: named and counted.
void note_gone(const std::string &path);
found_file failure_item(const char *message, const std::string &path, int error);
found_file repeat_item(const std::string &path);
void hand_on_repeat(const std::string &path);
// The path of an entry of the directory at path.
std::string child_path(const std::string &path, const std::string &name);
// The entries of the directory at path, sorted, and the failures of reading it.
void list_entries(directory *dir, const std::string &path,
                  std::vector<std::pair<std::string, entry_kind>> &entries,
                  std::vector<found_file> &failures);
// Whether an entry is left out by --exclude: printed is its path as printed, below its path below
// the PATH it was found under.
bool excluded(const std::string &printed, const std::string &below, const std::string &name,
              bool is_directory);
// Whether the run has --exclude patterns at all.
bool excluding();
// Makes the --exclude patterns of settings, before the walk starts.
void prepare_patterns();
// Whether a listed path is left out: each directory in it, and the file, matched as an entry of a
// walk would be.
bool listed_path_excluded(const std::string &path);
// The --exclude patterns that left out nothing, as given.
std::vector<std::string> unmatched_excludes();

// The walk that the jobs share: whether this run has one, set before the walk starts.
extern bool shared;
// Hands the directory top, named operand, open already, to the jobs' walk.
void walk_shared_directory(directory *top, const std::string &operand);
// Under queue_lock: whether a listed level has entries left, and whether every file is found.
bool shared_levels_left();
bool shared_walk_over();
// The next file of the shared walk, taken under hold, which is given up while a directory is
// listed: true with it, or false when no level has an entry left now.
bool next_shared_file(std::unique_lock<std::mutex> &hold, found_file &file);
// Under queue_lock: up to room more files of the shared walk, while the newest level's next
// entries are files; no directory is listed.
void more_shared_files(std::deque<found_file> &into, std::size_t room);
// After the jobs: the rest of the shared walk is listed, only to count the files in it.
void count_rest_of_shared_walk();

} // namespace walk_parts

#endif

// tessrez-tree: the files a run has written, waiting in groups until their writes are on the disk,
// and only then named as rewritten: their rows go to the report, and their records of the times
// they were left with to the journal, so that a crash of the machine leaves no row that says a
// file was rewritten while its fields never reached the disk. One thread syncs a group while the
// jobs go on with their next files and hand in the next group.
#ifndef TESSREZ_TREE_SYNC_GROUP_H
#define TESSREZ_TREE_SYNC_GROUP_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tree/system/system.h"

// A file whose taking is done: what waits for its writes to be on the disk. A file not written
// waits too, only so that the rows keep the order of the files.
struct written_file {
    bool written = false;     // whether a field of it was written
    std::uint64_t device = 0; // of its file system
    std::string path;         // as printed
    std::string row;          // its row of the report; empty for none
    bool times_after = false; // whether it has a record of the times it was left with
    file_identity identity{};
    file_times times{};
};

class sync_group
{
  public:
    sync_group() = default;
    sync_group(const sync_group &) = delete;
    sync_group &operator=(const sync_group &) = delete;
    ~sync_group() { finish(); }

    // Starts the thread that syncs: each group handed in is made durable, with one sync of each
    // file system it is on, then handed to write_out. A sync that fails is handed to failed, with
    // its line, and nothing is written out any more.
    void start(std::function<void(const std::vector<written_file> &)> write_out,
               std::function<void(const std::string &)> failed);
    bool started() const { return thread.joinable(); }

    // Whether the group holds a descriptor on the file system of device, to sync it by; take_device
    // gives it one, which it closes at its end.
    bool holds_device(std::uint64_t device);
    void take_device(std::uint64_t device, int descriptor);

    // Hands a written file in, to go out with its group; waits only while very many wait.
    void hand_in(written_file file);

    // A sync failed (here or in a job): no field may be written any more.
    void fail(const std::string &line);
    bool failed() const { return sync_failed; }

    // Syncs and writes out everything handed in, then ends the thread and closes the descriptors.
    void finish();

  private:
    void settle_groups();

    std::function<void(const std::vector<written_file> &)> write_out;
    std::function<void(const std::string &)> on_failure;
    std::mutex lock; // over all below but the thread and the failure flag
    std::condition_variable woken, room;
    std::vector<written_file> waiting;
    std::map<std::uint64_t, int> file_systems; // a descriptor on each, by device
    bool ending = false;
    std::atomic<bool> sync_failed{false};
    std::thread thread;
};

// The files that may wait at once: a group's rows are short, but a stalled disk must not make the
// run hold every file's.
constexpr std::size_t sync_group_room = 8192;

// A group is synced once this many files wait, or this long after its first came.
constexpr std::size_t sync_group_enough = 2048;
constexpr std::chrono::milliseconds sync_group_gathering{50};

#endif

#include "tree/run/sync_group.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tree/system/system.h"
#include "tree/text/failure.h"

void sync_group::start(std::function<void(const std::vector<written_file> &)> writes_out,
                       std::function<void(const std::string &)> failed)
{
    write_out = std::move(writes_out);
    on_failure = std::move(failed);
    thread = std::thread([this] { settle_groups(); });
}

bool sync_group::holds_device(std::uint64_t device)
{
    const std::lock_guard<std::mutex> hold(lock);
    return file_systems.count(device) != 0;
}

void sync_group::take_device(std::uint64_t device, int descriptor)
{
    const std::lock_guard<std::mutex> hold(lock);
    if (!file_systems.emplace(device, descriptor).second)
        close_descriptor(descriptor);
}

void sync_group::hand_in(written_file file)
{
    std::unique_lock<std::mutex> hold(lock);
    room.wait(hold, [this] { return waiting.size() < sync_group_room || ending; });
    waiting.push_back(std::move(file));
    hold.unlock();
    woken.notify_one();
}

void sync_group::fail(const std::string &line)
{
    if (sync_failed.exchange(true))
        return;
    on_failure(line);
}

// Takes what waits as one group, whatever came while the last was synced: one sync of each file
// system it is on covers every file of it. The descriptors are each the first file's of their
// file system, opened read-only again; the sync is of the file system, not of that file.
void sync_group::settle_groups()
{
    begin_job_thread();
    std::vector<written_file> group;
    for (;;) {
        std::map<std::uint64_t, int> descriptors;
        {
            std::unique_lock<std::mutex> hold(lock);
            woken.wait(hold, [this] { return !waiting.empty() || ending; });
            // A sync costs about the same for one file as for many: a group gathers until many
            // wait, or for a moment at most, so that a slow run's rows do not lag.
            woken.wait_for(hold, sync_group_gathering,
                           [this] { return waiting.size() >= sync_group_enough || ending; });
            if (waiting.empty())
                break;
            group.clear();
            group.swap(waiting);
            descriptors = file_systems;
        }
        room.notify_all();
        std::map<std::uint64_t, const written_file *> on_file_system;
        for (const written_file &f : group) {
            if (f.written)
                on_file_system.emplace(f.device, &f);
        }
        for (const auto &device : on_file_system) {
            if (sync_failed)
                break;
            const auto held = descriptors.find(device.first);
            if (held != descriptors.end() && !sync_file_system(held->second))
                fail(failure_line("Cannot sync", device.second->path.c_str(), errno));
        }
        if (!sync_failed)
            write_out(group);
    }
    end_job_thread();
}

void sync_group::finish()
{
    if (!thread.joinable())
        return;
    {
        const std::lock_guard<std::mutex> hold(lock);
        ending = true;
    }
    woken.notify_one();
    room.notify_all();
    thread.join();
    for (const auto &held : file_systems)
        close_descriptor(held.second);
    file_systems.clear();
}

// The least work that setting the resolution of every page of single-page DjVu files in a tree can
// take, as a yardstick for tessrez-tree in the benchmark: the same kind of walk (one thread, entries
// by their d_type, directories relative to their parent) and the same threads taking the files,
// but per file only openat, one pread of the first 64 bytes, one pwrite of the field when it
// differs, and close. It checks only what finding the field needs; it prints nothing.
//
//   least_work JOBS DIRECTORY DPI

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

std::mutex lock;
std::condition_variable file_waiting, room_waiting; // woken as tessrez-tree wakes its own
std::deque<std::pair<int, std::string>> queue; // directory descriptor, name
bool over = false;
std::atomic<long> rewritten{0};
int dpi = 300;

void walk(int dir)
{
    DIR *d = fdopendir(dup(dir));
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            entries.emplace_back(e->d_name, e->d_type);
    closedir(d);
    std::sort(entries.begin(), entries.end());
    for (const auto &[name, type] : entries) {
        if (type == DT_DIR) {
            const int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                walk(sub); // closed by the last file that needs it: never, here; a bounded tree
            continue;
        }
        if (type != DT_REG || name.size() < 5 || name.compare(name.size() - 5, 5, ".djvu") != 0)
            continue;
        std::unique_lock<std::mutex> hold(lock);
        if (queue.size() >= 256)
            room_waiting.wait(hold, [] { return queue.size() <= 128; });
        const bool was_empty = queue.empty();
        queue.emplace_back(dir, name);
        if (was_empty)
            file_waiting.notify_all();
    }
}

void take()
{
    for (;;) {
        std::pair<int, std::string> f;
        {
            std::unique_lock<std::mutex> hold(lock);
            file_waiting.wait(hold, [] { return !queue.empty() || over; });
            if (queue.empty())
                return;
            f = std::move(queue.front());
            queue.pop_front();
            if (queue.size() == 128)
                room_waiting.notify_one();
        }
        const int fd = openat(f.first, f.second.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        unsigned char b[64];
        const ssize_t n = pread(fd, b, sizeof b, 0);
        // AT&T FORM len DJVU INFO len data: the field at 24 + 6
        if (n >= 32 && std::memcmp(b, "AT&TFORM", 8) == 0 && std::memcmp(b + 12, "DJVUINFO", 8) == 0) {
            const unsigned char field[2] = {static_cast<unsigned char>(dpi & 0xFF),
                                            static_cast<unsigned char>(dpi >> 8)};
            if (std::memcmp(b + 30, field, 2) != 0 && pwrite(fd, field, 2, 30) == 2)
                ++rewritten;
        }
        close(fd);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4)
        return 2;
    const int jobs = std::atoi(argv[1]);
    dpi = std::atoi(argv[3]);
    const int top = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0)
        return 1;
    std::vector<std::thread> workers;
    for (int j = 0; j < jobs; ++j)
        workers.emplace_back(take);
    walk(top);
    {
        const std::lock_guard<std::mutex> hold(lock);
        over = true;
        file_waiting.notify_all();
    }
    for (std::thread &w : workers)
        w.join();
    std::printf("%ld\n", rewritten.load());
    return 0;
}

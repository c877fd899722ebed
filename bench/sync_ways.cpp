// The two ways a run may put a group of rewritten documents on the disk before their rows go out,
// timed on the same writes: one syncfs of their file system, or one fdatasync of each file, the
// calls issued side by side by THREADS threads. Each round writes two bytes at offset 102 of every
// file of DIRECTORY (a flat directory of documents, changed to the value given and back in turn),
// in groups of GROUP files, and makes each group durable one way; it prints the seconds each way
// took for all the groups, and the calls it made. A yardstick for the choice, not a copy of the
// run's design: nothing else is done.
//
//   sync_ways DIRECTORY GROUP THREADS

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{

std::vector<std::string> files_of(const std::string &directory)
{
    std::vector<std::string> names;
    DIR *d = opendir(directory.c_str());
    if (d == nullptr)
        return names;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".djvu") == 0)
            names.push_back(directory + "/" + name);
    }
    closedir(d);
    return names;
}

// Writes the field of each file of the group and keeps it open: the descriptors, to be synced.
std::vector<int> write_group(const std::vector<std::string> &group, unsigned char value)
{
    std::vector<int> fds;
    const unsigned char field[2] = {value, 1};
    for (const std::string &path : group) {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || pwrite(fd, field, 2, 102) != 2)
            std::exit(1);
        fds.push_back(fd);
    }
    return fds;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    const std::vector<std::string> files = files_of(argv[1]);
    const std::size_t group = std::strtoul(argv[2], nullptr, 10);
    const unsigned threads = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    if (files.empty() || group == 0 || threads == 0)
        return 2;
    double by_file_system = 0, by_file = 0;
    long file_system_calls = 0, file_calls = 0;
    unsigned char value = 0x2c;
    // the two ways in turn on each group, so that neither meets a quieter disk
    for (std::size_t at = 0; at < files.size(); at += group) {
        for (int way = 0; way < 2; ++way) {
            const std::vector<std::string> part(
                files.begin() + static_cast<long>(at),
                files.begin() + static_cast<long>(std::min(files.size(), at + group)));
            value = static_cast<unsigned char>(value ^ 0x01);
            std::vector<int> fds = write_group(part, value);
            const auto start = std::chrono::steady_clock::now();
            if (way == 0) {
                if (syncfs(fds.front()) != 0)
                    return 1;
                ++file_system_calls;
                by_file_system += seconds_since(start);
            } else {
                std::atomic<std::size_t> next{0};
                std::vector<std::thread> workers;
                for (unsigned t = 0; t < threads; ++t)
                    workers.emplace_back([&fds, &next] {
                        for (std::size_t i; (i = next++) < fds.size();)
                            if (fdatasync(fds[i]) != 0)
                                std::exit(1);
                    });
                for (std::thread &w : workers)
                    w.join();
                file_calls += static_cast<long>(fds.size());
                by_file += seconds_since(start);
            }
            for (const int fd : fds)
                close(fd);
        }
    }
    std::printf(
        "syncfs a group: %.3f s, %ld calls\nfdatasync each, %u threads: %.3f s, %ld calls\n",
        by_file_system, file_system_calls, threads, by_file, file_calls);
    return 0;
}

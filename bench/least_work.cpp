// The least work that setting the resolution of every page of every DjVu file in a tree can take,
// as a yardstick for tessrez-tree in the benchmark. It does the same work with nothing else: each
// thread takes a directory from a stack that all threads share, reads its entries, pushes the
// directories and files it finds, and does each file it takes: one open, one fstat for the length,
// a walk of the whole chunk tree (single pages and bundles alike) through a 64-byte read window,
// with the same checks (marker and form at the start, lengths inside every form around them, forms
// nested at most 64 deep, a page form with an INFO, an INFO of 8 bytes at least), then one write
// for each field that changes, and a close. Each directory's entries go on the shared stack, so
// the threads share its files too. No order, no lines, no report, no re-read, no locks beyond the
// stack's. It prints the number of fields it wrote.
//
//   least_work JOBS DIRECTORY DPI

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

int new_dpi = 300;
std::atomic<long> fields_written{0};

// ---- one file

struct reader {
    int fd;
    std::int64_t length;
    std::int64_t at = -1; // the window's offset
    long size = 0;        // the bytes it holds
    unsigned char bytes[64];
};

// The n bytes at offset, or null past the end or on a failure.
const unsigned char *bytes_at(reader &r, std::int64_t offset, long n)
{
    if (r.at < 0 || offset < r.at || offset + n > r.at + r.size) {
        r.size = static_cast<long>(pread(r.fd, r.bytes, sizeof r.bytes, offset));
        r.at = offset;
        if (r.size < n) {
            r.at = -1;
            return nullptr;
        }
    }
    return r.bytes + (offset - r.at);
}

bool be32_at(reader &r, std::int64_t offset, std::uint32_t *value)
{
    const unsigned char *b = bytes_at(r, offset, 4);
    if (b == nullptr)
        return false;
    *value =
        std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    return true;
}

constexpr std::uint32_t tag(const char (&t)[5])
{
    return std::uint32_t(static_cast<unsigned char>(t[0])) << 24 |
           std::uint32_t(static_cast<unsigned char>(t[1])) << 16 |
           std::uint32_t(static_cast<unsigned char>(t[2])) << 8 |
           std::uint32_t(static_cast<unsigned char>(t[3]));
}

// Walks the chunks whose headers start from start up to end, inside forms whose least end is
// limit, and collects the offsets of the fields that change. False for a damaged file.
bool walk(reader &r, std::int64_t start, std::int64_t end, std::int64_t limit, int depth,
          std::vector<std::int64_t> &fields, long *infos)
{
    for (std::int64_t p = start; p < end;) {
        std::uint32_t id = 0;
        if (!be32_at(r, p, &id))
            return false;
        std::int64_t next = p + 4;
        if (id != tag("AT&T")) {
            std::uint32_t length = 0;
            if (!be32_at(r, p + 4, &length) || length > 0x7FFFFFFFu)
                return false;
            const std::int64_t data = p + 8;
            next = data + length;
            if (next > limit)
                return false;
            if (id == tag("FORM")) {
                std::uint32_t type = 0;
                if (length < 4 || !be32_at(r, data, &type))
                    return false;
                if (type == tag("DJVU") || type == tag("DJVM")) {
                    if (depth >= 64)
                        return false;
                    const long before = *infos;
                    if (!walk(r, data + 4, next, next < limit ? next : limit, depth + 1, fields,
                              infos))
                        return false;
                    if (type == tag("DJVU") && *infos == before)
                        return false;
                }
            } else if (id == tag("INFO")) {
                if (length < 8)
                    return false;
                const unsigned char *b = bytes_at(r, data + 6, 2);
                if (b == nullptr)
                    return false;
                ++*infos;
                if (b[0] + 256 * b[1] != new_dpi)
                    fields.push_back(data + 6);
            }
        }
        if (next % 2 != 0)
            ++next;
        p = next;
    }
    return true;
}

void do_file(int dir, const char *name)
{
    const int fd = openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat s {
    };
    if (fstat(fd, &s) == 0 && S_ISREG(s.st_mode) && s.st_size >= 8 && s.st_size <= 0x7FFFFFFF) {
        reader r{fd, s.st_size, -1, 0, {}};
        std::uint32_t marker = 0, form = 0;
        std::vector<std::int64_t> fields;
        long infos = 0;
        if (be32_at(r, 0, &marker) && marker == tag("AT&T") && be32_at(r, 4, &form) &&
            form == tag("FORM") && walk(r, 0, r.length, INT64_MAX, 0, fields, &infos)) {
            const unsigned char value[2] = {static_cast<unsigned char>(new_dpi & 0xFF),
                                            static_cast<unsigned char>(new_dpi >> 8)};
            for (const std::int64_t at : fields)
                if (pwrite(fd, value, 2, at) == 2)
                    ++fields_written;
        }
    }
    close(fd);
}

// ---- the walk that the threads share

// An open directory, closed when the last file of it that waits is done.
struct open_directory {
    int fd;
    explicit open_directory(int d) : fd(d) {}
    ~open_directory() { close(fd); }
    open_directory(const open_directory &) = delete;
    open_directory &operator=(const open_directory &) = delete;
};

// A directory to read (name empty), or a file to do, in its directory.
struct work_item {
    std::shared_ptr<open_directory> dir;
    std::string name;
};

std::mutex lock;
std::condition_variable work_waiting;
std::vector<work_item> to_do; // the newest last
int busy = 0;                 // threads reading a directory

bool djvu_name(const char *name)
{
    const std::size_t n = std::strlen(name);
    const auto ends = [&](const char *suffix) {
        const std::size_t k = std::strlen(suffix);
        return n >= k && strcasecmp(name + n - k, suffix) == 0;
    };
    return ends(".djvu") || ends(".djv");
}

// Reads a directory: the directories and files in it become work for every thread.
void read_directory(const std::shared_ptr<open_directory> &dir)
{
    DIR *d = fdopendir(dup(dir->fd));
    if (d == nullptr)
        return;
    std::vector<work_item> found;
    while (const dirent *e = readdir(d)) {
        if (e->d_type == DT_DIR) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            const int sub =
                openat(dir->fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                found.push_back({std::make_shared<open_directory>(sub), std::string()});
        } else if (e->d_type == DT_REG && djvu_name(e->d_name)) {
            found.push_back({dir, e->d_name});
        }
    }
    closedir(d);
    if (found.empty())
        return;
    const std::lock_guard<std::mutex> hold(lock);
    for (work_item &w : found)
        to_do.push_back(std::move(w));
    work_waiting.notify_all();
}

void work()
{
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        work_waiting.wait(hold, [] { return !to_do.empty() || busy == 0; });
        if (to_do.empty())
            return;
        work_item w = std::move(to_do.back());
        to_do.pop_back();
        ++busy;
        hold.unlock();
        if (w.name.empty())
            read_directory(w.dir);
        else
            do_file(w.dir->fd, w.name.c_str());
        w = work_item{};
        hold.lock();
        if (--busy == 0 && to_do.empty())
            work_waiting.notify_all();
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4)
        return 2;
    const int jobs = std::atoi(argv[1]);
    new_dpi = std::atoi(argv[3]);
    const int top = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0 || jobs < 1)
        return 1;
    to_do.push_back({std::make_shared<open_directory>(top), std::string()});
    std::vector<std::thread> threads;
    for (int j = 1; j < jobs; ++j)
        threads.emplace_back(work);
    work();
    for (std::thread &t : threads)
        t.join();
    std::printf("%ld\n", fields_written.load());
    return 0;
}

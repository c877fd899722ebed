// The built tool with standard streams that are closed, full or broken: the document must end as
// an ordinary run leaves it, or with a report and every field old or new, never with a line lost
// for a rewritten field, and never with status 0 after a line was refused.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace
{

TEST(StandardStreams, ClosedDescriptorsNeverReceiveTheDocument)
{
    LINUX_ONLY("the Windows runtime keeps its standard descriptors reserved when they are closed");
    const struct {
        const char *name;
        std::string doc;
    } documents[] = {
        {"good book", bundle({600, 150, 1200})},
        // the third page is cut inside its INFO chunk: two pages rewritten, then "Cannot read"
        {"damaged book",
         [] {
             const std::string whole = bundle({600, 150, 1200});
             return whole.substr(0, info_field_offsets(whole).back() - 2);
         }()},
    };
    const std::vector<std::vector<int>> closed_sets = {{0}, {1}, {2}, {0, 1, 2}};
    for (const auto &d : documents) {
        scratch_dir dir;
        const std::string ordinary_path = dir.file("ordinary.djvu", d.doc);
        const run_result ordinary = run_tessrez({ordinary_path, "300"});
        ASSERT_TRUE(ordinary.status == 0 || ordinary.status == 10) << ordinary.status;
        const std::string ordinary_after = read_file(ordinary_path);

        for (const std::vector<int> &closed : closed_sets) {
            std::string which;
            for (int fd : closed)
                which += std::to_string(fd) + " ";
            SCOPED_TRACE(std::string(d.name) + ", closed: " + which);
            // The same name, so that the lines and the report are the ordinary run's.
            const std::string path = dir.file("ordinary.djvu", d.doc);
            run_options options;
            options.closed = closed;
            const run_result r = run_tessrez({path, "300"}, options);
            EXPECT_EQ(r.status, ordinary.status);
            const bool out_closed = std::find(closed.begin(), closed.end(), 1) != closed.end();
            const bool err_closed = std::find(closed.begin(), closed.end(), 2) != closed.end();
            EXPECT_EQ(r.out, out_closed ? "" : ordinary.out);
            EXPECT_EQ(r.err, err_closed ? "" : ordinary.err);
            EXPECT_EQ(read_file(path), ordinary_after);
        }
    }
}

TEST(StandardStreams, ClosedOutputThatCannotBeReplacedStopsBeforeTheDocumentIsOpened)
{
    LINUX_ONLY("the Windows runtime keeps its standard descriptors reserved when they are closed");
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    const std::string doc = single_page(600);
    const std::string path = dir.file("page.djvu", doc);
    // The shell closes standard output just before it becomes the tool; strace makes the tool's
    // opening of /dev/null fail. LeakSanitizer cannot run under ptrace.
    const run_result r =
        run_command({"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-o",
                     dir.path + "/trace.log", "-P", "/dev/null", "-e", "inject=openat:error=EACCES",
                     "sh", "-c", "exec \"$0\" \"$1\" 300 >&-", tessrez_binary(), path});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "tessrez: Cannot open /dev/null: : " + std::string(std::strerror(EACCES)) + "\n\n");
    EXPECT_EQ(read_file(path), doc);
}

// A Windows program started without a standard output handle cannot deliver a line: it stops
// before the first page is rewritten instead of rewriting every page without a line.
TEST(StandardStreams, WindowsProgramWithoutAStandardOutputHandleRewritesNothing)
{
    WINDOWS_ONLY("on Linux a closed standard output is opened on /dev/null");
    scratch_dir dir;
    const std::string book = bundle({600, 150, 1200});
    const std::string path = dir.file("book.djvu", book);
    run_options options;
    options.closed = {1};
    const run_result r = run_tessrez({path, "300"}, options);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report("Cannot write the change line", path, EBADF));
    EXPECT_EQ(read_file(path), book);
}

// Every page field of a book of old values after a run that stopped early: the first rewritten
// ones hold the new value and the rest the old, and nothing else differs.
std::size_t rewritten_pages(const std::string &before, const std::string &after,
                            const std::string &complete)
{
    EXPECT_EQ(damage(before, complete, after), "");
    std::size_t rewritten = 0;
    std::vector<std::size_t> fields;
    for (std::size_t o : info_field_offsets(before))
        if (complete.substr(o, 2) != before.substr(o, 2))
            fields.push_back(o);
    while (rewritten < fields.size() &&
           after.substr(fields[rewritten], 2) == complete.substr(fields[rewritten], 2))
        ++rewritten;
    for (std::size_t i = rewritten; i < fields.size(); ++i)
        EXPECT_EQ(after.substr(fields[i], 2), before.substr(fields[i], 2)) << "page " << i;
    return rewritten;
}

// The Windows runtime has no error number of its own for a write to a pipe that is being closed.
int broken_pipe_error()
{
    return tool_is_windows() ? EINVAL : EPIPE;
}

struct pipe_ends {
    int read = -1, write = -1;
    pipe_ends()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) // the tool must hold only the end it is given
            throw std::runtime_error("pipe failed");
        read = fds[0];
        write = fds[1];
    }
    ~pipe_ends()
    {
        if (read >= 0)
            close(read);
        if (write >= 0)
            close(write);
    }
    pipe_ends(const pipe_ends &) = delete;
    pipe_ends &operator=(const pipe_ends &) = delete;
    void close_read()
    {
        close(read);
        read = -1;
    }
    void close_write()
    {
        close(write);
        write = -1;
    }
};

TEST(StandardStreams, OutputThatRefusesTheFirstLineLeavesEveryPage)
{
    const std::string book = bundle({600, 150, 1200});
    const struct {
        const char *name;
        int error;
    } cases[] = {
        {"a full device", ENOSPC},
        {"a pipe whose reader has gone before the start", broken_pipe_error()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string path = dir.file("book.djvu", book);
        pipe_ends pipe;
        int out_fd = pipe.write;
        if (c.error == ENOSPC)
            out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        else
            pipe.close_read();
        ASSERT_GE(out_fd, 0);
        run_options options;
        options.out_fd = out_fd;
        const run_result r = run_tessrez({path, "300"}, options);
        if (out_fd != pipe.write)
            close(out_fd);
        EXPECT_EQ(r.status, 10);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, report("Cannot write the change line", path, c.error));
        EXPECT_EQ(read_file(path), book);
    }
}

TEST(StandardStreams, ReaderThatLeavesAfterTheFirstLineGetsALineForEveryRewrittenPage)
{
    scratch_dir dir;
    // Change lines of 128 bytes, a whole number of them to a pipe's page, so that a pipe full of
    // lines has no room left over; more of them than the pipe holds.
    const std::string suffix =
        std::string(": converting DPI 600 to 300") + (tool_is_windows() ? "\r\n" : "\n");
    const std::size_t line_size = 128;
    const std::size_t name_size = line_size - suffix.size() - dir.path.size() - 1;
    ASSERT_GT(name_size, 5u);
    const std::string name = std::string(name_size - 5, 'p') + ".djvu";
    pipe_ends pipe;
    const int capacity = fcntl(pipe.read, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const std::size_t held_lines = static_cast<std::size_t>(capacity) / line_size;
    const std::vector<std::uint16_t> dpis(held_lines + 100, 600);
    const std::string book = bundle(dpis);
    const std::string complete = bundle(std::vector<std::uint16_t>(dpis.size(), 300));
    const std::string path = dir.file(name, book);
    ASSERT_EQ(path.size() + suffix.size(), line_size);

    run_options options;
    options.out_fd = pipe.write;
    const started_command tool = start_tessrez({path, "300"}, options);
    pipe.close_write();

    // Read the first line, then wait until the pipe is full and stays so: the tool is then
    // blocked on a line that the pipe cannot take, and every line it wrote is in the pipe or read.
    std::string first;
    char ch = 0;
    while (first.size() < line_size && ::read(pipe.read, &ch, 1) == 1)
        first += ch;
    EXPECT_EQ(first, path + suffix);
    int pending = 0;
    int settled = -1;
    auto settled_since = std::chrono::steady_clock::now();
    const auto deadline = settled_since + std::chrono::seconds(20);
    for (;;) {
        ASSERT_EQ(ioctl(pipe.read, FIONREAD, &pending), 0);
        const auto now = std::chrono::steady_clock::now();
        if (pending != settled) {
            settled = pending;
            settled_since = now;
        } else if (static_cast<std::size_t>(pending) + 2 * line_size >
                       static_cast<std::size_t>(capacity) &&
                   now - settled_since > std::chrono::milliseconds(200)) {
            break;
        }
        ASSERT_LT(now, deadline) << "the pipe never filled: " << pending << " bytes";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::size_t delivered = 1 + static_cast<std::size_t>(pending) / line_size;
    EXPECT_GE(delivered, held_lines);
    pipe.close_read();

    const run_result r = finish_tessrez(tool);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report("Cannot write the change line", path, broken_pipe_error()));
    EXPECT_EQ(rewritten_pages(book, read_file(path), complete), delivered);
}

} // namespace

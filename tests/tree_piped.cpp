#include "tree_piped.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

piped_run start_piped(const std::vector<std::string> &args, int seconds)
{
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // A pipe of one page: the run is never more than a few lines ahead of the reader.
    EXPECT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    run_options options;
    options.out_fd = fds[1];
    options.seconds = seconds;
    piped_run r;
    r.command = start_tessrez_tree(args, options);
    close(fds[1]);
    r.out = fds[0];
    return r;
}

// Reads until the run has written n lines in all; false if it ended first.
bool read_lines(piped_run &r, std::size_t n)
{
    char buf[4096];
    while (static_cast<std::size_t>(std::count(r.text.begin(), r.text.end(), '\n')) < n) {
        const ssize_t got = read(r.out, buf, sizeof buf);
        if (got <= 0)
            return false;
        r.text.append(buf, static_cast<std::size_t>(got));
    }
    return true;
}

// Sends a stop signal and waits until the run says it stops: its jobs are held on the pipe
// meanwhile, so they cannot finish the run before the signal is taken. A kill needs no wait.
void stop_piped(const piped_run &r, int signal)
{
    kill(r.command.pid, signal);
    if (signal == SIGKILL)
        return;
    // The deadline only keeps a broken run from holding the test for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_file(r.command.err_name).find(": stopping once the files in progress are done") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

run_result finish_piped(piped_run &r)
{
    read_lines(r, SIZE_MAX);
    close(r.out);
    run_result result = finish_tessrez(r.command);
    result.out = r.text;
    return result;
}

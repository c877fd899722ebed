#include "tree_in_process.h"

#include "tree_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "file_run.h"
#include "tree/front/command_line.h"
#include "tree/records/csv.h"
#include "tree/records/tally.h"
#include "tree/rules/settings.h"
#include "tree/run/run.h"
#include "tree/run/undo.h"
#include "tree/system/system.h"

namespace
{

// Standard input from /dev/null and standard output and error into files of their own, for as
// long as it lives; then the streams as they were, and the texts caught.
class caught_streams
{
  public:
    explicit caught_streams(const std::string &output)
    {
        std::fflush(nullptr);
        char out_name[] = "/tmp/tessrez-tree-out-XXXXXX";
        char err_name[] = "/tmp/tessrez-tree-err-XXXXXX";
        out_fd = output.empty() ? mkstemp(out_name) : open(output.c_str(), O_WRONLY | O_CLOEXEC);
        err_fd = mkstemp(err_name);
        null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out_fd < 0 || err_fd < 0 || null_fd < 0)
            throw std::runtime_error("cannot make the files that catch a run's streams");
        if (output.empty())
            unlink(out_name);
        unlink(err_name);
        for (int fd = 0; fd < 3; ++fd)
            kept[fd] = dup(fd);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
    }
    caught_streams(const caught_streams &) = delete;
    caught_streams &operator=(const caught_streams &) = delete;

    // Ends the catch: the streams as they were, and what went to each.
    void end(std::string &out, std::string &err)
    {
        std::fflush(nullptr);
        std::clearerr(stdout);
        std::clearerr(stderr);
        for (int fd = 0; fd < 3; ++fd) {
            dup2(kept[fd], fd);
            close(kept[fd]);
        }
        out = read_all(out_fd);
        err = read_all(err_fd);
        close(out_fd);
        close(err_fd);
        close(null_fd);
        ended = true;
    }

    ~caught_streams()
    {
        if (!ended) {
            std::string out, err;
            end(out, err);
        }
    }

  private:
    static std::string read_all(int fd)
    {
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = pread(fd, buffer, sizeof buffer, at);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return text;
    }

    int out_fd = -1, err_fd = -1, null_fd = -1;
    int kept[3] = {-1, -1, -1};
    bool ended = false;
};

// The working directory, changed for as long as it lives.
class folder_changed
{
  public:
    explicit folder_changed(const std::string &folder)
    {
        if (folder.empty())
            return;
        char here[4096];
        if (getcwd(here, sizeof here) == nullptr || chdir(folder.c_str()) != 0)
            throw std::runtime_error("cannot change into " + folder);
        before = here;
    }
    folder_changed(const folder_changed &) = delete;
    folder_changed &operator=(const folder_changed &) = delete;
    ~folder_changed()
    {
        if (!before.empty() && chdir(before.c_str()) != 0)
            std::abort();
    }

  private:
    std::string before;
};

// Set by take_stop_signals: each run then has a watcher of its stop signals, as the program's has.
bool stop_signals_taken = false;

void stop_for_signal(void *context, int signal, const char *name)
{
    stop_on_signal(*static_cast<run *>(context), signal, name);
}

// What tessrez-tree does after it has made its standard streams safe and held its signals.
int run_command_line(std::vector<std::string> args, tree_run_result &result)
{
    args.insert(args.begin(), "tessrez-tree");
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    tree_options settings;
    const command_line_answer answer =
        read_command_line(static_cast<int>(args.size()), argv.data(), settings);
    if (answer.status >= 0)
        return write_command_line_answer(answer);
    if (settings.kind == run_kind::tally)
        return write_tally(tally_of_reports(settings.operands, settings.json));
    if (settings.kind == run_kind::undo) {
        if (stop_signals_taken)
            watch_stop_signals(
                [](void *, int signal, const char *name) { stop_undo(signal, name); }, nullptr);
        return undo_journal(settings);
    }
    const long open_file_limit = fit_jobs_to_open_files(settings);
    run r(settings);
    const int refused = open_run(r);
    if (refused >= 0)
        return refused;
    if (stop_signals_taken)
        watch_stop_signals(stop_for_signal, &r);
    const int status = take_run_files(r, open_file_limit);
    result.summary = summary_of_run(r);
    return status;
}

} // namespace

void take_stop_signals()
{
    if (!runs_in_process() || stop_signals_taken)
        return;
    hold_stop_signals();
    stop_signals_taken = true;
}

bool runs_in_process()
{
    return TESSREZ_IN_PROCESS != 0;
}

tree_run_result run_tree(const std::vector<std::string> &args, const std::string &folder,
                         const std::string &output)
{
    tree_run_result result;
    if (!runs_in_process()) {
        run_options options;
        int out_fd = -1;
        if (!output.empty()) {
            out_fd = open(output.c_str(), O_WRONLY | O_CLOEXEC);
            options.out_fd = out_fd;
        }
        // in the folder, as a user who changed into it, through the launcher where there is one
        std::vector<std::string> argv{"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh",
                                      folder.empty() ? "." : folder};
        if (tool_is_emulated())
            argv.push_back(tessrez_launcher());
        argv.push_back(tessrez_tree_binary());
        argv.insert(argv.end(), args.begin(), args.end());
        static_cast<run_result &>(result) = finish_tessrez(start_command(argv, options));
        if (out_fd >= 0)
            close(out_fd);
        return result;
    }
    result.in_process = true;
    const folder_changed in_folder(folder);
    caught_streams caught(output);
    result.status = run_command_line(args, result);
    caught.end(result.out, result.err);
    return result;
}

struct held_run::parts {
    int read_end = -1;
    std::size_t filled = 0;
    std::atomic<bool> over{false};
    tree_run_result result;
    std::thread run;         // the run in this process
    started_command command; // or the tool's
    bool finished = false;
};

held_run::held_run(const std::vector<std::string> &args, std::size_t room) : p(new parts)
{
    int fds[2];
    if (room == 0) {
        p->filled = full_pipe(fds);
    } else {
        // a pipe of one page, filled but for room: bytes read out of a full pipe would free
        // room only in its first page, which a write does not go to
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        EXPECT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
        const std::string filler(4096 - room, '.');
        EXPECT_EQ(write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
        p->filled = filler.size();
    }
    p->read_end = fds[0];
    if (!runs_in_process()) {
        run_options options;
        options.out_fd = fds[1];
        options.seconds = 60; // a hang guard: the run ends once the pipe is read
        p->command = start_tessrez_tree(args, options);
        close(fds[1]);
        return;
    }
    // The run opens the pipe anew as its standard output, through a write end of the thread's
    // own, which it holds until the run is over; the test's own write end goes at once, so that
    // the pipe ends with the run.
    std::atomic<bool> taken{false};
    const int write_end = fds[1];
    p->run = std::thread([this, args, &taken, write_end] {
        const int own = dup(write_end);
        taken = true;
        tree_run_result r = run_tree(args, "", "/proc/self/fd/" + std::to_string(own));
        close(own);
        p->result = r;
        p->over = true;
    });
    while (!taken)
        std::this_thread::yield();
    close(fds[1]);
}

held_run::~held_run()
{
    if (!p->finished)
        finish();
    delete p;
}

bool held_run::wait_until_written(std::size_t bytes)
{
    for (;;) {
        int held = 0;
        if (ioctl(p->read_end, FIONREAD, &held) != 0)
            return false;
        if (static_cast<std::size_t>(held) >= p->filled + bytes)
            return true;
        if (p->over || (!runs_in_process() && kill(p->command.pid, 0) != 0))
            return false;
        std::this_thread::yield();
    }
}

bool held_run::wait_until_waiting_in(const char *where)
{
    const std::string tasks = runs_in_process()
                                  ? std::string("/proc/self/task")
                                  : "/proc/" + std::to_string(p->command.pid) + "/task";
    for (;;) {
        std::error_code error;
        for (const std::filesystem::directory_entry &t :
             std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream wchan(t.path() / "wchan");
            std::string in;
            if (std::getline(wchan, in) && in.find(where) != std::string::npos)
                return true;
        }
        if (p->over || error)
            return false;
        std::this_thread::yield();
    }
}

int held_run::pid() const
{
    return runs_in_process() ? static_cast<int>(getpid()) : p->command.pid;
}

tree_run_result held_run::finish()
{
    return finish(true);
}

tree_run_result held_run::finish_before_reading()
{
    return finish(false);
}

tree_run_result held_run::finish(bool read_first)
{
    p->finished = true;
    if (!read_first) {
        if (runs_in_process())
            p->run.join();
        else
            static_cast<run_result &>(p->result) = finish_tessrez(p->command);
    }
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = read(p->read_end, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(p->read_end);
    if (read_first && runs_in_process()) {
        p->run.join();
    } else if (read_first) {
        static_cast<run_result &>(p->result) = finish_tessrez(p->command);
    }
    p->result.out = out.erase(0, std::min(p->filled, out.size()));
    return p->result;
}

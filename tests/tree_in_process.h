// Runs of tessrez-tree made in the test's own process: the command line read, the run opened, its
// files taken and its summary written by the library itself, with standard output and error
// caught. What the run did is then there as values too. A test built beside a tool of another
// system or architecture runs that tool instead, and has no values.
#ifndef TESSREZ_TREE_IN_PROCESS_H
#define TESSREZ_TREE_IN_PROCESS_H

#include <string>
#include <vector>

#include "support.h"
#include "tree/text/messages.h"

struct tree_run_result : run_result {
    bool in_process = false; // false: the tool was run, and what follows is empty
    run_summary summary;     // the run's summary, for a run that took files
};

// Whether runs are made in this process.
bool runs_in_process();

// Runs tessrez-tree with args, in folder when one is given, as a user who changed into it. Standard
// input is /dev/null; standard output is caught, or is the file output names (/dev/full, say).
tree_run_result run_tree(const std::vector<std::string> &args, const std::string &folder = "",
                         const std::string &output = "");

// Makes the runs that this process makes from now on take stop signals as the program does:
// SIGINT, SIGTERM and SIGHUP are held in this thread and every thread started after it, and one
// sent to the process stops the run in progress, an undo too. A stopped run's watcher stays, and
// a second signal ends the process, as the program's does: a test stops one run at most. Call it
// before any run of the test's is started.
void take_stop_signals();

// A run whose standard output is a pipe held full but for room bytes: it waits on the line that
// does not fit until the test reads the pipe, so that the test may change the tree meanwhile. It
// is made in this process on a thread of its own, or, for a tool of another system or
// architecture, it is the tool's.
class held_run
{
  public:
    explicit held_run(const std::vector<std::string> &args, std::size_t room = 0);
    held_run(const held_run &) = delete;
    held_run &operator=(const held_run &) = delete;
    ~held_run();

    // Waits for the event that the pipe holds bytes more than the filler: false when the run
    // ended first.
    bool wait_until_written(std::size_t bytes);

    // Waits for the event that one of the run's threads waits in the kernel in a function whose
    // name holds where ("pipe_write": a write to the full pipe): false when the run ended first.
    // Native runs only, as an emulator's threads are the emulator's.
    bool wait_until_waiting_in(const char *where = "pipe_write");

    // The process the run is in: this one, or the tool's.
    int pid() const;

    // Reads the pipe to its end and waits for the run: out is what it wrote after the bytes that
    // filled the pipe.
    tree_run_result finish();

    // Waits for the run to end with the pipe still held, then reads it: for a run that ends held,
    // as one stopped by a signal does.
    tree_run_result finish_before_reading();

  private:
    tree_run_result finish(bool read_first);
    struct parts;
    parts *p;
};

// Skips a case that needs a file system of its own (own_file_system) where none can be made (not
// root, or no mount namespaces), and one whose runs are not made in this process, as the file
// system is this process's alone.
#define NEED_OWN_FILE_SYSTEM(fs)                                                                   \
    do {                                                                                           \
        LINUX_ONLY("mount namespaces");                                                            \
        if (!runs_in_process())                                                                    \
            GTEST_SKIP() << "the runs are made in the test's process";                             \
        if (!(fs).why_not.empty())                                                                 \
            GTEST_SKIP() << (fs).why_not;                                                          \
    } while (0)

#endif

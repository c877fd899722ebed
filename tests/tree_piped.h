// Runs of tessrez-tree whose standard output is a pipe that the test reads, so that it can act
// after a given number of change lines: an event of the run, not a moment on the clock.
#ifndef TESSREZ_TREE_PIPED_H
#define TESSREZ_TREE_PIPED_H

#include <cstddef>
#include <string>
#include <vector>

#include "support.h"

// The run, the read end of its standard output, and what has been read from it.
struct piped_run {
    started_command command;
    int out = -1;
    std::string text;
};

// Starts the run, its standard output a pipe of one page: the run is never more than a few lines
// ahead of the reader.
piped_run start_piped(const std::vector<std::string> &args, int seconds = 60);

// Reads until the run has written n lines in all; false if it ended first.
bool read_lines(piped_run &r, std::size_t n);

// Sends a stop signal and waits until the run says it stops: its jobs are held on the pipe
// meanwhile, so they cannot finish the run before the signal is taken. A kill needs no wait.
void stop_piped(const piped_run &r, int signal);

// Reads the run's output to its end and waits for the run; its output is what was read.
run_result finish_piped(piped_run &r);

#endif

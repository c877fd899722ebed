// tessrez-tree: one file's run, and the jobs that take the files side by side.
#ifndef TESSREZ_TREE_RUN_H
#define TESSREZ_TREE_RUN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "tree_files.h"

// What the run has done so far. The report itself, met in a tree, is passed over, never taken.
extern std::atomic<std::size_t> files_done, files_without_pages, failures, repeats, passed_over;
// pages_rewritten counts the change lines, or the pages listed; pages_kept those left as they were.
extern std::atomic<long> pages_rewritten, pages_kept;

// Set when no further file may be taken: a change line, a report row or a journal record could not
// be written, or a stop signal came; then the signal's number.
extern std::atomic<bool> stopping;
extern std::atomic<int> stop_signal;

// Files that the report being resumed records as done, left out.
extern std::atomic<std::size_t> done_before;

// No further file is taken; the jobs that wait for one end at once.
void stop_run();

// Stops the run for a signal: the files in progress are finished, and no other is taken.
void stop_on_signal(int signal, const char *name);

// Whether a file reached again, through another operand or another of its names, is noticed: every
// file is looked up, but only those with several names are recorded, unless every file must be
// (an operand names a file itself, which a tree may hold too).
extern bool record_every_file;

// Takes the files the walk finds on jobs threads, this one among them, until the walk is over or
// the run stops. A thread that cannot be started leaves its share to the others.
void run_jobs(long jobs);

// Takes one file as a job takes it: its two passes, its lines, its report and its row.
void take_file(const found_file &f);

// Each resolution that the listed files hold, with its pages and the files that hold it.
struct resolution_count {
    long pages = 0;
    long files = 0;
};
std::map<std::int32_t, resolution_count> resolutions_found();

#endif

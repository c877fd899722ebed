// tessrez-tree: one file's run, and the jobs that take the files side by side.
#ifndef TESSREZ_TREE_RUN_H
#define TESSREZ_TREE_RUN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>

// What the run has done so far. The report itself, met in a tree, is passed over, never taken.
extern std::atomic<std::size_t> files_done, files_without_pages, failures, repeats, passed_over;
// pages_rewritten counts the change lines, or the pages listed; pages_kept those left as they were.
extern std::atomic<long> pages_rewritten, pages_kept;

// Set when no further file may be taken: a change line or a report row could not be written.
extern std::atomic<bool> stopping;

// Whether a file reached again, through another operand or another of its names, is noticed: every
// file is looked up, but only those with several names are recorded, unless every file must be
// (an operand names a file itself, which a tree may hold too).
extern bool record_every_file;

// Takes the files the walk finds on jobs threads, this one among them, until the walk is over or
// the run stops. A thread that cannot be started leaves its share to the others.
void run_jobs(long jobs);

// Each resolution that the listed files hold, with its pages and the files that hold it.
struct resolution_count {
    long pages = 0;
    long files = 0;
};
std::map<std::int32_t, resolution_count> resolutions_found();

#endif

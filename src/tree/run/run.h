// tessrez-tree: a run over whole trees, as a value that owns its state, and the jobs that take its
// files side by side.
//
// What the jobs share, and who writes it:
// - the settings: made from the command line before the run, and only read then;
// - the counts of what the run has done: each job adds its file's once the file is done; they are
//   read for the progress line and, once the jobs are over, for the summary;
// - the stop: set by a job whose change line, report row or journal record was refused, or by the
//   signal watcher; read by each job before it takes another file;
// - the identities of the files taken, and the resolutions of a list: each under a lock of its own;
// - the report and the journal, each with its own writer; the files written, until they are on
//   the disk (sync_group); the files found (tree/find) and standard error (tree/text/messages)
//   under their own locks.
#ifndef TESSREZ_TREE_RUN_H
#define TESSREZ_TREE_RUN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "tree/find/finder.h"
#include "tree/records/journal.h"
#include "tree/records/report.h"
#include "tree/rules/settings.h"
#include "tree/run/sync_group.h"
#include "tree/text/messages.h"

// What the run has done so far: each job adds its file's counts once the file is done. The report
// itself, met in a tree, is passed over, never taken. pages_rewritten counts the change lines, or
// the pages listed; pages_kept those left as they were.
struct run_counts {
    std::atomic<std::size_t> files_done{0}, files_without_pages{0}, failures{0}, repeats{0},
        passed_over{0}, done_before{0};
    std::atomic<long> pages_rewritten{0}, pages_kept{0};
    // failures whose next step the summary says
    std::atomic<std::size_t> not_writable{0}, read_only_system{0}, not_djvu{0};
    std::atomic<std::size_t> cut_short{0}, in_use{0}, fit_out_of_range{0}, value_out_of_range{0};
    // failures of entries gone between their directory's listing and their open
    std::atomic<std::size_t> vanished{0};
    // files that no row of the table of --values names, left as they are
    std::atomic<std::size_t> no_value{0};
};

// Set when no further file may be taken: by a job whose change line, report row or journal record
// could not be written, or by the signal watcher; then the signal's number.
struct run_stop {
    std::atomic<bool> stopping{false};
    std::atomic<int> signal{0};
    std::atomic<bool> out_of_memory{false};  // memory or descriptors ran out for a job
    std::atomic<bool> output_refused{false}; // a change line, row or record was refused
};

// The files taken, by identity: every one, or only those with several names, which may be
// reached again.
struct files_taken {
    bool every_file = false; // set before any job starts
    std::mutex lock;
    std::set<std::pair<std::uint64_t, std::uint64_t>> identities;
};

// The resolutions of a list, each with the paper its pages measure at it, and with --depth the
// same per folder.
struct listed_resolutions {
    std::mutex lock;
    resolution_counts all;
    std::map<std::string, resolution_counts> by_folder;
};

// The verdicts of a check, and with --depth the same per folder.
struct checked_pages {
    std::mutex lock;
    check_counts all;
    std::map<std::string, check_counts> by_folder;
};

// One run: made before its report, journal and walk are opened, and handed to all that needs it.
struct run {
    explicit run(const tree_options &run_settings) : settings(run_settings) {}
    run(const run &) = delete;
    run &operator=(const run &) = delete;

    // the command line's, but for the journal of the run that a resume goes on with, which open_run
    // sets before any job starts
    tree_options settings;
    // the list of paths to take (--files-from), open from before the report until the walk ends
    std::FILE *list = nullptr;
    run_counts counts;
    run_stop stop;
    files_taken taken;
    listed_resolutions listed;
    checked_pages checked;
    run_report report;
    run_journal journal;
    // the files written, until they are on the disk and their rows and records may go out; not
    // started for a run that does not sync
    sync_group written;
    finder files; // the walk that finds the files, and hands them to the jobs
};

// Raises the number of files the process may hold open as far as it may go, and cuts settings'
// jobs to what it allows; returns the limit.
long fit_jobs_to_open_files(tree_options &settings);

// Opens what the run reads and writes before its first document: the list of paths, the report
// (or the report resumed) and the journal. -1 when the run may go on; else the status to end with,
// the refusal written on standard error and nothing left open.
int open_run(run &r);

// Takes the run's files, opened by open_run: the walk, the jobs, then the report and the journal
// closed and the summary written. The run's exit status. open_file_limit: the descriptors the
// process may hold, which the walk keeps some of for the directories it holds open.
int take_run_files(run &r, long open_file_limit);

// No further file is taken; the jobs that wait for one end at once.
void stop_run(run &r);

// Stops the run for a signal: the files in progress are finished, and no other is taken.
void stop_on_signal(run &r, int signal, const char *name);

// Whether the run ended before its files were all taken because standard output, the report or
// the journal refused a write, or memory ran out for a job.
bool run_ended_early(const run &r);

// Takes the files the walk finds on settings.jobs threads, this one among them, until the walk is
// over or the run stops. A thread that cannot be started leaves its share to the others. Whether
// a file reached again, through another operand or another of its names, is noticed: every file is
// looked up, but only those with several names are recorded, unless the run's taken.every_file
// (an operand names a file itself, which a tree may hold too).
void run_jobs(run &r);

// Takes one file as a job takes it: its two passes, its lines, its report and its row. A file
// with one name is not recorded as taken, so that it may be taken again.
void take_file(run &r, const found_file &f);

// What the run has done, for its summary.
run_summary summary_of_run(run &r);

#endif

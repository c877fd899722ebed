// tessrez-tree: one file's run, and the jobs that take the files side by side.
//
// What the jobs share, and who writes it:
// - the settings: made from the command line before any thread starts, and only read then;
// - the counts of what the run has done: each job adds its file's once the file is done; they are
//   read for the progress line and, once the jobs are over, for the summary;
// - the stop: set by a job whose change line, report row or journal record was refused, or by the
//   signal watcher; read by each job before it takes another file;
// - the identities of the files taken, and the resolutions of a list: each under a lock of its own;
// - the files found (the run's finder, handed to each job), the report (tree_report), the journal
//   (tree_journal) and standard error (tree_messages): each under its own lock.
#ifndef TESSREZ_TREE_RUN_H
#define TESSREZ_TREE_RUN_H

#include "tree/find/finder.h"
#include "tree/rules/settings.h"
#include "tree/text/messages.h"

// No further file is taken; the jobs that wait for one end at once.
void stop_run();

// While it lives, stop_run and stop_on_signal stop the finding of files too: the handing on ends,
// and for a signal the walk is abandoned. Made before the signals are watched, and gone before
// files is.
class stopped_with_run
{
  public:
    explicit stopped_with_run(finder &files);
    ~stopped_with_run();
    stopped_with_run(const stopped_with_run &) = delete;
    stopped_with_run &operator=(const stopped_with_run &) = delete;
};

// Stops the run for a signal: the files in progress are finished, and no other is taken.
void stop_on_signal(int signal, const char *name);

// The number of the signal that stopped the run; 0 when none did.
int stop_signal_received();

// Whether the run ended before its files were all taken because standard output, the report or
// the journal refused a write, or memory ran out for a job.
bool run_ended_early();

// Takes the files the walk finds on settings.jobs threads, this one among them, until the walk is
// over or the run stops. A thread that cannot be started leaves its share to the others. Whether
// a file reached again, through another operand or another of its names, is noticed: every file is
// looked up, but only those with several names are recorded, unless every_file (an operand names a
// file itself, which a tree may hold too).
void run_jobs(const tree_options &settings, bool every_file, finder &files);

// Takes one file as a job takes it: its two passes, its lines, its report and its row. A file
// with one name is not recorded as taken, so that it may be taken again. A finder of its own, never
// started, stands for the walk.
void take_file(const tree_options &settings, const found_file &f);

// What the run has done, and what files found, for its summary.
run_summary summary_of_run(const tree_options &settings, const finder &files);

#endif

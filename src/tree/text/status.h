// tessrez-tree: the statuses it ends with, the same in every mode.
#ifndef TESSREZ_TREE_STATUS_H
#define TESSREZ_TREE_STATUS_H

enum tree_status : int {
    // every file taken was done (or listed), none failed
    status_done = 0,
    // the run went through, and files failed (for --undo: a field was left as it is)
    status_failed_files = 1,
    // the command line, or a file it names, was refused before any document was opened
    status_refused = 2,
    // the run ended early: standard output, the report or the journal refused a write, or
    // memory, threads or descriptors ran out
    status_ended_early = 3,
    // the new resolution is outside 25 to 1200, as with tessrez
    status_out_of_range = 255,
};

// Stopped by signal n: 128 + n.
constexpr int status_of_signal(int signal)
{
    return 128 + signal;
}

#endif

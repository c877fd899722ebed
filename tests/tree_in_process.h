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

// The records of a report or a journal as the library reads them, header first; a record it
// cannot read ends the list with one that holds "unreadable".
std::vector<std::vector<std::string>> csv_records(const std::string &path);

#endif

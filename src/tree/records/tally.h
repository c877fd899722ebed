// tessrez-tree --status: the tally of one or more reports (the shards of a job, a run and its
// resumes): for each file, what its last row says.
#ifndef TESSREZ_TREE_TALLY_H
#define TESSREZ_TREE_TALLY_H

#include <string>
#include <vector>

// Reads the reports in order, and writes on standard output how many files are done, failed
// (grouped by reason, with their paths) and repeated, each count on a line of its own that begins
// with its word. Returns the status: 0 when no file's last row is failed, 1 when one is, 2 for a
// file that is not a report (then nothing is written on standard output).
int tally_reports(const std::vector<std::string> &reports);

#endif

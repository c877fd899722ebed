// tessrez-tree --status: the tally of one or more reports (the shards of a job, a run and its
// resumes): for each file, what its last row says.
#ifndef TESSREZ_TREE_TALLY_H
#define TESSREZ_TREE_TALLY_H

#include <string>
#include <vector>

// What --status answers: the status to end with, the tally for standard output, and for standard
// error why a file is not a report.
struct tally_answer {
    int status = 0;
    std::string out;
    std::string err;
};

// Reads the reports in order, and tells how many files are done, failed (grouped by reason, with
// their paths), left without a value by --values (with their paths, when there are any) and
// repeated, each count on a line of its own that begins with its word. The
// status is 0 when no file's last row is failed, 1 when one is, 2 for a file that is not a report
// (then out is empty, and err says which). It writes nothing itself. With json, out is JSON
// Lines: an object of the folder of the run the reports record (the first that names one) and
// the reports, then an object for each count, {"result":"failed","reason":...,"files":1,
// "paths":[...]}.
tally_answer tally_of_reports(const std::vector<std::string> &reports, bool json = false);

// Writes the answer: err on standard error, out on standard output. Returns its status, or 3 when
// standard output refuses the tally.
int write_tally(const tally_answer &answer);

#endif

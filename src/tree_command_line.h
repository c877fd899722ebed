// tessrez-tree: the command line, read as GNU tools read theirs (options anywhere before "--"),
// into the settings of the run.
#ifndef TESSREZ_TREE_COMMAND_LINE_H
#define TESSREZ_TREE_COMMAND_LINE_H

#include <cstdint>
#include <string>
#include <vector>

// What the run does with each file it takes.
enum class run_kind {
    rewrite, // change the pages that need it
    dry_run, // say exactly what a rewrite would do, and write nothing
    list,    // show every page, and write nothing
};

struct tree_options {
    run_kind kind = run_kind::rewrite;
    long jobs = 1;
    const char *report_path = nullptr;
    std::vector<std::int32_t> from; // the old values to change; empty for every value
    bool keep_times = false;        // give a rewritten file its times back
    bool quiet = false;             // no change lines
    std::vector<std::string> operands;
};

extern tree_options options;

// Reads the command line into options and new_dpi. Returns -1 when the run goes on, else the
// status to exit with, having written the usage, the version or what was wrong.
int read_command_line(int argc, char **argv);

// Whether a page whose resolution is old_dpi is to be rewritten.
bool page_to_change(std::int32_t old_dpi);

#endif

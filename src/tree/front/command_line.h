// tessrez-tree: the command line, read as GNU tools read theirs (options anywhere before "--"),
// into the settings of the run.
#ifndef TESSREZ_TREE_COMMAND_LINE_H
#define TESSREZ_TREE_COMMAND_LINE_H

#include "tree/rules/settings.h"

#include <string>

// What the command line answers when no run follows it: the status to end with, and the text for
// standard output (the usage, the version) or for standard error (what was wrong). It writes
// nothing itself.
struct command_line_answer {
    int status = -1; // -1: the run goes on, with the settings read
    std::string out;
    std::string err;
};

// Reads the command line into settings.
command_line_answer read_command_line(int argc, char **argv, tree_options &settings);

// Writes the answer's texts: its status, or status_ended_early when standard output refuses the
// usage or the version, which is a failure, not a success.
int write_command_line_answer(const command_line_answer &answer);

#endif

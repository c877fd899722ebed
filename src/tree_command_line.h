// tessrez-tree: the command line, read as GNU tools read theirs (options anywhere before "--"),
// into the settings of the run.
#ifndef TESSREZ_TREE_COMMAND_LINE_H
#define TESSREZ_TREE_COMMAND_LINE_H

#include "tree_settings.h"

// Reads the command line into settings. Returns -1 when the run goes on, else the status to exit
// with, having written the usage, the version or what was wrong.
int read_command_line(int argc, char **argv, tree_options &settings);

#endif

// tessrez-tree: one file's failure, and its text as tessrez writes it. A failure ends the file's
// run, not the whole run: it leaves the walk by an exception, which the job that took the file
// catches before it goes on to the next one.
#ifndef TESSREZ_TREE_FAILURE_H
#define TESSREZ_TREE_FAILURE_H

#include <string>

#include "file_access.h"

extern const char program[];

// The failure text as tessrez writes it, in one text.
std::string failure_text(const char *who, const char *message, const char *path, int error);

// One file's failure: its text, and the message it names.
struct file_failure {
    std::string text;
    std::string reason;
    int error = 0; // the system's error number, 0 for none
};

// Throws the file_failure of path with tessrez's text.
[[noreturn]] void fail_file(const char *path, const char *message, int error);

// A walk's failure handler that throws the file_failure of walk.path.
[[noreturn]] void throw_walk_failure(walk_context &walk, const char *message, int error);

#endif

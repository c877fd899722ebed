// tessrez-tree: one file's failure, and its text as tessrez writes it. A failure ends the file's
// run, not the whole run: it leaves the walk by an exception, which the job that took the file
// catches before it goes on to the next one.
#ifndef TESSREZ_TREE_FAILURE_H
#define TESSREZ_TREE_FAILURE_H

#include <string>

#include "file_access.h"

extern const char program[];

// The reason of an entry that its directory's listing named and that was gone when the walk or a
// job came to open it (moved or removed by another program meanwhile): a failure like the
// others, with its line and its row, so that a resume or a second run takes it again.
extern const char vanished_reason[];

// Whether an open's error says that the entry is no longer in its directory.
bool vanished_error(int error);

// A name as the messages for people show it: as it is, or, where it holds a control character (a
// line end, a tab, an escape), on one line as a POSIX shell's $'...' quoting gives it back, with
// \n, \t and \r for those, \xHH for the other control bytes and \\ and \' for the quoting's own
// characters: $'new\nline.djvu'. Other bytes are kept as they are.
std::string shown_name(const std::string &name);
// The same for a name that may be null, which shows as nothing.
std::string shown_name(const char *name);

// The failure text as tessrez writes it, in one text: what a report's row holds.
std::string failure_text(const char *who, const char *message, const char *path, int error);

// The line this program writes on standard error for a failure: its name, the path when there is
// one, the message and the system's error text when there is one, each after a colon and a blank,
// and a line end: "tessrez-tree: PATH: MESSAGE: ERROR\n".
std::string failure_line(const char *message, const char *path, int error);

// One file's failure: its text, the message it names, and its line on standard error.
struct file_failure {
    std::string text;
    std::string reason;
    int error = 0; // the system's error number, 0 for none
    std::string line;
};

// Throws the file_failure of path with tessrez's text.
[[noreturn]] void fail_file(const char *path, const char *message, int error);

// A walk's failure handler that throws the file_failure of walk.path.
[[noreturn]] void throw_walk_failure(walk_context &walk, const char *message, int error);

#endif

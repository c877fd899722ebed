/*
 * Joins the pieces of a failure text into one string and throws it as a file_failure, from a path
 * or from a walk's context.
 */
#include "tree_failure.h"

#include <string>

#include "file_run.h"

const char program[] = "tessrez-tree";

std::string failure_text(const char *who, const char *message, const char *path, int error)
{
    const char *pieces[max_failure_text_pieces];
    const int n = failure_text_pieces(pieces, who, message, path, error_text(error));
    std::string text;
    for (int i = 0; i < n; ++i)
        text += pieces[i];
    return text;
}

void fail_file(const char *path, const char *message, int error)
{
    // The text names tessrez, not program; message is also kept apart, as the reason.
    throw file_failure{failure_text("tessrez", message, path, error), message, error};
}

// cppcheck-suppress constParameter ; every failure handler has the walk's type
void throw_walk_failure(walk_context &walk, const char *message, int error)
{
    fail_file(walk.path, message, error);
}

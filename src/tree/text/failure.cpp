/*
 * Turns a failure into the two texts that people meet, one for a report's row and one for standard
 * error, and throws them together as an exception. fail_file is where they join: it builds the
 * row's text from the pieces that failure_text_pieces picks, and the line from failure_line, which
 * quotes the path through shown_name. The functions share no changing state and write nothing
 * themselves, so whoever catches the exception does the reporting.
 */
#include "tree/text/failure.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "file_run.h"

const char program[] = "tessrez-tree";

const char vanished_reason[] = "Vanished during the run";

bool vanished_error(int error)
{
#ifdef ESTALE
    if (error == ESTALE)
        return true; // a network file system's entry removed on the server
#endif
    return error == ENOENT;
}

namespace
{

bool is_control(char c)
{
    // Without the cast a signed char holding 0xC3 would be -61, below 0x20, and names in UTF-8
    // would count as control characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

} // namespace

std::string shown_name(const std::string &name)
{
    // Quotes and backslashes alone do not bring on the quoting: they are escaped only once a
    // control character has.
    if (std::none_of(name.begin(), name.end(), is_control))
        return name;
    std::string text = "$'";
    for (const char c : name) {
        if (c == '\\' || c == '\'') {
            text += '\\';
            text += c;
        } else if (c == '\n') {
            // Line end, tab and return are control characters too, so they come before the general
            // case, which would write \x0a here.
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\r') {
            text += "\\r";
        } else if (is_control(c)) {
            static const char digits[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(c);
            text += "\\x";
            // The high four bits, then the low four: an escape, 0x1b, gives 1 and 11, so \x1b.
            text += digits[byte >> 4];
            text += digits[byte & 0xfu];
        } else {
            text += c;
        }
    }
    return text + "'";
}

std::string shown_name(const char *name)
{
    return name != nullptr ? shown_name(std::string(name)) : std::string();
}

std::string failure_text(const char *who, const char *message, const char *path, int error)
{
    const char *pieces[max_failure_text_pieces];
    // Only the first n pieces are set. The loop puts nothing between them, so they carry their own
    // separators.
    const int n = failure_text_pieces(pieces, who, message, path, error_text(error));
    std::string text;
    for (int i = 0; i < n; ++i)
        text += pieces[i];
    return text;
}

std::string failure_line(const char *message, const char *path, int error)
{
    std::string line = program;
    if (path != nullptr)
        line.append(": ").append(shown_name(path));
    // tessrez's messages that end in a full stop lose it before the error text
    std::string text = message;
    // Takes off one full stop at most. The message must not be null, while the path may be.
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    line.append(": ").append(text);
    if (const char *system_text = error_text(error))
        line.append(": ").append(system_text);
    return line + "\n";
}

void fail_file(const char *path, const char *message, int error)
{
    // The order is that of file_failure's fields; three of them are strings, so a swap would still
    // compile.
    throw file_failure{failure_text("tessrez", message, path, error), message, error,
                       failure_line(message, path, error)};
}

// cppcheck-suppress constParameter ; every failure handler has the walk's type
void throw_walk_failure(walk_context &walk, const char *message, int error)
{
    fail_file(walk.path, message, error);
}

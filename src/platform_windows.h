// What tessrez-tree's calls of the system on Windows share with tessrez's: text converted between
// UTF-8 and UTF-16, in memory that is given back when the text goes.
#ifndef TESSREZ_PLATFORM_WINDOWS_H
#define TESSREZ_PLATFORM_WINDOWS_H

#include <cstdlib>
#include <memory>

struct c_memory_release {
    void operator()(void *memory) const { std::free(memory); }
};
using wide_text = std::unique_ptr<wchar_t, c_memory_release>;
using narrow_text = std::unique_ptr<char, c_memory_release>;

// The text in the other encoding; null when it cannot be converted or no memory is left, with
// errno set.
wide_text widened(const char *text);
narrow_text narrowed(const wchar_t *text);

#endif

// What tessrez's calls of the system do alike on every system.

#include "platform.h"

#include <cstdio>

bool write_texts(std::FILE *stream, const char *const texts[], int count)
{
    const int console = write_to_console(stream, texts, count);
    if (console != 0)
        return console > 0;
    for (int i = 0; i < count; ++i)
        if (std::fputs(texts[i], stream) < 0)
            return false;
    return true;
}

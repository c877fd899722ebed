// What the fuzzers share of the files they make: reading one back whole.
#ifndef TESSREZ_FUZZ_FILES_H
#define TESSREZ_FUZZ_FILES_H

#include <cstdio>
#include <cstdlib>
#include <string>

// The bytes of the file at path; a file that cannot be read ends the fuzzer, as no finding can be
// told without it.
inline std::string read_whole(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        std::abort();
    std::string s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

#endif

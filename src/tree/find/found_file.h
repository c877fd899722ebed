// tessrez-tree: what the walk hands the jobs, for each file it finds.
#ifndef TESSREZ_TREE_FOUND_FILE_H
#define TESSREZ_TREE_FOUND_FILE_H

#include <cstddef>
#include <memory>
#include <string>

#include "tree/system/system.h"

// What the walk hands on: a file to take, a failure of the walk itself, or a directory met again.
struct found_file {
    std::string path; // as printed: the operand, then the names below it
    // The directory that holds the file, and its name there; null for an operand, which is opened
    // by its path.
    std::shared_ptr<directory> dir;
    std::string name;
    std::string failure;   // the report of a directory or entry that could not be read
    std::string reason;    // its message
    std::string line;      // its line on standard error
    bool repeat = false;   // a directory that the run has walked already
    std::size_t below = 0; // where the path below its PATH starts; 0 for a path not walked to
};

#endif

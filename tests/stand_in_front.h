// A stand-in for the tool's front end, so that the accessors and the walk can run inside a test
// process: the failure report throws instead of ending the process, and the fields are recorded.
#ifndef TESSREZ_STAND_IN_FRONT_H
#define TESSREZ_STAND_IN_FRONT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "file_access.h"

struct reported_failure {
    std::string message;
    int error; // the error number the failure carried
};

// A walk of stream whose failures throw reported_failure and whose fields are recorded in
// fields_taken and rewritten to 300, as tessrez does it, without their change lines.
walk_context stand_in_walk(std::FILE *stream);

// The old value of each field the walk handed on, in order.
extern std::vector<std::int32_t> fields_taken;

#endif

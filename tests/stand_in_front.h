// A stand-in for the tool's front end, so that the accessors and the walk can run inside a test
// process: the failure report throws instead of ending the process, and the fields are recorded.
#ifndef TESSREZ_STAND_IN_FRONT_H
#define TESSREZ_STAND_IN_FRONT_H

#include <cstdint>
#include <string>
#include <vector>

struct reported_failure {
    std::string message;
    int error; // errno when the report was made
};

// The old value of each field the walk handed on, in order; the field is rewritten to new_dpi as
// tessrez does it, without its change line.
extern std::vector<std::int32_t> fields_taken;

#endif

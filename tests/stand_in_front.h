// A stand-in for the tool's front end, so that the accessors and the walk can run inside a test
// process: the failure report throws instead of ending the process.
#ifndef TESSREZ_STAND_IN_FRONT_H
#define TESSREZ_STAND_IN_FRONT_H

#include <string>

struct reported_failure {
    std::string message;
    int error; // errno when the report was made
};

#endif

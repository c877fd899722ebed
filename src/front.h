// tessrez's run-wide settings and its failure report, the single way in which the tool reports a
// failure and ends the run.
#ifndef TESSREZ_FRONT_H
#define TESSREZ_FRONT_H

#include <cstdint>

// The path of the file being walked, as typed; null until the entry function records it.
extern const char *target_path;

// The resolution to write, 25 to 1200 once recorded.
extern std::int32_t new_dpi;

// Writes "tessrez: MESSAGE: PATH", then ": : " and the text of error when it is above 0, then a
// line end, and ends the process with status 10.
[[noreturn]] void report_failure(const char *message, int error);

#endif

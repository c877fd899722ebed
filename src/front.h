// Run-wide settings and the failure report, shared by every unit of tessrez.
#ifndef TESSREZ_FRONT_H
#define TESSREZ_FRONT_H

#include <cstdint>

// The path of the file being walked, as typed; null until the entry function records it. Each
// thread has its own, so that a front end may walk several files side by side.
extern thread_local const char *target_path;

// The resolution to write, 25 to 1200 once recorded.
extern std::int32_t new_dpi;

// Writes "tessrez: MESSAGE: PATH", then ": : " and the error text when errno is set, then a line
// end, and ends the process with status 10. Callers clear errno before the call whose failure they
// report, so the error text belongs to that failure.
[[noreturn]] void report_failure(const char *message);

#endif

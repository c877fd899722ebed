#include "stand_in_front.h"

#include <cerrno>

#include "front.h"

thread_local const char *target_path = "stand-in.djvu";
std::int32_t new_dpi = 300;

void report_failure(const char *message)
{
    throw reported_failure{message, errno};
}

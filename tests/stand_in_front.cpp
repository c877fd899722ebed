#include "stand_in_front.h"

#include <cerrno>

#include "chunk_walk.h"
#include "file_access.h"
#include "front.h"

thread_local const char *target_path = "stand-in.djvu";
std::int32_t new_dpi = 300;

void report_failure(const char *message)
{
    throw reported_failure{message, errno};
}

std::vector<std::int32_t> fields_taken;

void take_field(std::FILE *stream, std::int32_t info_start, std::int32_t old_dpi)
{
    fields_taken.push_back(old_dpi);
    write_le16_at(stream, info_start + 6, new_dpi);
}

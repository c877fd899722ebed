/*
 * Makes a walk whose callbacks record each old value, write 300 at offset 6 of the INFO data and
 * throw on failure; the record grows across walks, since nothing here clears it.
 */
#include "stand_in_front.h"

#include "chunk_walk.h"
#include "file_access.h"

std::vector<std::int32_t> fields_taken;

namespace
{

[[noreturn]] void throw_failure(walk_context &, const char *message, int error)
{
    throw reported_failure{message, error};
}

void take_field(walk_context &walk, std::int32_t info_start, std::int32_t old_dpi)
{
    fields_taken.push_back(old_dpi);
    write_le16_at(walk, info_start + 6, 300);
}

} // namespace

walk_context stand_in_walk(std::FILE *stream)
{
    walk_context walk;
    walk.stream = stream;
    walk.path = "stand-in.djvu";
    walk.on_field = take_field;
    walk.on_failure = throw_failure;
    return walk;
}

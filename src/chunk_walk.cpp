#include "chunk_walk.h"

#include <algorithm>
#include <cstdint>

#include "file_access.h"

// A failure found by the walk itself, not by a file access: no error number belongs to it.
[[noreturn]] static void report_format_failure(walk_context &walk, const char *message)
{
    fail_walk(walk, message, 0);
}

void walk_document(walk_context &walk, std::int32_t length)
{
    if (walk.strict &&
        (length < 8 || read_be32_at(walk, 0) != id_att || read_be32_at(walk, 4) != id_form))
        report_format_failure(walk, "Not a DjVu file");
    walk.file_end = walk.strict ? length : INT32_MAX;
    walk_chunks(walk, 0, length);
}

void walk_chunks(walk_context &walk, std::int32_t start, std::int32_t end, int depth,
                 std::int32_t limit)
{
    std::int32_t p = start;
    while (p < end) {
        const std::int32_t id = read_be32_at(walk, p);
        // A successful four-byte read at p means p + 4 is within the file, hence within range.
        std::int64_t q = std::int64_t{p} + 4;
        if (id != id_att) {
            const std::int32_t length = read_be32_at(walk, p + 4);
            if (length < 0)
                report_format_failure(walk, "Invalid chunk length");
            q = std::int64_t{p} + 8 + length;
            // A chunk holds its children: one whose data runs past a form around it is damaged,
            // and its bytes would be some neighbour's. Walking it anyway would also walk those
            // bytes again from the form around it, twice for every such form: the work would
            // double with each one. So each byte of the file is walked at one level only. At the
            // top level nothing holds a chunk, and a cut file fails at the read past its end.
            if (q > limit)
                report_format_failure(walk, "Invalid chunk length");
            // A cut file: the chunk's data would be bytes the file does not hold. Found here,
            // before any field is handed on, the file is failed whole, at the top level too.
            if (walk.strict && q > walk.file_end)
                report_format_failure(walk, "Premature end of file");
            visit_chunk(walk, id, p + 8, static_cast<std::int32_t>(q), depth, limit);
        }
        // skip the pad byte after odd-length data
        if (q % 2 != 0)
            ++q;
        // Odd data that ends at offset 2^31 - 1 puts the next header at 2^31, past the offset
        // range and so past the end of every range: the walk of this range is over.
        if (q > INT32_MAX)
            return;
        p = static_cast<std::int32_t>(q);
    }
}

void visit_chunk(walk_context &walk, std::int32_t id, std::int32_t data_start,
                 std::int32_t data_end, int depth, std::int32_t limit)
{
    if (id == id_form) {
        // A form's data begins with its type; a shorter form would take it from what follows.
        if (data_end - data_start < 4)
            report_format_failure(walk, "Invalid chunk length");
        const std::int32_t type = read_be32_at(walk, data_start);
        if (type != id_djvu && type != id_djvm)
            return;
        if (depth >= max_form_depth)
            report_format_failure(walk, "Forms nested too deeply");
        const long infos_before = walk.infos_met;
        walk_chunks(walk, data_start + 4, data_end, depth + 1, std::min(limit, data_end));
        if (walk.strict && type == id_djvu && walk.infos_met == infos_before)
            report_format_failure(walk, "Page without INFO");
        return;
    }
    if (id != id_info)
        return;

    // The resolution is bytes 6 and 7 of the INFO data, least significant byte first, unlike every
    // length in the container. A shorter INFO has no resolution field, and bytes 6 and 7 would
    // belong to whatever follows it. A longer one lies inside every form around it, so its field
    // is no neighbour's.
    if (data_end - data_start < 8)
        report_format_failure(walk, "INFO chunk too short");
    ++walk.infos_met;
    const int low = read_byte_at(walk, data_start + 6);
    const int high = read_byte_at(walk, data_start + 7);
    walk.on_field(walk, data_start, low + 256 * high);
}

// The walk over a DjVu file's chunk tree, which finds the resolution field of every INFO chunk and
// hands it to the run through the walk's context.
#ifndef TESSREZ_CHUNK_WALK_H
#define TESSREZ_CHUNK_WALK_H

#include <cstdint>

#include "file_access.h"

// Chunk identifiers and form types: four ASCII bytes read big-endian.
constexpr std::int32_t id_att = 0x41542654;  // "AT&T", the file marker
constexpr std::int32_t id_form = 0x464F524D; // "FORM"
constexpr std::int32_t id_djvu = 0x444A5655; // "DJVU", one page
constexpr std::int32_t id_djvm = 0x444A564D; // "DJVM", a multi-page document in one file
constexpr std::int32_t id_info = 0x494E464F; // "INFO", page information

// Forms entered inside one another before the walk gives up; real documents nest two deep.
constexpr int max_form_depth = 64;

// Walks a whole file of length bytes.
void walk_document(walk_context &walk, std::int32_t length);

// Walks the sibling chunks whose headers begin at offsets from start up to, not including, end.
// depth is the number of entered forms around the range: 0 for the whole file. limit is the least
// data end of those forms, past which no chunk's data may run; the whole file has none.
void walk_chunks(walk_context &walk, std::int32_t start, std::int32_t end, int depth = 0,
                 std::int32_t limit = INT32_MAX);

// Acts on one chunk whose data runs from data_start up to data_end (before any pad byte). depth is
// the number of entered forms around the chunk, and limit the least data end among them.
void visit_chunk(walk_context &walk, std::int32_t id, std::int32_t data_start,
                 std::int32_t data_end, int depth = 0, std::int32_t limit = INT32_MAX);

#endif

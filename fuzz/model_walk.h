// The oracle of the fuzzers: a walk of a DjVu file written apart from the tool, over the bytes as
// an array, following the same rules. It predicts the fields taken, in order, with their old
// values, the bytes after every field is set to 300, and the failure, if any, by its text.
#ifndef TESSREZ_MODEL_WALK_H
#define TESSREZ_MODEL_WALK_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "chunk_walk.h"

namespace
{

struct prediction {
    std::vector<std::uint8_t> bytes; // the file as the walk leaves it
    std::vector<std::int32_t> old_values;
    std::string failure; // empty when the walk completes
    bool strict = false; // tessrez-tree's rules: the file must begin as DjVu, each page hold INFO
    long infos = 0;      // INFO chunks met so far
};

struct model_failure {
    const char *message;
};

std::int64_t be32(const prediction &p, std::int64_t at)
{
    if (at + 4 > static_cast<std::int64_t>(p.bytes.size()))
        throw model_failure{"Premature end of file"};
    const std::uint8_t *b = p.bytes.data() + at;
    const std::uint32_t v = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                            std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
    return static_cast<std::int32_t>(v);
}

// A chunk's header is read where the previous one's data (and pad byte) ends. A chunk must end
// within every form around it, and under the strict rules within the file; a form holds at least
// its type; an INFO holds at least 8 bytes; only DJVU and DJVM forms are entered, 64 deep at most.
// The field is read and written in the file as it stands by then, so a field met twice would show
// the first write: none is.
void model_walk(prediction &p, std::int64_t start, std::int64_t end, int depth, std::int64_t limit)
{
    const auto size = static_cast<std::int64_t>(p.bytes.size());
    for (std::int64_t at = start; at < end;) {
        const std::int64_t id = be32(p, at);
        std::int64_t next = at + 4;
        if (id != id_att) {
            const std::int64_t length = be32(p, at + 4);
            if (length < 0)
                throw model_failure{"Invalid chunk length"};
            const std::int64_t data = at + 8;
            next = data + length;
            if (next > limit)
                throw model_failure{"Invalid chunk length"};
            if (p.strict && next > size)
                throw model_failure{"Premature end of file"};
            if (id == id_form) {
                if (length < 4)
                    throw model_failure{"Invalid chunk length"};
                const std::int64_t type = be32(p, data);
                if (type == id_djvu || type == id_djvm) {
                    if (depth >= max_form_depth)
                        throw model_failure{"Forms nested too deeply"};
                    const long before = p.infos;
                    model_walk(p, data + 4, next, depth + 1, std::min(limit, next));
                    if (p.strict && type == id_djvu && p.infos == before)
                        throw model_failure{"Page without INFO"};
                }
            } else if (id == id_info) {
                if (length < 8)
                    throw model_failure{"INFO chunk too short"};
                ++p.infos;
                if (data + 8 > size)
                    throw model_failure{"Cannot read"};
                std::uint8_t *field = p.bytes.data() + data + 6;
                p.old_values.push_back(field[0] + 256 * field[1]);
                field[0] = 300 & 0xFF;
                field[1] = 300 >> 8;
            }
        }
        next += next % 2;
        if (next > INT32_MAX)
            return;
        at = next;
    }
}

prediction predict(const std::uint8_t *data, std::size_t size, bool strict)
{
    prediction p;
    p.strict = strict;
    p.bytes.assign(data, data + size);
    try {
        if (strict && (size < 8 || std::memcmp(data, "AT&TFORM", 8) != 0))
            throw model_failure{"Not a DjVu file"};
        model_walk(p, 0, static_cast<std::int64_t>(size), 0, INT32_MAX);
    } catch (const model_failure &f) {
        p.failure = f.message;
    }
    return p;
}

} // namespace

#endif

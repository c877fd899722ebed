#include "tree/records/csv.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

std::string csv_field(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

namespace
{

// The bytes a record is read from: a stream, or a text held whole.
struct stream_source {
    std::FILE *in;
    int get() { return std::getc(in); }
    void unget(int c) { std::ungetc(c, in); }
    bool failed() const { return std::ferror(in) != 0; }
};

struct text_source {
    const std::string &text;
    std::size_t &at;
    int get() { return at < text.size() ? static_cast<unsigned char>(text[at++]) : EOF; }
    void unget(int) { --at; }
    bool failed() const { return false; }
};

// After a NUL byte: the rest of the hole, up to the next byte written.
template <typename source> int skip_hole(source &in)
{
    int c = 0;
    while ((c = in.get()) == '\0') {
    }
    if (c != EOF)
        in.unget(c);
    return in.failed() ? -1 : 2;
}

// How a record may end: in CR LF only, or also in LF alone or at the end of the text, as the
// tables other programs write end their records.
enum class line_ends { cr_lf, any };

template <typename source>
int read_record(source &in, std::vector<std::string> &fields, bool holes, std::string *raw,
                line_ends ends = line_ends::cr_lf)
{
    fields.clear();
    if (raw != nullptr)
        raw->clear();
    // the next byte; NUL, where holes may be, is the hole's mark
    const auto next = [&in, holes, raw](bool *hole) {
        const int c = in.get();
        *hole = holes && c == '\0';
        if (raw != nullptr && c != EOF && !*hole)
            *raw += static_cast<char>(c);
        return c;
    };
    const bool any_end = ends == line_ends::any;
    bool hole = false;
    int c = next(&hole);
    if (hole)
        return skip_hole(in);
    if (c == EOF)
        return in.failed() ? -1 : 0;
    std::string field;
    for (;;) {
        if (c == '"') {
            for (;;) {
                c = next(&hole);
                if (hole)
                    return skip_hole(in);
                if (c == EOF)
                    return -1;
                if (c == '"') {
                    c = next(&hole);
                    if (hole)
                        return skip_hole(in);
                    if (c != '"')
                        break;
                }
                field += static_cast<char>(c);
            }
        } else {
            while (c != EOF && c != ',' && c != '\r' && c != '\n' && c != '"') {
                field += static_cast<char>(c);
                c = next(&hole);
                if (hole)
                    return skip_hole(in);
            }
        }
        fields.push_back(field);
        field.clear();
        if (c == ',') {
            c = next(&hole);
            if (hole)
                return skip_hole(in);
            continue;
        }
        if (c == '\r') {
            c = next(&hole);
            if (hole)
                return skip_hole(in);
            if (c == '\n' || (any_end && c == EOF))
                return 1;
        }
        return any_end && (c == '\n' || (c == EOF && !in.failed())) ? 1 : -1;
    }
}

} // namespace

int read_csv_record(std::FILE *in, std::vector<std::string> &fields)
{
    stream_source source{in};
    return read_record(source, fields, false, nullptr);
}

int read_csv_record_between_holes(std::FILE *in, std::vector<std::string> &fields, std::string *raw)
{
    stream_source source{in};
    return read_record(source, fields, true, raw);
}

int read_csv_record_in(const std::string &text, std::size_t &at, std::vector<std::string> &fields)
{
    // A record without a quote, as most are, is split at its commas at once, and the fields keep
    // their room from one record to the next.
    const std::size_t line_end = std::min(text.find('\n', at), text.size());
    const std::size_t end = line_end > at && text[line_end - 1] == '\r' ? line_end - 1 : line_end;
    const char *const first = text.data() + at, *const last = text.data() + end;
    if (at < text.size() &&
        std::find_if(first, last, [](char c) { return c == '"' || c == '\r'; }) == last) {
        std::size_t n = 0;
        for (std::size_t from = at;;) {
            const auto comma =
                static_cast<std::size_t>(std::find(text.data() + from, last, ',') - text.data());
            if (n == fields.size())
                fields.emplace_back();
            fields[n++].assign(text, from, comma - from);
            if (comma == end)
                break;
            from = comma + 1;
        }
        fields.resize(n);
        at = line_end == text.size() ? line_end : line_end + 1;
        return 1;
    }
    text_source source{text, at};
    return read_record(source, fields, false, nullptr, line_ends::any);
}

bool cut_at_the_end(std::FILE *in)
{
    return std::feof(in) != 0 && std::ferror(in) == 0;
}

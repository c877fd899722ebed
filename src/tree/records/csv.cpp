#include "tree/records/csv.h"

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

// After a NUL byte: the rest of the hole, up to the next byte written.
int skip_hole(std::FILE *in)
{
    int c = 0;
    while ((c = std::getc(in)) == '\0') {
    }
    if (c != EOF)
        std::ungetc(c, in);
    return std::ferror(in) ? -1 : 2;
}

int read_record(std::FILE *in, std::vector<std::string> &fields, bool holes, std::string *raw)
{
    fields.clear();
    if (raw != nullptr)
        raw->clear();
    // the next byte; NUL, where holes may be, is the hole's mark
    const auto next = [in, holes, raw](bool *hole) {
        const int c = std::getc(in);
        *hole = holes && c == '\0';
        if (raw != nullptr && c != EOF && !*hole)
            *raw += static_cast<char>(c);
        return c;
    };
    bool hole = false;
    int c = next(&hole);
    if (hole)
        return skip_hole(in);
    if (c == EOF)
        return std::ferror(in) ? -1 : 0;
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
            if (c == '\n')
                return 1;
        }
        return -1;
    }
}

} // namespace

int read_csv_record(std::FILE *in, std::vector<std::string> &fields)
{
    return read_record(in, fields, false, nullptr);
}

int read_csv_record_between_holes(std::FILE *in, std::vector<std::string> &fields, std::string *raw)
{
    return read_record(in, fields, true, raw);
}

bool cut_at_the_end(std::FILE *in)
{
    return std::feof(in) != 0 && std::ferror(in) == 0;
}

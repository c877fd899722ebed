/*
 * Quotes text as CSV fields and reads records back byte by byte, with fields parted by commas and
 * each record ended by CR LF. After a -1, cut_at_the_end tells input that ran out from other
 * failures.
 */
#include "tree_csv.h"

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

int read_csv_record(std::FILE *in, std::vector<std::string> &fields)
{
    fields.clear();
    int c = std::getc(in);
    if (c == EOF)
        return std::ferror(in) ? -1 : 0;
    std::string field;
    for (;;) {
        if (c == '"') {
            for (;;) {
                c = std::getc(in);
                if (c == EOF)
                    return -1;
                // A doubled quote stands for one, so "a""b" gives a"b; after a single one, c
                // already holds the byte that follows the field.
                if (c == '"') {
                    c = std::getc(in);
                    if (c != '"')
                        break;
                }
                field += static_cast<char>(c);
            }
        } else {
            while (c != EOF && c != ',' && c != '\r' && c != '\n' && c != '"') {
                field += static_cast<char>(c);
                c = std::getc(in);
            }
        }
        fields.push_back(field);
        field.clear();
        if (c == ',') {
            c = std::getc(in);
            continue;
        }
        // A bare LF, a quote inside an unquoted field and the end of input all give -1, with
        // fields partly filled.
        if (c == '\r' && std::getc(in) == '\n')
            return 1;
        return -1;
    }
}

bool cut_at_the_end(std::FILE *in)
{
    return std::feof(in) != 0 && std::ferror(in) == 0;
}

// tessrez-tree: rows given as their columns, written as CSV or as JSON Lines (one object a line,
// UTF-8), and the objects of JSON Lines read back. A name's bytes that are not UTF-8 are written
// as the code points U+DC80 to U+DCFF, "\udc80" to "\udcff", one for each byte, as Python's
// surrogateescape reads them back; every other byte of a name is written as it is, or escaped as
// JSON requires.
#ifndef TESSREZ_TREE_JSON_H
#define TESSREZ_TREE_JSON_H

#include <cstdio>
#include <string>
#include <vector>

// What a column holds: text (a JSON string), a number (written as it is in both), or numbers
// separated by blanks or commas ("600 300", "300,600": a JSON array of numbers).
enum class field_kind { text, number, numbers };

// One column of a row: its name, the CSV header's, and its value as the CSV row holds it.
struct row_field {
    const char *name;
    field_kind kind;
    std::string value;
};
using row_fields = std::vector<row_field>;

// The row as a CSV record ending in CR LF: each text quoted where it needs it, each number as it
// is.
std::string csv_row(const row_fields &fields);

// The row as one JSON object and a line end: the columns in order, each empty one left out.
std::string json_row(const row_fields &fields);
// The row as JSON Lines when json, else as CSV.
std::string row_text(const row_fields &fields, bool json);

// Text as a JSON string, in its quotes.
std::string json_string(const std::string &bytes);

// A column to read from an object: its name, and the separator its array's numbers are joined
// with ("600 300" or "300,600").
struct json_column {
    const char *name;
    char separator;
};

// Reads one object, whose text is line, into fields, a field for each column in order: a string's
// bytes (those written as "\udc80" to "\udcff" as the bytes they stand for), a number as it is
// written, an array's numbers joined by the column's separator, and empty for a column it does
// not name; an array of strings is given as a CSV record of them. False when the line is not an
// object whose members are strings, numbers and arrays of either.
bool read_json_object(const std::string &line, const std::vector<json_column> &columns,
                      std::vector<std::string> &fields);

// Reads one line of JSON Lines into line, without its line end: 1; 0 at the end; -1 for a line
// that the end of the file cuts short (cut_at_the_end tells so), or a failure to read; 2 for a
// line that a hole of NUL bytes, never written, breaks, with the hole read past, as
// read_csv_record_between_holes reads a CSV record.
int read_json_line_between_holes(std::FILE *in, std::string &line);

#endif

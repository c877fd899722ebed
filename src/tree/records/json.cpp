#include "tree/records/json.h"

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tree/records/csv.h"

namespace
{

const char hex_digits[] = "0123456789abcdef";

// The length of the UTF-8 sequence that begins at text[at]: 1 to 4, or 0 when the bytes there are
// not one (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or cut
// short), as a strict decoder reads them.
std::size_t utf8_length(const std::string &text, std::size_t at)
{
    const auto byte = [&text](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned first = byte(at);
    const auto continues = [&byte](std::size_t i, unsigned low, unsigned high) {
        return byte(i) >= low && byte(i) <= high;
    };
    if (first < 0x80)
        return 1;
    if (first >= 0xc2 && first <= 0xdf)
        return continues(at + 1, 0x80, 0xbf) ? 2 : 0;
    if (first >= 0xe0 && first <= 0xef) {
        const unsigned low = first == 0xe0 ? 0xa0 : 0x80, high = first == 0xed ? 0x9f : 0xbf;
        return continues(at + 1, low, high) && continues(at + 2, 0x80, 0xbf) ? 3 : 0;
    }
    if (first >= 0xf0 && first <= 0xf4) {
        const unsigned low = first == 0xf0 ? 0x90 : 0x80, high = first == 0xf4 ? 0x8f : 0xbf;
        return continues(at + 1, low, high) && continues(at + 2, 0x80, 0xbf) &&
                       continues(at + 3, 0x80, 0xbf)
                   ? 4
                   : 0;
    }
    return 0;
}

// Appends "\u00XX", or "\udcXX" for a byte that is not UTF-8.
void append_escape(std::string &out, const char *prefix, unsigned byte)
{
    out += prefix;
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 15];
}

// Appends the numbers of a list written "600 300" or "300,600" as a JSON array.
void append_numbers(std::string &out, const std::string &list)
{
    out += '[';
    bool first = true;
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find_first_of(" ,", at);
        if (end == std::string::npos)
            end = list.size();
        if (end > at) {
            if (!first)
                out += ',';
            out.append(list, at, end - at);
            first = false;
        }
        at = end + 1;
    }
    out += ']';
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(const std::string &text, std::size_t at, std::size_t digits)
{
    unsigned value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        const char c = text[i];
        value = value * 16 + static_cast<unsigned>(c <= '9'   ? c - '0'
                                                   : c <= 'F' ? c - 'A' + 10
                                                              : c - 'a' + 10);
    }
    return value;
}

// The parser refuses a lone surrogate, as it must: before it reads the line, each "\udcXX" that
// stands for a byte (one not after a high surrogate, with which it is a code point) becomes
// "\u0000XX", a NUL and the byte's two hex digits, and each "\u0000" becomes "\u000000". No
// string holds a NUL byte as it is, which JSON refuses, so after the parse every NUL is one of
// these marks.
std::string mark_bytes(const std::string &line)
{
    std::string marked;
    bool after_high = false;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t escape = line.find('\\', at);
        if (escape == std::string::npos) {
            marked.append(line, at, std::string::npos);
            break;
        }
        if (escape > at)
            after_high = false;
        marked.append(line, at, escape - at);
        const bool unicode = escape + 5 < line.size() && line[escape + 1] == 'u' &&
                             is_hex(line[escape + 2]) && is_hex(line[escape + 3]) &&
                             is_hex(line[escape + 4]) && is_hex(line[escape + 5]);
        if (!unicode) {
            marked.append(line, escape, 2);
            at = escape + 2;
            after_high = false;
            continue;
        }
        const unsigned code = hex_value(line, escape + 2, 4);
        if (code >= 0xdc80 && code <= 0xdcff && !after_high)
            marked += "\\u0000" + line.substr(escape + 4, 2);
        else if (code == 0)
            marked += "\\u000000";
        else
            marked.append(line, escape, 6);
        after_high = code >= 0xd800 && code <= 0xdbff;
        at = escape + 6;
    }
    return marked;
}

// A string as the parser gives it, with the marks of mark_bytes turned back into their bytes.
std::string unmarked(const std::string &text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\0') {
            bytes += text[at];
            continue;
        }
        if (at + 2 >= text.size() || !is_hex(text[at + 1]) || !is_hex(text[at + 2]))
            return bytes;
        bytes += static_cast<char>(hex_value(text, at + 1, 2));
        at += 2;
    }
    return bytes;
}

// A value's text as a CSV field holds it; false for a value of another type.
bool field_text(const nlohmann::json &value, char separator, std::string &text)
{
    if (value.is_string()) {
        text = unmarked(value.get_ref<const std::string &>());
        return true;
    }
    if (value.is_number()) {
        text = value.dump();
        return true;
    }
    if (!value.is_array())
        return false;
    text.clear();
    for (const nlohmann::json &element : value) {
        if (&element != &value.front())
            text += element.is_string() ? ',' : separator;
        if (element.is_number())
            text += element.dump();
        else if (element.is_string())
            text += csv_field(unmarked(element.get_ref<const std::string &>()));
        else
            return false;
    }
    return true;
}

} // namespace

std::string json_string(const std::string &bytes)
{
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    for (std::size_t at = 0; at < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[at]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            append_escape(out, "\\u00", c);
        } else if (c >= 0x80) {
            const std::size_t n = utf8_length(bytes, at);
            if (n == 0) {
                append_escape(out, "\\udc", c);
                ++at;
            } else {
                out.append(bytes, at, n);
                at += n;
            }
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++at;
    }
    return out + '"';
}

std::string csv_row(const row_fields &fields)
{
    std::string row;
    for (const row_field &field : fields) {
        if (&field != &fields.front())
            row += ',';
        // a list of values separated by commas, as --from gives them, is quoted as a text is
        row += field.kind == field_kind::number ? field.value : csv_field(field.value);
    }
    return row + "\r\n";
}

std::string json_row(const row_fields &fields)
{
    std::string row = "{";
    for (const row_field &field : fields) {
        if (field.value.empty())
            continue;
        if (row.size() > 1)
            row += ',';
        row += '"';
        row += field.name;
        row += "\":";
        if (field.kind == field_kind::text)
            row += json_string(field.value);
        else if (field.kind == field_kind::number)
            row += field.value;
        else
            append_numbers(row, field.value);
    }
    return row + "}\n";
}

std::string row_text(const row_fields &fields, bool json)
{
    return json ? json_row(fields) : csv_row(fields);
}

bool read_json_object(const std::string &line, const std::vector<json_column> &columns,
                      std::vector<std::string> &fields)
{
    const nlohmann::json object = nlohmann::json::parse(mark_bytes(line), nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return false;
    fields.assign(columns.size(), std::string());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto member = object.find(columns[i].name);
        if (member != object.end() && !field_text(*member, columns[i].separator, fields[i]))
            return false;
    }
    return true;
}

int read_json_line_between_holes(std::FILE *in, std::string &line)
{
    line.clear();
    for (int c = std::getc(in);; c = std::getc(in)) {
        if (c == '\n')
            return 1;
        if (c == EOF)
            return line.empty() && std::ferror(in) == 0 ? 0 : -1;
        if (c == '\0') {
            while ((c = std::getc(in)) == '\0') {
            }
            if (c != EOF)
                std::ungetc(c, in);
            return std::ferror(in) != 0 ? -1 : 2;
        }
        line += static_cast<char>(c);
    }
}

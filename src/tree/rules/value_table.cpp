#include "tree/rules/value_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "file_run.h"
#include "platform.h"
#include "tree/records/csv.h"
#include "tree/rules/settings.h"
#include "tree/system/system.h"
#include "tree/text/failure.h"

namespace
{

// A number of at most nine decimal digits, all of text[from, to), none missing.
bool read_digits(const std::string &text, std::size_t from, std::size_t to, std::int64_t *value)
{
    if (from >= to || to - from > 9)
        return false;
    *value = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        *value = *value * 10 + (text[i] - '0');
    }
    return true;
}

// The text without the blanks around it.
std::string trimmed(const std::string &text)
{
    const std::size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos)
        return "";
    return text.substr(from, text.find_last_not_of(" \t") + 1 - from);
}

// The line ends between from and to: the lines a record spans.
std::uint32_t line_ends_in(const std::string &text, std::size_t from, std::size_t to)
{
    return static_cast<std::uint32_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(from),
                                                 text.begin() + static_cast<std::ptrdiff_t>(to),
                                                 '\n'));
}

// Reads the whole of in into text: a file's size is known, and held once.
bool read_all(std::FILE *in, std::string &text)
{
    const std::int64_t size = file_size_now(in);
    if (size > 0)
        text.reserve(static_cast<std::size_t>(size));
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        text.append(buffer, n);
    return std::ferror(in) == 0;
}

} // namespace

std::uint64_t table_hash(const char *bytes, std::size_t size)
{
    constexpr std::uint64_t prime = 1099511628211u;
    std::uint64_t h = 14695981039346656037u;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        for (std::size_t k = 0; k < 8; ++k)
            word |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
        h = (h ^ word) * prime;
    }
    for (; i < size; ++i)
        h = (h ^ static_cast<unsigned char>(bytes[i])) * prime;
    // the high bits of a product depend on every bit below them; fold them down
    h ^= h >> 32;
    h *= prime;
    h ^= h >> 29;
    return h;
}

bool read_table_value(const std::string &given, std::int32_t *value)
{
    const std::string text = trimmed(given);
    std::int64_t whole = 0, below = 0;
    const std::size_t slash = text.find('/');
    if (slash != std::string::npos) {
        if (!read_digits(text, 0, slash, &whole) ||
            !read_digits(text, slash + 1, text.size(), &below) || below == 0)
            return false;
        // p/q rounded half up: floor((2p + q) / 2q)
        *value = static_cast<std::int32_t>((2 * whole + below) / (2 * below));
        return true;
    }
    const std::size_t dot = text.find('.');
    const std::size_t end = dot == std::string::npos ? text.size() : dot;
    if (!read_digits(text, 0, end, &whole) && !(end == 0 && dot != std::string::npos))
        return false;
    if (dot != std::string::npos) {
        const std::size_t digits = text.size() - dot - 1;
        if ((end == 0 && digits == 0) ||
            !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(dot) + 1, text.end(),
                         [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        // half up: the first digit after the point alone decides
        if (digits > 0 && text[dot + 1] >= '5')
            ++whole;
    }
    *value = static_cast<std::int32_t>(whole);
    return true;
}

// A path as the table and the run meet it: without a leading "./", below the run's folder when
// absolute inside it, and with the stem key without the extension of its last name.
std::string_view value_table::key_of(const std::string &path) const
{
    std::size_t from = 0;
    while (path.compare(from, 2, "./") == 0)
        from += 2;
    if (!folder.empty() && path.size() > folder.size() + 1 &&
        path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/')
        from = folder.size() + 1;
    std::size_t to = path.size();
    if (stem) {
        const std::size_t slash = path.rfind('/');
        const std::size_t name_at = slash == std::string::npos ? from : std::max(from, slash + 1);
        const std::size_t dot = path.rfind('.');
        if (dot != std::string::npos && dot > name_at)
            to = dot;
    }
    return std::string_view(path).substr(from, to - from);
}

bool value_table::read(const char *path, bool by_stem, std::string *why)
{
    name = std::strcmp(path, "-") == 0 ? "standard input" : path;
    stem = by_stem;
    folder = run_folder();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    std::FILE *in = std::strcmp(path, "-") == 0 ? stdin : open_stream(path, open_purpose::read);
    if (in == nullptr) {
        *why = failure_line("Cannot open the table of values", path, errno);
        return false;
    }
    const bool read_whole = read_all(in, text);
    const int error = errno;
    if (in != stdin)
        close_stream(in);
    if (!read_whole) {
        *why = failure_line("Cannot read the table of values", name.c_str(), error);
        return false;
    }
    bytes = text.size();
    bytes_hash = table_hash(text.data(), text.size());
    return read_rows(why);
}

namespace
{

// The columns of the table's header that it reads, by their index; npos for none.
struct columns {
    std::size_t path = std::string::npos, value = std::string::npos, page = std::string::npos;
};

// Reads the header: "" when it names a path and a value column, else what is wrong with it.
std::string read_header(const std::vector<std::string> &fields, columns &c)
{
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string &f = fields[i];
        std::size_t *column = f == "path" || f == "SourceFile"   ? &c.path
                              : f == "dpi" || f == "XResolution" ? &c.value
                              : f == "page"                      ? &c.page
                                                                 : nullptr;
        if (column == nullptr)
            continue;
        if (*column != std::string::npos)
            return "two columns, '" + fields[*column] + "' and '" + f + "', say the same";
        *column = i;
    }
    if (c.path == std::string::npos)
        return "no column 'path' or 'SourceFile' names the files";
    if (c.value == std::string::npos)
        return "no column 'dpi' or 'XResolution' gives the values";
    return "";
}

const std::string no_field;

const std::string &field_at(const std::vector<std::string> &fields, std::size_t column)
{
    return column < fields.size() ? fields[column] : no_field;
}

} // namespace

bool value_table::read_rows(std::string *why)
{
    std::uint32_t line = 1;
    std::uint32_t record_line = 1;
    const auto refuse = [&](const std::string &what) {
        *why = std::string(program) + ": " + name + ": line " + std::to_string(record_line) + ": " +
               what + "\n";
        return false;
    };
    // a byte order mark before the header is no part of its first name
    std::size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::vector<std::string> fields;
    std::size_t start = at;
    const int got = read_csv_record_in(text, at, fields);
    if (got == 0)
        return refuse("the table is empty: its header names the columns path (or SourceFile) "
                      "and dpi (or XResolution)");
    if (got < 0)
        return refuse("cannot read the header");
    columns c;
    const std::string wrong = read_header(fields, c);
    if (!wrong.empty())
        return refuse(wrong);
    line += line_ends_in(text, start, at);
    rows.reserve(line_ends_in(text, at, text.size()) + 1);
    // The keys are written over the text already read: no key is longer than its record.
    std::size_t keys_end = 0;
    for (;;) {
        start = at;
        record_line = line;
        const int r = read_csv_record_in(text, at, fields);
        if (r == 0)
            break;
        if (r < 0)
            return refuse("cannot read the row: a quote out of place, or never closed");
        line += line_ends_in(text, start, at);
        if (fields.size() == 1 && fields[0].empty())
            continue; // a blank line
        const std::string &path = field_at(fields, c.path);
        const std::string value_text = trimmed(field_at(fields, c.value));
        const std::string page_text =
            c.page == std::string::npos ? "" : trimmed(field_at(fields, c.page));
        if (path.empty())
            return refuse("no path");
        if (value_text.empty())
            return refuse("no value");
        row entry{0, 0, 0, 0, 0, record_line};
        if (!read_table_value(value_text, &entry.value))
            return refuse("cannot read the value '" + value_text + "'");
        std::int64_t page = 0;
        if (!page_text.empty() && (!read_digits(page_text, 0, page_text.size(), &page) || page < 1))
            return refuse("the page must be a whole number from 1, not '" + page_text + "'");
        entry.page = static_cast<std::int32_t>(page);
        const std::string_view key = key_of(path);
        std::copy(key.begin(), key.end(), text.begin() + static_cast<std::ptrdiff_t>(keys_end));
        entry.key_at = keys_end;
        entry.key_hash = table_hash(key.data(), key.size());
        entry.key_size = static_cast<std::uint32_t>(key.size());
        keys_end += key.size();
        rows.push_back(entry);
    }
    text.resize(keys_end);
    const auto key = [this](const row &r) {
        return std::string_view(text.data() + r.key_at, r.key_size);
    };
    std::sort(rows.begin(), rows.end(), [&key](const row &a, const row &b) {
        if (a.key_hash != b.key_hash)
            return a.key_hash < b.key_hash;
        const int order = key(a).compare(key(b));
        if (order != 0)
            return order < 0;
        return a.page != b.page ? a.page < b.page : a.line < b.line;
    });
    // Two rows of one file and page may say the same; never two values.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const row &a = rows[i - 1], &b = rows[i];
        if (a.page == b.page && a.value != b.value && key(a) == key(b)) {
            record_line = b.line;
            return refuse("a second value, " + std::to_string(b.value) + ", for '" +
                          std::string(key(b)) + "'" +
                          (b.page > 0 ? " page " + std::to_string(b.page) : std::string()) +
                          ": line " + std::to_string(a.line) + " gives " + std::to_string(a.value));
        }
    }
    met = std::make_unique<std::atomic<bool>[]>(rows.size());
    return true;
}

value_table::file_rows value_table::rows_of(const std::string &path)
{
    const std::string_view wanted = key_of(path);
    const std::uint64_t wanted_hash = table_hash(wanted.data(), wanted.size());
    const auto key = [this](const row &r) {
        return std::string_view(text.data() + r.key_at, r.key_size);
    };
    const auto first = std::lower_bound(
        rows.begin(), rows.end(), wanted, [&key, wanted_hash](const row &r, std::string_view k) {
            return r.key_hash != wanted_hash ? r.key_hash < wanted_hash : key(r) < k;
        });
    auto last = first;
    while (last != rows.end() && last->key_hash == wanted_hash && key(*last) == wanted) {
        met[static_cast<std::size_t>(last - rows.begin())].store(true, std::memory_order_relaxed);
        ++last;
    }
    return file_rows{rows.data() + (first - rows.begin()), static_cast<std::size_t>(last - first)};
}

std::string value_table::unmet_rows_line() const
{
    // the first ten unmet rows in the table's order, by their lines
    std::vector<const row *> first;
    std::size_t unmet = 0;
    const auto by_line = [](const row *a, const row *b) { return a->line < b->line; };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (met[i].load(std::memory_order_relaxed))
            continue;
        ++unmet;
        if (first.size() < 10) {
            first.push_back(&rows[i]);
            std::push_heap(first.begin(), first.end(), by_line);
        } else if (rows[i].line < first.front()->line) {
            std::pop_heap(first.begin(), first.end(), by_line);
            first.back() = &rows[i];
            std::push_heap(first.begin(), first.end(), by_line);
        }
    }
    if (unmet == 0)
        return "";
    std::sort_heap(first.begin(), first.end(), by_line);
    std::string line = std::string(program) + ": " + name + ": " + std::to_string(unmet) +
                       (unmet == 1 ? " row meets" : " rows meet") + " no file of the run:";
    for (const row *r : first) {
        line += (r == first.front() ? " line " : ", line ") + std::to_string(r->line) + " '";
        line.append(text, r->key_at, r->key_size);
        line += "'";
        if (r->page > 0)
            line += " page " + std::to_string(r->page);
    }
    if (unmet > first.size())
        line += ", and " + std::to_string(unmet - first.size()) + " more";
    return line + "\n";
}

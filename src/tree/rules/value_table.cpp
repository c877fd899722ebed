#include "tree/rules/value_table.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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
bool read_digits(std::string_view text, std::size_t from, std::size_t to, std::int64_t *value)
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
std::string_view trimmed_view(std::string_view text)
{
    const std::size_t from = text.find_first_not_of(" \t");
    if (from == std::string_view::npos)
        return std::string_view();
    return text.substr(from, text.find_last_not_of(" \t") + 1 - from);
}

std::string trimmed(const std::string &text)
{
    return std::string(trimmed_view(text));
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

namespace
{

// A value of the table without the blanks around it, as read_table_value reads it.
bool read_value(std::string_view text, std::int32_t *value)
{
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

} // namespace

bool read_table_value(const std::string &given, std::int32_t *value)
{
    return read_value(trimmed_view(given), value);
}

// A path as the table and the run meet it: without a leading "./", below the run's folder when
// absolute inside it, and with the stem key without the extension of its last name.
std::string_view value_table::key_of(std::string_view path) const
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
    return path.substr(from, to - from);
}

bool value_table::read(const char *path, bool by_stem, std::string *why, unsigned threads)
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
    // A table with a quote anywhere is read a record at a time: a quoted field may span lines.
    if (threads <= 1 || std::memchr(text.data(), '"', text.size()) != nullptr) {
        bytes_hash = table_hash(text.data(), text.size());
        return read_rows(why);
    }
    // The bytes are hashed while the rows are read: neither writes the text.
    std::thread hashing([this] { bytes_hash = table_hash(text.data(), text.size()); });
    const bool read_whole_table = read_rows_in_parts(std::min(threads, 16u), why);
    hashing.join();
    return read_whole_table;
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

// The line that refuses the table, for what is wrong with its line.
std::string refusal(const std::string &name, std::uint32_t line, const std::string &what)
{
    return std::string(program) + ": " + shown_name(name) + ": line " + std::to_string(line) +
           ": " + what + "\n";
}

// Reads the header from the table's start: at and line are then the offset and the line of the
// first row. False, with what is wrong, for a table without one.
bool read_head(const std::string &text, columns &c, std::size_t &at, std::uint32_t &line,
               std::string &wrong)
{
    // a byte order mark before the header is no part of its first name
    at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::vector<std::string> fields;
    const std::size_t start = at;
    const int got = read_csv_record_in(text, at, fields);
    if (got == 0)
        wrong = "the table is empty: its header names the columns path (or SourceFile) and dpi "
                "(or XResolution)";
    else if (got < 0)
        wrong = "cannot read the header";
    else
        wrong = read_header(fields, c);
    line = 1 + line_ends_in(text, start, at);
    return wrong.empty();
}

// The order of the rows: by their key's hash, their key, their page and their line.
bool row_before(const std::string &text, const value_table::row &a, const value_table::row &b)
{
    if (a.key_hash != b.key_hash)
        return a.key_hash < b.key_hash;
    const int order = std::string_view(text.data() + a.key_at, a.key_size)
                          .compare(std::string_view(text.data() + b.key_at, b.key_size));
    if (order != 0)
        return order < 0;
    return a.page != b.page ? a.page < b.page : a.line < b.line;
}

// Runs part(i) for each i below n, each on a thread of its own (the first on this one).
template <typename function> void in_threads(unsigned n, const function &part)
{
    std::vector<std::thread> others;
    others.reserve(n);
    for (unsigned i = 1; i < n; ++i)
        others.emplace_back([&part, i] { part(i); });
    part(0);
    for (std::thread &t : others)
        t.join();
}

// Where the threads that share a piece of work wait for each other between its steps.
class meeting
{
  public:
    explicit meeting(unsigned n) : threads(n) {}

    // Waits until every thread has come; the last to come runs then() before any goes on.
    template <typename function> void wait(const function &then)
    {
        std::unique_lock<std::mutex> lock(mutex);
        const unsigned round = rounds;
        if (++come == threads) {
            then();
            come = 0;
            ++rounds;
            all_came.notify_all();
            return;
        }
        all_came.wait(lock, [this, round] { return rounds != round; });
    }

  private:
    std::mutex mutex;
    std::condition_variable all_came;
    unsigned threads, come = 0, rounds = 0;
};

// A part of the rows of a table without a quote, which one thread reads: its bytes [from, to),
// which end at a line end, their line ends, its first line, the room for its rows (from slot on),
// how many it read, and the first thing wrong with them, at its line.
struct table_part {
    std::size_t from = 0, to = 0;
    std::uint32_t lines = 0, first_line = 0;
    std::size_t slot = 0, count = 0;
    std::uint32_t wrong_line = 0;
    std::string wrong;
};

// Reads the rows of a part, each a line, into rows from its slot on, as read_rows reads them: the
// keys are left where they are in the text. False at the first row that cannot be read.
template <typename key_function>
bool read_part(const std::string &text, const columns &c, const key_function &key_of,
               table_part &part, value_table::row *rows)
{
    const char *const bytes = text.data();
    const std::size_t last_column =
        std::max({c.path, c.value, c.page == std::string::npos ? 0 : c.page});
    std::uint32_t line = part.first_line;
    const auto refuse = [&part, &line](const std::string &what) {
        part.wrong_line = line;
        part.wrong = what;
        return false;
    };
    for (std::size_t at = part.from; at < part.to; ++line) {
        const auto *line_end =
            static_cast<const char *>(std::memchr(bytes + at, '\n', part.to - at));
        const std::size_t next =
            line_end == nullptr ? part.to : static_cast<std::size_t>(line_end - bytes);
        const std::size_t from = at, end = next > from && bytes[next - 1] == '\r' ? next - 1 : next;
        at = next + 1;
        if (from == end)
            continue; // a blank line
        if (std::memchr(bytes + from, '\r', end - from) != nullptr)
            return refuse("cannot read the row: a quote out of place, or never closed");
        std::string_view path, value_text, page_text;
        for (std::size_t column = 0, field = from;; ++column) {
            const auto *comma =
                static_cast<const char *>(std::memchr(bytes + field, ',', end - field));
            const std::size_t field_end =
                comma == nullptr ? end : static_cast<std::size_t>(comma - bytes);
            const std::string_view f(bytes + field, field_end - field);
            if (column == c.path)
                path = f;
            else if (column == c.value)
                value_text = trimmed_view(f);
            else if (column == c.page)
                page_text = trimmed_view(f);
            if (field_end == end || column == last_column)
                break;
            field = field_end + 1;
        }
        if (path.empty())
            return refuse("no path");
        if (value_text.empty())
            return refuse("no value");
        value_table::row entry{0, 0, 0, 0, 0, line};
        if (!read_value(value_text, &entry.value))
            return refuse("cannot read the value '" + std::string(value_text) + "'");
        std::int64_t page = 0;
        if (!page_text.empty() && (!read_digits(page_text, 0, page_text.size(), &page) || page < 1))
            return refuse("the page must be a whole number from 1, not '" + std::string(page_text) +
                          "'");
        entry.page = static_cast<std::int32_t>(page);
        const std::string_view key = key_of(path);
        entry.key_at = static_cast<std::uint64_t>(key.data() - bytes);
        entry.key_hash = table_hash(key.data(), key.size());
        entry.key_size = static_cast<std::uint32_t>(key.size());
        rows[part.slot + part.count++] = entry;
    }
    return true;
}

} // namespace

bool value_table::read_rows(std::string *why)
{
    std::uint32_t line = 1;
    std::uint32_t record_line = 1;
    const auto refuse = [&](const std::string &what) {
        *why = refusal(name, record_line, what);
        return false;
    };
    std::size_t at = 0;
    columns c;
    std::string wrong;
    if (!read_head(text, c, at, line, wrong))
        return refuse(wrong);
    std::vector<std::string> fields;
    rows.reserve(line_ends_in(text, at, text.size()) + 1);
    // The keys are written over the text already read: no key is longer than its record.
    std::size_t keys_end = 0;
    for (;;) {
        const std::size_t start = at;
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
    std::sort(rows.begin(), rows.end(),
              [this](const row &a, const row &b) { return row_before(text, a, b); });
    return no_second_value(why);
}

// Reads the rows of a table without a quote, where each row is a line, in parts of about the same
// size, each on a thread of its own and sorted there; the parts' rows are then merged. The rows,
// their lines and any refusal are those that read_rows gives (the first row that cannot be read
// is that of the lowest part), but each key stays where it was read in the text.
bool value_table::read_rows_in_parts(unsigned threads, std::string *why)
{
    std::size_t at = 0;
    std::uint32_t line = 1;
    columns c;
    std::string wrong;
    if (!read_head(text, c, at, line, wrong)) {
        *why = refusal(name, 1, wrong);
        return false;
    }
    // each part ends at the first line end after its share of the bytes
    std::vector<table_part> parts(threads);
    const std::size_t body = text.size() - at;
    for (unsigned i = 0; i < threads; ++i) {
        const std::size_t from = i == 0 ? at : parts[i - 1].to;
        std::size_t to = std::max(from, at + body * (i + 1) / threads);
        if (to > at && to < text.size()) {
            const std::size_t line_end = text.find('\n', to - 1);
            to = line_end == std::string::npos ? text.size() : line_end + 1;
        }
        parts[i].from = from;
        parts[i].to = to;
    }
    // each part's first line, and room for a row on each of its lines and one past its last
    const auto place_parts = [this, &parts, line]() {
        std::uint32_t first_line = line;
        std::size_t slots = 0;
        for (table_part &part : parts) {
            part.first_line = first_line;
            first_line += part.lines;
            part.slot = slots;
            slots += part.lines + std::size_t{1};
        }
        rows.resize(slots);
    };
    // the first row that cannot be read refuses the table; else the parts' rows side by side
    bool refused = false;
    std::vector<std::size_t> starts(threads + std::size_t{1});
    const auto side_by_side = [this, &parts, &refused, &starts, why]() {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (!parts[i].wrong.empty()) {
                *why = refusal(name, parts[i].wrong_line, parts[i].wrong);
                refused = true;
                return;
            }
            const auto first = rows.begin() + static_cast<std::ptrdiff_t>(parts[i].slot);
            std::move(first, first + static_cast<std::ptrdiff_t>(parts[i].count),
                      rows.begin() + static_cast<std::ptrdiff_t>(starts[i]));
            starts[i + 1] = starts[i] + parts[i].count;
        }
        rows.resize(starts.back());
    };
    const auto before = [this](const row &a, const row &b) { return row_before(text, a, b); };
    const auto key = [this](std::string_view path) { return key_of(path); };
    const auto at_start = [this, &starts](unsigned k) {
        return rows.begin() + static_cast<std::ptrdiff_t>(starts[k]);
    };
    meeting steps(threads);
    in_threads(threads, [&](unsigned i) {
        table_part &part = parts[i];
        part.lines = line_ends_in(text, part.from, part.to);
        steps.wait(place_parts);
        if (read_part(text, c, key, part, rows.data())) {
            const auto first = rows.begin() + static_cast<std::ptrdiff_t>(part.slot);
            std::sort(first, first + static_cast<std::ptrdiff_t>(part.count), before);
        }
        steps.wait(side_by_side);
        if (refused)
            return;
        // the sorted runs merged two at a time, the merges of a round each on a thread
        for (unsigned width = 1; width < threads; width *= 2) {
            if (i % (2 * width) == 0 && i + width < threads)
                std::inplace_merge(at_start(i), at_start(i + width),
                                   at_start(std::min(i + 2 * width, threads)), before);
            steps.wait([] {});
        }
    });
    if (refused)
        return false;
    return no_second_value(why);
}

// Whether no two rows of one file and page give two values (two may say the same), once the rows
// are sorted; else the refusal, at the second row's line, in *why.
bool value_table::no_second_value(std::string *why)
{
    const auto key = [this](const row &r) {
        return std::string_view(text.data() + r.key_at, r.key_size);
    };
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const row &a = rows[i - 1], &b = rows[i];
        if (a.page == b.page && a.value != b.value && key(a) == key(b)) {
            *why = refusal(
                name, b.line,
                "a second value, " + std::to_string(b.value) + ", for '" + std::string(key(b)) +
                    "'" + (b.page > 0 ? " page " + std::to_string(b.page) : std::string()) +
                    ": line " + std::to_string(a.line) + " gives " + std::to_string(a.value));
            return false;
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
    std::string line = std::string(program) + ": " + shown_name(name) + ": " +
                       std::to_string(unmet) + (unmet == 1 ? " row meets" : " rows meet") +
                       " no file of the run:";
    for (const row *r : first) {
        line += (r == first.front() ? " line " : ", line ") + std::to_string(r->line) + " '";
        line.append(text, static_cast<std::size_t>(r->key_at), r->key_size);
        line += "'";
        if (r->page > 0)
            line += " page " + std::to_string(r->page);
    }
    if (unmet > first.size())
        line += ", and " + std::to_string(unmet - first.size()) + " more";
    return line + "\n";
}

#include "tree/records/journal_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "file_run.h"
#include "tree/records/csv.h"
#include "tree/records/journal.h"
#include "tree/records/record_check.h"
#include "tree/system/system.h"

namespace
{

// A device or inode number of the journal: decimal digits alone.
bool read_identity_number(const std::string &text, std::uint64_t *value)
{
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, *value);
    return !text.empty() && text[0] != '-' && error == std::errc() && stop == end;
}

// A number of the journal: decimal digits alone, as the run writes them.
bool read_number(const std::string &text, std::int32_t *value)
{
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, *value);
    return !text.empty() && text[0] != '-' && error == std::errc() && stop == end;
}

// A time as the journal records it: seconds, a dot and nine digits of nanoseconds.
bool read_time(const std::string &text, std::int64_t time[2])
{
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos || text.size() - dot - 1 != 9)
        return false;
    const char *end = text.data() + text.size();
    const auto [seconds_end, e1] = std::from_chars(text.data(), text.data() + dot, time[0]);
    const auto [nanoseconds_end, e2] = std::from_chars(text.data() + dot + 1, end, time[1]);
    return e1 == std::errc() && e2 == std::errc() && seconds_end == text.data() + dot &&
           nanoseconds_end == end && time[1] >= 0;
}

// A field is 6 bytes into its INFO chunk's data, after the chunk's id and length: the id, which
// the undo reads before it gives the field back, is 14 bytes before it, inside the file.
constexpr std::int32_t first_field_offset = 14;

// A field is two bytes: a value past them is none that the run read or wrote, and the undo would
// write another one than the one its line names.
constexpr std::int32_t largest_field_value = 65535;

// The record of the folder the run was started in: its path, an offset of 0 and no values.
bool is_folder_record(const std::vector<std::string> &fields)
{
    return fields.size() == unchecked_journal_column_count && !fields[0].empty() &&
           fields[1] == "0" && fields[2].empty() && fields[3].empty() && fields[4].empty() &&
           fields[5].empty();
}

// The record of the run's report, right after the folder's: its path, "report" and no values.
bool is_report_record(const std::vector<std::string> &fields)
{
    return fields.size() == unchecked_journal_column_count && !fields[0].empty() &&
           fields[1] == report_record_text && fields[2].empty() && fields[3].empty() &&
           fields[4].empty() && fields[5].empty();
}

bool is_times_record(const std::vector<std::string> &fields)
{
    return fields.size() == unchecked_journal_column_count &&
           (fields[1] == times_before_text || fields[1] == times_after_text);
}

// A record of a file's times: its path, which times, access and modification, and its identity.
bool read_times_record(const std::vector<std::string> &fields, journal_record *r)
{
    r->kind =
        fields[1] == times_before_text ? journal_record::times_before : journal_record::times_after;
    r->path = fields[0];
    return read_time(fields[2], r->times.access) && read_time(fields[3], r->times.modification) &&
           read_identity_number(fields[4], &r->identity.device) &&
           read_identity_number(fields[5], &r->identity.inode);
}

// A record of a field: its path, offset, old and new values, and the file's identity when the
// journal has those columns.
bool read_field_record(const std::vector<std::string> &fields, bool with_identity,
                       journal_record *r)
{
    const std::size_t columns =
        with_identity ? unchecked_journal_column_count : earlier_journal_column_count;
    if (fields.size() != columns || !read_number(fields[1], &r->offset) ||
        !read_number(fields[2], &r->from) || !read_number(fields[3], &r->to) ||
        r->offset < first_field_offset || r->from > largest_field_value ||
        r->to > largest_field_value)
        return false;
    if (with_identity && (!read_identity_number(fields[4], &r->identity.device) ||
                          !read_identity_number(fields[5], &r->identity.inode)))
        return false;
    r->path = fields[0];
    return true;
}

// A record of a field or of a file's times, its check taken off: false for one that is not the
// run's own.
bool read_any_record(const std::vector<std::string> &fields, journal_version version,
                     journal_record *r)
{
    const bool with_identity = version != journal_version::earlier;
    return with_identity && is_times_record(fields) ? read_times_record(fields, r)
                                                    : read_field_record(fields, with_identity, r);
}

// Where take hands each record of a scan, and whether one was handed yet.
struct scan_state {
    const std::function<void(const journal_record &, std::int64_t)> *take = nullptr;
    bool taken = false;
};

// Takes one record after the header, which begins at offset, into contents: false for one that is
// not the run's own.
bool take_record(const std::vector<std::string> &fields, std::int64_t offset,
                 journal_contents &contents, scan_state &scan)
{
    const bool with_identity = contents.version != journal_version::earlier;
    if (with_identity && !scan.taken && contents.folder.empty() && is_folder_record(fields)) {
        contents.folder = fields[0];
        return true;
    }
    if (with_identity && !scan.taken && !contents.folder.empty() && contents.report.empty() &&
        is_report_record(fields)) {
        contents.report = fields[0];
        return true;
    }
    journal_record r;
    if (!read_any_record(fields, contents.version, &r))
        return false;
    scan.taken = true;
    (*scan.take)(r, offset);
    return true;
}

// Whether text is 8 lowercase hexadecimal digits, as a check is written.
bool is_check_text(const std::string &text)
{
    return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Whether a record read whole, as raw bytes and as fields, ends with the check of its bytes before
// the comma that precedes it.
bool check_holds(const std::string &raw, const std::vector<std::string> &fields)
{
    if (fields.size() != journal_column_count || !is_check_text(fields.back()))
        return false;
    const std::string tail = "," + fields.back() + "\r\n";
    if (raw.size() < tail.size() || raw.compare(raw.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    return record_check(raw.substr(0, raw.size() - tail.size())) == fields.back();
}

// After a record that is no CSV, in a journal whose records are checked: the rest of it, up to its
// line end, a hole after it, or the end of the file. last is the last byte read of it.
void skip_torn_record(std::FILE *in, int last)
{
    // a line feed alone, after the line end of the record before, is the end of a torn one
    if (last == '\n')
        return;
    int c = 0;
    while ((c = std::getc(in)) != EOF) {
        if (c == '\0') {
            while ((c = std::getc(in)) == '\0') {
            }
            if (c != EOF)
                std::ungetc(c, in);
            return;
        }
        if (last == '\r' && c == '\n')
            return;
        last = c;
    }
}

// A read that ended at got, short of the journal's end: a failure of the system's read, with its
// error, or else the journal's own refusal.
void refuse_reading(std::FILE *in, int got, journal_refusal otherwise, journal_contents &contents)
{
    const int error = got < 0 && std::ferror(in) != 0 ? errno : 0;
    contents.refusal = error != 0 ? journal_refusal::cannot_read : otherwise;
    contents.error = error;
}

// The header, whole: it is written before any record, so no hole comes before it. A journal that
// a crash tore before its first record reads as empty.
bool read_header(std::FILE *in, journal_contents &contents)
{
    std::vector<std::string> fields;
    const int got = read_csv_record_between_holes(in, fields);
    if (got == 1 && version_of_header(fields, &contents.version))
        return true;
    refuse_reading(in, got, journal_refusal::not_a_header, contents);
    if (contents.refusal == journal_refusal::not_a_header && torn_first_write(in)) {
        contents.refusal = journal_refusal::none;
        contents.version = journal_version::current;
        contents.torn_before_any_record = true;
    }
    return false;
}

void read_records(std::FILE *in, journal_contents &contents, scan_state &scan)
{
    std::vector<std::string> fields;
    std::int64_t offset = stream_position(in);
    bool after_hole = false;
    journal_line got = read_journal_line(in, contents.version, fields);
    for (; got != journal_line::end && got != journal_line::cut_at_the_end &&
           got != journal_line::malformed;
         got = read_journal_line(in, contents.version, fields)) {
        if (got == journal_line::hole) {
            ++contents.records_cut_between;
        } else if (got == journal_line::torn) {
            // a hole right before a torn record is the part of it that the crash left as NUL
            if (after_hole)
                --contents.records_cut_between;
            ++contents.records_torn;
        } else if (!take_record(fields, offset, contents, scan)) {
            contents.refusal = journal_refusal::malformed_record;
            return;
        }
        after_hole = got == journal_line::hole;
        offset = stream_position(in);
    }
    // A record that stops short of its line end inside the file is malformed; one that the end
    // of the file stops is the last one, cut short, and read past.
    if (got == journal_line::malformed) {
        refuse_reading(in, -1, journal_refusal::malformed_record, contents);
        return;
    }
    contents.last_record_cut = got == journal_line::cut_at_the_end;
    // A journal of the current version with no whole record after its header is one that a crash
    // tore before anything was written under it, and reads as empty.
    if (contents.version == journal_version::current && contents.folder.empty() && !scan.taken) {
        contents.torn_before_any_record = true;
        contents.last_record_cut = false;
        contents.records_cut_between = contents.records_torn = 0;
        return;
    }
    // A journal with identities names its folder first, in the same write as its header: it may
    // lack it only where the record cut short at its end is that one, with nothing before it.
    if (contents.version != journal_version::earlier && contents.folder.empty() &&
        (!contents.last_record_cut || scan.taken))
        contents.refusal = journal_refusal::no_folder;
}

// Whether text ends as the record of a run's folder ends, ",0,,,,," and its check and line end,
// or is a last part of that ending.
bool ends_as_a_folder_record(const std::string &text)
{
    const std::string ending = ",0,,,,,01234567\r\n";
    const std::size_t check_at = ending.size() - 10;
    const std::size_t n = std::min(text.size(), ending.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char t = text[text.size() - n + i];
        const std::size_t at = ending.size() - n + i;
        if (at >= check_at && at < check_at + 8 ? !is_check_text(std::string(8, t))
                                                : t != ending[at])
            return false;
    }
    return true;
}

// Whether text, with no NUL byte, is the last part of a journal's first write, whose first part
// a crash left as NUL bytes: a last part of the header alone, or followed by the folder's whole
// record; or a last part of the folder's record alone.
bool last_part_of_first_write(const std::string &text)
{
    const std::string header = journal_header_line();
    const std::size_t line_end = text.find("\r\n");
    if (line_end == std::string::npos)
        return header.size() >= text.size() &&
               header.compare(header.size() - text.size(), text.size(), text) == 0;
    const std::string line = text.substr(0, line_end + 2), rest = text.substr(line_end + 2);
    if (header.size() >= line.size() &&
        header.compare(header.size() - line.size(), line.size(), line) == 0) {
        if (rest.empty())
            return true;
        const std::size_t comma = rest.rfind(',');
        return rest.find("\r\n") == rest.size() - 2 && comma != std::string::npos &&
               record_check(rest.substr(0, comma)) == rest.substr(comma + 1, 8) &&
               ends_as_a_folder_record(rest);
    }
    return rest.empty() && ends_as_a_folder_record(line);
}

} // namespace

bool version_of_header(const std::vector<std::string> &fields, journal_version *version)
{
    if (fields == journal_columns())
        *version = journal_version::current;
    else if (fields == unchecked_journal_columns())
        *version = journal_version::unchecked;
    else if (fields == earlier_journal_columns())
        *version = journal_version::earlier;
    else
        return false;
    return true;
}

journal_line read_journal_line(std::FILE *in, journal_version version,
                               std::vector<std::string> &fields)
{
    const bool checked = version == journal_version::current;
    std::string raw;
    const int got = read_csv_record_between_holes(in, fields, checked ? &raw : nullptr);
    if (got == 0)
        return journal_line::end;
    if (got == 2)
        return journal_line::hole;
    if (got < 0 && cut_at_the_end(in))
        return journal_line::cut_at_the_end;
    if (got < 0 && (!checked || std::ferror(in) != 0))
        return journal_line::malformed;
    if (got < 0) {
        skip_torn_record(in, raw.empty() ? 0 : static_cast<unsigned char>(raw.back()));
        return std::ferror(in) != 0 ? journal_line::malformed : journal_line::torn;
    }
    if (!checked)
        return journal_line::whole;
    if (!check_holds(raw, fields))
        return journal_line::torn;
    fields.pop_back();
    return journal_line::whole;
}

bool torn_first_write(std::FILE *in)
{
    // A first write is a header and a path: a file much longer is no torn one.
    const std::size_t longest = 65536;
    if (std::fseek(in, 0, SEEK_SET) != 0)
        return false;
    std::string text(longest + 1, '\0');
    const std::size_t size = std::fread(&text[0], 1, text.size(), in);
    if (size == 0 || size > longest || std::ferror(in) != 0)
        return false;
    text.resize(size);
    const std::size_t written = text.find_first_not_of('\0');
    if (written == std::string::npos)
        return true;
    if (written > 0)
        return text.find('\0', written) == std::string::npos &&
               last_part_of_first_write(text.substr(written));
    // a first part of the header, and NUL bytes
    const std::string header = journal_header_line();
    std::size_t same = 0;
    while (same < size && same < header.size() && text[same] == header[same])
        ++same;
    return same < header.size() && text.find_first_not_of('\0', same) == std::string::npos;
}

journal_contents scan_journal(const char *path,
                              const std::function<void(const journal_record &, std::int64_t)> &take)
{
    journal_contents contents;
    scan_state scan;
    scan.take = &take;
    std::FILE *in = open_stream(path, open_purpose::read);
    if (in == nullptr) {
        contents.refusal = journal_refusal::cannot_open;
        contents.error = errno;
        return contents;
    }
    // a FIFO or a device may never end, and is read no further than the open
    if (kind_of_stream(in) != stream_kind::regular)
        contents.refusal = journal_refusal::not_a_file;
    else if (read_header(in, contents))
        read_records(in, contents, scan);
    close_stream(in);
    return contents;
}

journal_contents read_journal(const char *path)
{
    std::vector<journal_record> records;
    journal_contents contents = scan_journal(
        path, [&records](const journal_record &r, std::int64_t) { records.push_back(r); });
    contents.records = std::move(records);
    return contents;
}

bool read_journal_record_at(std::FILE *in, journal_version version, std::int64_t offset,
                            journal_record *r)
{
    std::vector<std::string> fields;
    return seek_stream(in, offset) &&
           read_journal_line(in, version, fields) == journal_line::whole &&
           read_any_record(fields, version, r);
}

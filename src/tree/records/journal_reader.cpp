#include "tree/records/journal_reader.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "file_run.h"
#include "tree/records/csv.h"
#include "tree/records/journal.h"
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
    return fields.size() == journal_column_count && !fields[0].empty() && fields[1] == "0" &&
           fields[2].empty() && fields[3].empty() && fields[4].empty() && fields[5].empty();
}

// The record of the run's report, right after the folder's: its path, "report" and no values.
bool is_report_record(const std::vector<std::string> &fields)
{
    return fields.size() == journal_column_count && !fields[0].empty() &&
           fields[1] == report_record_text && fields[2].empty() && fields[3].empty() &&
           fields[4].empty() && fields[5].empty();
}

bool is_times_record(const std::vector<std::string> &fields)
{
    return fields.size() == journal_column_count &&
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
    const std::size_t columns = with_identity ? journal_column_count : earlier_journal_column_count;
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

// Takes one record after the header into contents: false for one that is not the run's own.
bool take_record(const std::vector<std::string> &fields, journal_contents &contents)
{
    const bool with_identity = contents.version == journal_version::current;
    if (with_identity && contents.records.empty() && contents.folder.empty() &&
        is_folder_record(fields)) {
        contents.folder = fields[0];
        return true;
    }
    if (with_identity && contents.records.empty() && !contents.folder.empty() &&
        contents.report.empty() && is_report_record(fields)) {
        contents.report = fields[0];
        return true;
    }
    journal_record r;
    const bool read = with_identity && is_times_record(fields)
                          ? read_times_record(fields, &r)
                          : read_field_record(fields, with_identity, &r);
    if (read)
        contents.records.push_back(std::move(r));
    return read;
}

// A read that ended at got, short of the journal's end: a failure of the system's read, with its
// error, or else the journal's own refusal.
void refuse_reading(std::FILE *in, int got, journal_refusal otherwise, journal_contents &contents)
{
    const int error = got < 0 && std::ferror(in) != 0 ? errno : 0;
    contents.refusal = error != 0 ? journal_refusal::cannot_read : otherwise;
    contents.error = error;
}

// The header, whole: it is written before any record, so no hole comes before it.
bool read_header(std::FILE *in, journal_contents &contents)
{
    std::vector<std::string> fields;
    const int got = read_csv_record_between_holes(in, fields);
    if (got == 1 && (fields == journal_columns() || fields == earlier_journal_columns())) {
        contents.version =
            fields == journal_columns() ? journal_version::current : journal_version::earlier;
        return true;
    }
    refuse_reading(in, got, journal_refusal::not_a_header, contents);
    return false;
}

void read_records(std::FILE *in, journal_contents &contents)
{
    std::vector<std::string> fields;
    int got = 0;
    while ((got = read_csv_record_between_holes(in, fields)) > 0) {
        if (got == 2) {
            ++contents.records_cut_between;
        } else if (!take_record(fields, contents)) {
            contents.refusal = journal_refusal::malformed_record;
            return;
        }
    }
    // A record that stops short of its line end inside the file is malformed; one that the end
    // of the file stops is the last one, cut short, and read past.
    if (got < 0 && !cut_at_the_end(in)) {
        refuse_reading(in, got, journal_refusal::malformed_record, contents);
        return;
    }
    contents.last_record_cut = got < 0;
    // A journal with identities names its folder first, in the same write as its header: it may
    // lack it only where the record cut short at its end is that one, with nothing before it.
    if (contents.version == journal_version::current && contents.folder.empty() &&
        (!contents.last_record_cut || !contents.records.empty()))
        contents.refusal = journal_refusal::no_folder;
}

} // namespace

journal_contents read_journal(const char *path)
{
    journal_contents contents;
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
        read_records(in, contents);
    close_stream(in);
    return contents;
}

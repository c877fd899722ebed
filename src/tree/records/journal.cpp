#include "tree/records/journal.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_run.h"
#include "tree/records/csv.h"
#include "tree/records/journal_reader.h"
#include "tree/records/record_check.h"
#include "tree/system/spin_lock.h"
#include "tree/system/system.h"
#include "tree/text/failure.h"
#include "tree/text/messages.h"

std::vector<std::string> journal_columns()
{
    return {"path", "offset", "old", "new", "device", "inode", "check"};
}

std::vector<std::string> unchecked_journal_columns()
{
    return {"path", "offset", "old", "new", "device", "inode"};
}

std::vector<std::string> earlier_journal_columns()
{
    return {"path", "offset", "old", "new"};
}

const char times_before_text[] = "times-before";
const char times_after_text[] = "times-after";
const char report_record_text[] = "report";

namespace
{

// A CSV file with this header, a record a line: the path as printed, the field's offset in the
// file, the value before the write, the value written, the device and inode of the file, and the
// record's check (record_check.h) of its bytes before the comma that precedes it. The first
// record names the folder the run was started in, in its path, with an offset of 0 and no values;
// for a run with a report, the next names the report, with "report" in its offset and no values.
// Journals of the version before have no check; those of earlier versions have the first four
// columns alone, and no folder.
const char journal_header[] = "path,offset,old,new,device,inode,check\r\n";
} // namespace

std::string journal_header_line()
{
    return journal_header;
}

// Each write goes to the journal at offsets set aside for it alone. A kill can cut a write short
// where it crosses a page of the file, or come between setting the offsets aside and the write:
// the bytes never written then read as NUL, which no record holds, and the records around them
// stay whole and apart. A synced journal is on the disk before any job that waits on the write
// goes on to its fields: the records handed in meanwhile by every job go in the next write and
// its one sync.
run_journal::run_journal()
    : writer([this](const std::string &batch) {
          if (!write_at(descriptor, batch.data(), batch.size(),
                        end.fetch_add(static_cast<std::int64_t>(batch.size()))))
              return refuse_records(errno);
          return !synced_writes || sync_data(descriptor) ||
                 refuse_records(errno, "Cannot sync the journal");
      })
{
}

bool run_journal::open(const char *journal_path, bool syncing, const char *report_path)
{
    path = journal_path;
    // An earlier journal is added to, so that a resumed run can be undone with its first part;
    // anything else that is not empty is left alone.
    std::FILE *earlier = open_stream(path, open_purpose::read);
    bool empty = true;
    if (earlier != nullptr) {
        // A journal is a file, or /dev/null or a terminal, which take records and hold none: a
        // FIFO or any other device is refused before it is read, as it may never end.
        const stream_kind kind = kind_of_stream(earlier);
        if (kind != stream_kind::regular) {
            close_stream(earlier);
            if (kind != stream_kind::null_device && kind != stream_kind::terminal) {
                write_error_text(failure_line("Not a journal, left as it is", path, 0));
                return false;
            }
            earlier = nullptr;
        }
    }
    // Where the last whole record of an earlier journal ends, when the end of the file cut the
    // record after it short: -1 for none. That record's field was never written, as each record
    // is written before its field; it is cut off, so that no record is glued onto it.
    std::int64_t cut_at = -1;
    if (earlier != nullptr) {
        std::vector<std::string> fields;
        int got = read_csv_record(earlier, fields);
        empty = got == 0;
        journal_version version = journal_version::current;
        const bool journal_header_read = got > 0 && version_of_header(fields, &version);
        // an empty file takes the header of today's journals, and records to match it
        with_identity = empty || (journal_header_read && version != journal_version::earlier);
        with_check = empty || (journal_header_read && version == journal_version::current);
        std::int64_t whole = stream_position(earlier);
        // A record whose check fails, as a crash tears it, is read past: its field was never
        // written.
        bool any_whole = false;
        journal_line line =
            journal_header_read ? read_journal_line(earlier, version, fields) : journal_line::end;
        while (line == journal_line::whole || line == journal_line::hole ||
               line == journal_line::torn) {
            any_whole = any_whole || line == journal_line::whole;
            whole = stream_position(earlier);
            line = read_journal_line(earlier, version, fields);
        }
        got = !journal_header_read || line == journal_line::end ? got : -1;
        const int error = got < 0 && std::ferror(earlier) != 0 ? errno : 0;
        if (journal_header_read && line == journal_line::cut_at_the_end && whole >= 0) {
            cut_at = whole;
            got = 0;
        }
        // A journal that a crash tore before anything was written under it (a part of its header,
        // NUL bytes, or its header and no whole record) is taken as empty, and written anew.
        if (error == 0 && !empty &&
            (journal_header_read ? version == journal_version::current && !any_whole && got >= 0
                                 : torn_first_write(earlier))) {
            cut_at = 0;
            got = 0;
            empty = true;
            with_identity = with_check = true;
        }
        close_stream(earlier);
        if (got < 0 && error != 0) {
            write_error_text(failure_line("Cannot read the journal", path, error));
            return false;
        }
        if (!empty && (!journal_header_read || got < 0)) {
            write_error_text(failure_line("Not a journal, left as it is", path, 0));
            return false;
        }
    }
    file_facts facts;
    file = open_stream(path, open_purpose::add, &facts);
    if (file == nullptr) {
        const int error = errno;
        write_error_text(failure_line("Cannot open the journal", path, error));
        return false;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::string start =
        journal_header + end_record(csv_field(run_folder()) + ",0,,,,") +
        (report_path != nullptr
             ? end_record(csv_field(report_path) + "," + report_record_text + ",,,,")
             : "");
    if ((cut_at >= 0 && !cut_file_at(file, cut_at)) || std::fseek(file, 0, SEEK_END) != 0 ||
        (empty && (std::fputs(start.c_str(), file) < 0 || std::fflush(file) != 0))) {
        const int error = errno;
        close_stream(file);
        file = nullptr;
        write_error_text(failure_line("Cannot write the journal", path, error));
        return false;
    }
    identity = facts.identity;
    const std::int64_t stream_end = stream_position(file);
    at_offsets = facts.regular && stream_end >= 0;
    // only a file holds what is written to it after a crash; its entry too, when it was made now
    synced_writes = syncing && at_offsets;
    if (synced_writes && empty && !sync_directory_of(path)) {
        const int error = errno;
        close_stream(file);
        file = nullptr;
        write_error_text(failure_line("Cannot sync the journal", path, error));
        return false;
    }
    if (at_offsets) {
        descriptor = descriptor_of_stream(file);
        end = stream_end;
    } else if ((descriptor = descriptor_adding_to_end(file)) < 0) {
        const int error = errno;
        close_stream(file);
        file = nullptr;
        write_error_text(failure_line("Cannot write the journal", path, error));
        return false;
    }
    return true;
}

// The first refused write's failure, kept, and no record written after it: a sync that failed once
// proves nothing of the writes before it if asked again.
bool run_journal::refuse_records(int error, const char *message)
{
    {
        const std::lock_guard<std::mutex> hold(failure_lock);
        if (!refused)
            failure = failure_line(message, path, error);
        refusal_error = error;
        refused = true;
    }
    errno = error;
    return false;
}

// Records that jobs hand in while another job's write is under way go in the next write, whole
// and in the order handed in; the job whose record is in a write goes on only once that write is
// done, so each record is in the journal before its field is written. After one refused write,
// no record is written. A record that nothing waits on (a file's times after its last write: an
// undo that does not find it leaves the times as they are) is left, when another job is
// writing, to the next write, or the journal's close. Hands the record in: its ticket, to wait
// for, in *mine; 0 when it is written already. False, with errno set, when the journal refuses
// records.
bool run_journal::hand_in(const std::string &record, std::uint64_t *mine)
{
    *mine = 0;
    if (refused) {
        errno = refusal_error;
        return false;
    }
    if (!at_offsets) {
        if (write_descriptor(descriptor, record.data(), record.size()) ==
            static_cast<long>(record.size()))
            return true;
        return refuse_records(errno);
    }
    *mine = writer.hand_in(record);
    if (*mine == 0) {
        errno = refusal_error;
        return false;
    }
    return true;
}

bool run_journal::write_whole(const std::string &record, bool wait)
{
    std::uint64_t mine = 0;
    if (!hand_in(record, &mine))
        return false;
    if (mine == 0)
        return true;
    if (!wait) {
        writer.write_waiting(false);
        if (refused) {
            errno = refusal_error;
            return false;
        }
        return true;
    }
    return wait_for_record(mine);
}

namespace
{

// A time as the journal records it: seconds, a dot and nine digits of nanoseconds.
std::string time_text(const std::int64_t time[2])
{
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(time[0]),
                  static_cast<long long>(time[1]));
    return text;
}

// A record of times, without its end.
std::string times_record(const char *path, const file_identity &identity, bool before,
                         const file_times &times)
{
    return csv_field(path) + "," + (before ? times_before_text : times_after_text) + "," +
           time_text(times.access) + "," + time_text(times.modification) + "," +
           std::to_string(identity.device) + "," + std::to_string(identity.inode);
}

} // namespace

// A record's text ended as the journal's columns end: with its check, where they have one, and
// the line end.
std::string run_journal::end_record(const std::string &text) const
{
    return with_check ? checked_record(text) : text + "\r\n";
}

std::string run_journal::field_record(const char *file_path, const file_identity &file_id,
                                      std::int32_t offset, std::int32_t from, std::int32_t to,
                                      const file_times *times_before) const
{
    std::string record = times_before != nullptr && with_identity
                             ? end_record(times_record(file_path, file_id, true, *times_before))
                             : "";
    std::string field = csv_field(file_path);
    field += "," + std::to_string(offset) + "," + std::to_string(from) + "," + std::to_string(to);
    if (with_identity)
        field += "," + std::to_string(file_id.device) + "," + std::to_string(file_id.inode);
    return record + end_record(field);
}

bool run_journal::write_record(const char *file_path, const file_identity &file_id,
                               std::int32_t offset, std::int32_t from, std::int32_t to,
                               const file_times *times_before)
{
    if (file == nullptr)
        return true;
    // before its field
    return write_whole(field_record(file_path, file_id, offset, from, to, times_before), true);
}

bool run_journal::hand_in_record(const char *file_path, const file_identity &file_id,
                                 std::int32_t offset, std::int32_t from, std::int32_t to,
                                 const file_times *times_before, std::uint64_t *ticket)
{
    *ticket = 0;
    if (file == nullptr)
        return true;
    return hand_in(field_record(file_path, file_id, offset, from, to, times_before), ticket);
}

bool run_journal::hand_in_records(const char *file_path, const file_identity &file_id,
                                  const std::vector<field_change> &fields,
                                  const file_times *times_before, std::uint64_t *ticket)
{
    *ticket = 0;
    if (file == nullptr)
        return true;
    std::string records;
    for (const field_change &field : fields) {
        records += field_record(file_path, file_id, field.offset, field.from, field.to,
                                records.empty() ? times_before : nullptr);
    }
    return hand_in(records, ticket);
}

bool run_journal::wait_for_record(std::uint64_t ticket)
{
    if (ticket == 0 || writer.wait_for(ticket))
        return true;
    errno = refusal_error;
    return false;
}

bool run_journal::write_times(const char *file_path, const file_identity &file_id, bool before,
                              const file_times &times)
{
    if (file == nullptr || !with_identity)
        return true;
    if (before)
        return write_whole(end_record(times_record(file_path, file_id, true, times)), true);
    return write_times_after({{file_path, file_id, times}});
}

bool run_journal::write_times_after(const std::vector<times_after> &files)
{
    if (file == nullptr || !with_identity || files.empty())
        return true;
    std::string records;
    for (const times_after &f : files)
        records += end_record(times_record(f.file_path, f.file, false, f.times));
    // Nothing waits on them: they go with the next write of field records, and its sync, or at
    // the close, rather than in a write and a sync of their own.
    std::uint64_t ticket = 0;
    return hand_in(records, &ticket);
}

bool run_journal::is_the_journal(const file_identity &other) const
{
    return file != nullptr && same_file(other, identity);
}

bool run_journal::close()
{
    if (file == nullptr)
        return true;
    if (at_offsets && !refused)
        writer.write_waiting(true);
    // what nothing waited on (a file's times after its last write) on the disk too
    if (synced_writes && !refused && !sync_data(descriptor))
        refuse_records(errno, "Cannot sync the journal");
    if (!close_stream(file) && failure.empty())
        failure = failure_line("Cannot write the journal", path, errno);
    file = nullptr;
    write_error_text(failure);
    return failure.empty();
}

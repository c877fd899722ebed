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
#include "tree/system/spin_lock.h"
#include "tree/system/system.h"
#include "tree/text/failure.h"
#include "tree/text/messages.h"

const std::vector<std::string> journal_columns = {"path", "offset", "old",
                                                  "new",  "device", "inode"};
const std::vector<std::string> earlier_journal_columns = {"path", "offset", "old", "new"};
const char times_before_text[] = "times-before";
const char times_after_text[] = "times-after";

namespace
{

// A CSV file with this header, a record a line: the path as printed, the field's offset in the
// file, the value before the write, the value written, and the device and inode of the file. The
// first record names the folder the run was started in, in its path, with an offset of 0 and no
// values. Journals of earlier versions have the first four columns alone, and no folder.
const char journal_header[] = "path,offset,old,new,device,inode\r\n";
bool with_identity = true; // the journal added to has the identity columns

// The failure of the journal's first refused write, under journal_lock; once set, no record is
// written any more. The descriptor adds each write to the journal's end.
std::mutex journal_lock;
std::atomic<bool> journal_refused{false};

int journal_descriptor = -1;
// A journal that is a file takes each record at an offset set aside for it, from the end of what
// it held; a terminal or /dev/null takes each at its end.
bool journal_at_offsets = false;
std::atomic<std::int64_t> journal_end{0};
file_identity journal_identity; // of the journal open, set before the jobs start
std::FILE *journal = nullptr;
const char *journal_path = nullptr;
std::string journal_failure;

} // namespace

bool open_journal(const char *path)
{
    journal_path = path;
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
        const bool journal_header_read =
            got > 0 && (fields == journal_columns || fields == earlier_journal_columns);
        with_identity = fields == journal_columns;
        std::int64_t whole = stream_position(earlier);
        while (journal_header_read && (got = read_csv_record_between_holes(earlier, fields)) > 0)
            whole = stream_position(earlier);
        const int error = got < 0 && std::ferror(earlier) != 0 ? errno : 0;
        if (journal_header_read && got < 0 && cut_at_the_end(earlier) && whole >= 0) {
            cut_at = whole;
            got = 0;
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
    journal = open_stream(path, open_purpose::add, &facts);
    if (journal == nullptr) {
        const int error = errno;
        write_error_text(failure_line("Cannot open the journal", path, error));
        return false;
    }
    std::setvbuf(journal, nullptr, _IONBF, 0);
    if ((cut_at >= 0 && !cut_file_at(journal, cut_at)) || std::fseek(journal, 0, SEEK_END) != 0 ||
        (empty &&
         (std::fputs((journal_header + std::string(csv_field(run_folder())) + ",0,,,,\r\n").c_str(),
                     journal) < 0 ||
          std::fflush(journal) != 0))) {
        const int error = errno;
        close_stream(journal);
        journal = nullptr;
        write_error_text(failure_line("Cannot write the journal", path, error));
        return false;
    }
    journal_identity = facts.identity;
    const std::int64_t end = stream_position(journal);
    journal_at_offsets = facts.regular && end >= 0;
    if (journal_at_offsets) {
        journal_descriptor = descriptor_of_stream(journal);
        journal_end = end;
    } else if ((journal_descriptor = descriptor_adding_to_end(journal)) < 0) {
        const int error = errno;
        close_stream(journal);
        journal = nullptr;
        write_error_text(failure_line("Cannot write the journal", path, error));
        return false;
    }
    return true;
}

namespace
{

// The first refused write's failure, kept, and no record written after it.
bool refuse_records(int error)
{
    {
        const std::lock_guard<std::mutex> hold(journal_lock);
        if (!journal_refused)
            journal_failure = failure_line("Cannot write the journal", journal_path, error);
        journal_refused = true;
    }
    errno = error;
    return false;
}

// Records that jobs hand in while another job's write is under way wait here, and go in the next
// write, whole and in the order handed in; the job whose record is in a write goes on only once
// that write is done, so each record is in the journal before its field is written. One write
// for many records keeps the jobs from queueing on the file, one write each. Every wait here is
// as short as one write to a file, so it is spent on the processor, not in the system.
spin_lock waiting_held; // over the two below
std::string records_waiting;
std::uint64_t records_handed_in = 0;
std::atomic<bool> batch_being_written{false};
std::atomic<std::uint64_t> records_written{0};
std::atomic<int> batch_error{0};

void hold_waiting()
{
    waiting_held.lock();
}

void release_waiting()
{
    waiting_held.unlock();
}

// Writes every record waiting, as the one job that does so now.
void write_waiting_records()
{
    std::string batch;
    hold_waiting();
    batch.swap(records_waiting);
    const std::uint64_t through = records_handed_in;
    release_waiting();
    if (!batch.empty()) {
        if (write_at(journal_descriptor, batch.data(), batch.size(),
                     journal_end.fetch_add(static_cast<std::int64_t>(batch.size())))) {
            records_written = through;
        } else {
            batch_error = errno;
            refuse_records(errno);
        }
    }
    batch_being_written = false;
}

// Each write goes to the journal at offsets set aside for it alone. A kill can cut a write short
// where it crosses a page of the file, or come between setting the offsets aside and the write:
// the bytes never written then read as NUL, which no record holds, and the records around them
// stay whole and apart. After one refused write, no record is written. A record that nothing
// waits on (a file's times after its last write: an undo that does not find it leaves the times
// as they are) is left, when another job is writing, to the next write, or the journal's close.
// Hands the record in: its ticket, to wait for, in *mine; 0 when it is written already. False,
// with errno set, when the journal refuses records.
bool hand_in_record(const std::string &record, std::uint64_t *mine)
{
    *mine = 0;
    if (journal_refused) {
        errno = batch_error;
        return false;
    }
    if (!journal_at_offsets) {
        if (write_descriptor(journal_descriptor, record.data(), record.size()) ==
            static_cast<long>(record.size()))
            return true;
        return refuse_records(errno);
    }
    hold_waiting();
    records_waiting += record;
    *mine = ++records_handed_in;
    release_waiting();
    return true;
}

// Waits until the record of ticket mine is in the journal, writing what waits when no other job
// is; false, with errno set, when it was refused.
bool wait_for_record(std::uint64_t mine)
{
    while (records_written < mine) {
        if (journal_refused) {
            errno = batch_error;
            return false;
        }
        bool idle = false;
        if (batch_being_written.compare_exchange_strong(idle, true)) {
            write_waiting_records();
            continue;
        }
        // a write takes a few microseconds: looked for a while before the processor is given up
        int look = 0;
        while (look < 1000 && batch_being_written && records_written < mine)
            ++look;
        if (batch_being_written && records_written < mine)
            std::this_thread::yield();
    }
    return true;
}

bool write_whole_record(const std::string &record, bool wait = true)
{
    std::uint64_t mine = 0;
    if (!hand_in_record(record, &mine))
        return false;
    if (!wait && batch_being_written)
        return true;
    return wait_for_record(mine);
}

} // namespace

namespace
{
std::string times_record(const char *path, const file_identity &identity, bool before,
                         const file_times &times);
} // namespace

namespace
{

std::string field_record(const char *path, const file_identity &identity, std::int32_t offset,
                         std::int32_t from, std::int32_t to, const file_times *times_before)
{
    std::string record = times_before != nullptr && with_identity
                             ? times_record(path, identity, true, *times_before)
                             : "";
    record += csv_field(path);
    record += "," + std::to_string(offset) + "," + std::to_string(from) + "," + std::to_string(to);
    if (with_identity)
        record += "," + std::to_string(identity.device) + "," + std::to_string(identity.inode);
    record += "\r\n";
    return record;
}

} // namespace

bool write_journal_record(const char *path, const file_identity &identity, std::int32_t offset,
                          std::int32_t from, std::int32_t to, const file_times *times_before)
{
    if (journal == nullptr)
        return true;
    // before its field
    return write_whole_record(field_record(path, identity, offset, from, to, times_before));
}

bool hand_in_journal_record(const char *path, const file_identity &identity, std::int32_t offset,
                            std::int32_t from, std::int32_t to, const file_times *times_before,
                            std::uint64_t *ticket)
{
    *ticket = 0;
    if (journal == nullptr)
        return true;
    return hand_in_record(field_record(path, identity, offset, from, to, times_before), ticket);
}

bool wait_for_journal_record(std::uint64_t ticket)
{
    return ticket == 0 || wait_for_record(ticket);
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

std::string times_record(const char *path, const file_identity &identity, bool before,
                         const file_times &times)
{
    return csv_field(path) + "," + (before ? times_before_text : times_after_text) + "," +
           time_text(times.access) + "," + time_text(times.modification) + "," +
           std::to_string(identity.device) + "," + std::to_string(identity.inode) + "\r\n";
}

} // namespace

bool write_journal_times(const char *path, const file_identity &identity, bool before,
                         const file_times &times)
{
    if (journal == nullptr || !with_identity)
        return true;
    return write_whole_record(times_record(path, identity, before, times), before);
}

bool is_the_journal(const file_identity &identity)
{
    return journal != nullptr && same_file(identity, journal_identity);
}

bool close_journal()
{
    if (journal == nullptr)
        return true;
    if (journal_at_offsets && !journal_refused)
        write_waiting_records();
    if (!close_stream(journal) && journal_failure.empty())
        journal_failure = failure_line("Cannot write the journal", journal_path, errno);
    journal = nullptr;
    write_error_text(journal_failure);
    return journal_failure.empty();
}

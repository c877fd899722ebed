#include "tree_journal.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "chunk_walk.h"
#include "file_access.h"
#include "file_run.h"
#include "tree_platform.h"
#include "tree_csv.h"
#include "tree_failure.h"
#include "tree_messages.h"
#include "tree_settings.h"
#include "tree_status.h"

namespace
{

// A CSV file with this header, a record a line: the path as printed, the field's offset in the
// file, the value before the write, the value written, and the device and inode of the file. The
// first record names the folder the run was started in, in its path, with an offset of 0 and no
// values. Journals of earlier versions have the first four columns alone, and no folder.
const char journal_header[] = "path,offset,old,new,device,inode\r\n";
const std::vector<std::string> columns = {"path", "offset", "old", "new", "device", "inode"};
const std::vector<std::string> earlier_columns = {"path", "offset", "old", "new"};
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

struct journal_record {
    std::string path;
    std::int32_t offset, from, to;
    file_identity identity;
    // a record of the file's times before its first write or after its last, not of a field
    enum { field, before, after } kind = field;
    file_times times{};
};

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

// The signal that stopped an undo; 0 while none has.
std::atomic<int> undo_signal{0};

} // namespace

void stop_undo(int signal, const char *name)
{
    undo_signal = signal;
    write_error_text(std::string(program) + ": " + name +
                     ": stopping once the field in progress is given back\n");
}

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
        const bool journal_header_read = got > 0 && (fields == columns || fields == earlier_columns);
        with_identity = fields == columns;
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
            write_error_text(
                failure_line("Cannot read the journal", path, error));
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
        (empty && (std::fputs((journal_header + std::string(csv_field(run_folder())) +
                               ",0,,,,\r\n")
                                  .c_str(),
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
std::atomic_flag waiting_held = ATOMIC_FLAG_INIT; // over the two below
std::string records_waiting;
std::uint64_t records_handed_in = 0;
std::atomic<bool> batch_being_written{false};
std::atomic<std::uint64_t> records_written{0};
std::atomic<int> batch_error{0};

void hold_waiting()
{
    while (waiting_held.test_and_set(std::memory_order_acquire))
        std::this_thread::yield();
}

void release_waiting()
{
    waiting_held.clear(std::memory_order_release);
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
bool write_whole_record(const std::string &record, bool wait = true)
{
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
    const std::uint64_t mine = ++records_handed_in;
    release_waiting();
    if (!wait && batch_being_written)
        return true;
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

} // namespace

namespace
{
std::string times_record(const char *path, const file_identity &identity, bool before,
                         const file_times &times);
} // namespace

bool write_journal_record(const char *path, const file_identity &identity, std::int32_t offset,
                          std::int32_t from, std::int32_t to, const file_times *times_before)
{
    if (journal == nullptr)
        return true;
    std::string record =
        times_before != nullptr && with_identity ? times_record(path, identity, true, *times_before)
                                                 : "";
    record += csv_field(path);
    record += "," + std::to_string(offset) + "," + std::to_string(from) + "," + std::to_string(to);
    if (with_identity)
        record += "," + std::to_string(identity.device) + "," + std::to_string(identity.inode);
    record += "\r\n";
    // before its field
    return write_whole_record(record);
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

const char times_before[] = "times-before", times_after[] = "times-after";

std::string times_record(const char *path, const file_identity &identity, bool before,
                         const file_times &times)
{
    return csv_field(path) + "," + (before ? times_before : times_after) + "," +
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
        journal_failure =
            failure_line("Cannot write the journal", journal_path, errno);
    journal = nullptr;
    write_error_text(journal_failure);
    return journal_failure.empty();
}

int undo_journal(const tree_options &settings)
{
    const char *path = settings.undo_path;
    std::FILE *in = open_stream(path, open_purpose::read);
    if (in == nullptr) {
        const int error = errno;
        write_error_text(failure_line("Cannot open the journal", path, error));
        return status_refused;
    }
    if (kind_of_stream(in) != stream_kind::regular) {
        close_stream(in);
        write_error_text(failure_line("Not a journal", path, 0));
        return status_refused;
    }
    std::vector<journal_record> records;
    std::vector<std::string> fields;
    bool header = true, well_formed = true, identified = false;
    std::string folder; // the run's folder; empty for a journal of an earlier version
    int got = 0;
    long cut_between = 0; // records cut short by a kill, with the bytes never written after them
    while ((got = read_csv_record_between_holes(in, fields)) > 0) {
        if (got == 2) {
            // no field was written after a record that was never whole; the header is whole
            // before any record is written
            if (header) {
                well_formed = false;
                break;
            }
            ++cut_between;
            continue;
        }
        if (header) {
            identified = fields == columns;
            well_formed = identified || fields == earlier_columns;
            header = false;
            if (!well_formed)
                break;
            continue;
        }
        if (identified && records.empty() && folder.empty() && fields.size() == 6 &&
            fields[1] == "0" && fields[2].empty() && fields[3].empty() && fields[4].empty() &&
            fields[5].empty() && !fields[0].empty()) {
            folder = fields[0];
            continue;
        }
        journal_record r{};
        if (identified && fields.size() == 6 &&
            (fields[1] == times_before || fields[1] == times_after)) {
            r.kind = fields[1] == times_before ? journal_record::before : journal_record::after;
            if (!read_time(fields[2], r.times.access) ||
                !read_time(fields[3], r.times.modification) ||
                !read_identity_number(fields[4], &r.identity.device) ||
                !read_identity_number(fields[5], &r.identity.inode)) {
                well_formed = false;
                break;
            }
            r.path = fields[0];
            records.push_back(r);
            continue;
        }
        if (fields.size() != (identified ? 6u : 4u) || !read_number(fields[1], &r.offset) ||
            !read_number(fields[2], &r.from) || !read_number(fields[3], &r.to) || r.offset < 14 ||
            (identified && (!read_identity_number(fields[4], &r.identity.device) ||
                            !read_identity_number(fields[5], &r.identity.inode)))) {
            well_formed = false;
            break;
        }
        r.path = fields[0];
        records.push_back(r);
    }
    if (identified && folder.empty() && well_formed && got >= 0)
        well_formed = false; // a journal with identities always names its folder first
    const int error = got < 0 && std::ferror(in) != 0 ? errno : 0;
    // A last record that the end of the file cuts short was never followed by its field's write:
    // every whole record is given back, and the cut one named.
    const bool cut = got < 0 && !header && well_formed && cut_at_the_end(in);
    if (cut)
        got = 0;
    close_stream(in);
    if (cut)
        write_error_text(std::string(program) + ": " + path +
                         ": the last record was cut short, and its field never written: left out\n");
    if (cut_between > 0 && well_formed && got >= 0)
        write_error_text(std::string(program) + ": " + path + ": " + std::to_string(cut_between) +
                         " records cut short by the end of the run, their fields never written: "
                         "left out\n");
    if (got < 0 || header || !well_formed) {
        write_error_text(failure_line(got < 0 && error != 0 ? "Cannot read the journal"
                                                                        : "Not a journal",
                                        path, got < 0 ? error : 0));
        return status_refused;
    }

    long given_back = 0, already_old = 0, changed = 0, failed = 0;
    bool line_refused = false;
    // A rehearsal writes nothing, and holds what each field would hold by now, so that its lines
    // are exactly the undo's, also where records of one field follow each other.
    const bool rehearsal = settings.rehearsal;
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::int32_t>, int> rehearsed;
    walk_context walk;
    walk.on_failure = throw_walk_failure;
    // From the run's folder, wherever the undo is run, with no link followed below it; an
    // absolute path outside it, and a journal of an earlier version, by the path alone.
    const std::string prefix =
        folder.empty() || is_separator(folder.back()) ? folder : folder + "/";
    const auto open_recorded = [&](const journal_record &r, bool update, file_facts *facts) {
        const open_purpose purpose = update ? open_purpose::update : open_purpose::read;
        if (!folder.empty() && !is_absolute_path(r.path))
            return open_beneath(folder, r.path, purpose, facts);
        if (!folder.empty() && r.path.compare(0, prefix.size(), prefix) == 0)
            return open_beneath(folder, r.path.substr(prefix.size()), purpose, facts);
        return open_file_for_run(nullptr, r.path.c_str(), purpose, facts);
    };
    // The files whose times are still the ones the run left, by identity: they get back the times
    // they had before the run, once their fields are back.
    std::set<std::pair<std::uint64_t, std::uint64_t>> times_to_give_back;
    long times_given_back = 0;
    // what a rehearsal would have given back, by identity, for the records before it
    std::map<std::pair<std::uint64_t, std::uint64_t>, file_times> rehearsed_times;
    for (auto r = records.rbegin(); r != records.rend() && undo_signal == 0; ++r) {
        if (r->kind != journal_record::field) {
            const auto key = std::make_pair(r->identity.device, r->identity.inode);
            const bool before = r->kind == journal_record::before;
            file_facts facts;
            const int descriptor = open_recorded(*r, before && !rehearsal, &facts);
            const bool same =
                descriptor >= 0 && facts.regular && same_file(facts.identity, r->identity);
            if (same && rehearsal && rehearsed_times.count(key) != 0)
                facts.times = rehearsed_times[key];
            if (!before) {
                // by its modification time: a read since (the undo's own rehearsal, a viewer)
                // changes the access time alone
                const bool left_as_the_run_left_it =
                    same && facts.times.modification[0] == r->times.modification[0] &&
                    facts.times.modification[1] == r->times.modification[1];
                if (left_as_the_run_left_it)
                    times_to_give_back.insert(key);
                else
                    times_to_give_back.erase(key);
            } else if (same && times_to_give_back.erase(key) != 0 &&
                       (rehearsal || (lock_for_run(descriptor) &&
                                      give_times_back(descriptor, r->times)))) {
                ++times_given_back;
                if (rehearsal)
                    rehearsed_times[key] = r->times;
            }
            if (descriptor >= 0)
                close_descriptor(descriptor);
            continue;
        }
        walk.path = r->path.c_str();
        walk.window_size = 0;
        try {
            file_facts facts;
            walk.descriptor = open_recorded(*r, !rehearsal, &facts);
            if (walk.descriptor < 0)
                fail_walk(walk, "Cannot open djvu file.", errno);
            if (!facts.regular)
                fail_walk(walk, "Not a regular file", 0);
            if (!lock_for_run(walk.descriptor))
                fail_walk(walk, "File in use by another run", 0);
            // the file the run changed, not another one at its path now
            if (identified && !same_file(facts.identity, r->identity))
                fail_walk(walk, "Not the file the run changed, left as it is", 0);
            const bool info = read_be32_at(walk, r->offset - 14) == id_info;
            int value = read_byte_at(walk, r->offset) + 256 * read_byte_at(walk, r->offset + 1);
            const auto field = std::make_tuple(facts.identity.device, facts.identity.inode,
                                               r->offset);
            if (rehearsal && rehearsed.count(field) != 0)
                value = rehearsed[field];
            if (info && value == r->to) {
                if (!settings.quiet) {
                    char tail[change_line_tail_size];
                    change_line_tail(tail, r->to, r->from);
                    const std::string line = r->path + tail;
                    if (!write_output(line.c_str(), line.size()))
                        fail_walk(walk, "Cannot write the change line", errno);
                }
                if (rehearsal)
                    rehearsed[field] = r->from;
                else
                    write_le16_at(walk, r->offset, r->from);
                ++given_back;
            } else if (info && value == r->from) {
                ++already_old;
            } else {
                write_error_text(failure_line(("Changed since the run, left as it is (the field at " +
                                               std::to_string(r->offset) + ")")
                                                  .c_str(),
                                              r->path.c_str(), 0));
                ++changed;
            }
            const int descriptor = walk.descriptor;
            walk.descriptor = -1;
            if (!close_descriptor(descriptor))
                fail_walk(walk, "Cannot write", errno);
        } catch (const file_failure &f) {
            if (walk.descriptor >= 0)
                close_descriptor(walk.descriptor);
            walk.descriptor = -1;
            write_error_text(f.line);
            ++failed;
            if (f.reason == "Cannot write the change line") {
                line_refused = true;
                break;
            }
        }
    }
    write_error_text(std::string(program) + ": " + std::to_string(given_back) +
                     " fields given back, " + std::to_string(already_old) + " already old, " +
                     std::to_string(changed) + " changed since, " + std::to_string(failed) +
                     " failed" +
                     (times_given_back > 0
                          ? ", " + std::to_string(times_given_back) + " times given back"
                          : "") +
                     (rehearsal ? " (dry run: nothing written)" : "") + "\n");
    if (undo_signal != 0)
        return status_of_signal(undo_signal);
    if (line_refused)
        return status_ended_early;
    return changed + failed > 0 ? status_failed_files : status_done;
}

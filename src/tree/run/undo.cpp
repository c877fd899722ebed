#include "tree/run/undo.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "chunk_walk.h"
#include "file_access.h"
#include "file_run.h"
#include "tree/records/csv.h"
#include "tree/records/journal.h"
#include "tree/rules/settings.h"
#include "tree/system/system.h"
#include "tree/text/failure.h"
#include "tree/text/messages.h"
#include "tree/text/status.h"

namespace
{

// A record as the undo reads it: of a field, or of a file's times.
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

// The signal that stopped an undo; 0 while none has.
std::atomic<int> undo_signal{0};

} // namespace

void stop_undo(int signal, const char *name)
{
    undo_signal = signal;
    write_error_text(std::string(program) + ": " + name +
                     ": stopping once the field in progress is given back\n");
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
            identified = fields == journal_columns;
            well_formed = identified || fields == earlier_journal_columns;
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
            (fields[1] == times_before_text || fields[1] == times_after_text)) {
            r.kind =
                fields[1] == times_before_text ? journal_record::before : journal_record::after;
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
        write_error_text(
            std::string(program) + ": " + path +
            ": the last record was cut short, and its field never written: left out\n");
    if (cut_between > 0 && well_formed && got >= 0)
        write_error_text(std::string(program) + ": " + path + ": " + std::to_string(cut_between) +
                         " records cut short by the end of the run, their fields never written: "
                         "left out\n");
    if (got < 0 || header || !well_formed) {
        write_error_text(
            failure_line(got < 0 && error != 0 ? "Cannot read the journal" : "Not a journal", path,
                         got < 0 ? error : 0));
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
                       (rehearsal ||
                        (lock_for_run(descriptor) && give_times_back(descriptor, r->times)))) {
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
            const auto field =
                std::make_tuple(facts.identity.device, facts.identity.inode, r->offset);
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
                write_error_text(
                    failure_line(("Changed since the run, left as it is (the field at " +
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
    write_error_text(
        std::string(program) + ": " + std::to_string(given_back) + " fields given back, " +
        std::to_string(already_old) + " already old, " + std::to_string(changed) +
        " changed since, " + std::to_string(failed) + " failed" +
        (times_given_back > 0 ? ", " + std::to_string(times_given_back) + " times given back"
                              : "") +
        (rehearsal ? " (dry run: nothing written)" : "") + "\n");
    if (undo_signal != 0)
        return status_of_signal(undo_signal);
    if (line_refused)
        return status_ended_early;
    return changed + failed > 0 ? status_failed_files : status_done;
}

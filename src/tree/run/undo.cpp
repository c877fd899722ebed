#include "tree/run/undo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "chunk_walk.h"
#include "file_access.h"
#include "file_run.h"
#include "tree/records/csv.h"
#include "tree/records/journal_reader.h"
#include "tree/records/json.h"
#include "tree/records/report.h"
#include "tree/rules/settings.h"
#include "tree/system/system.h"
#include "tree/text/failure.h"
#include "tree/text/messages.h"
#include "tree/text/status.h"

namespace
{

// The signal that stopped an undo; 0 while none has. The watcher of stop signals calls a plain
// function on a thread of its own, so the undo learns of the stop here.
std::atomic<int> undo_signal{0};

// What the undo has done so far, for its summary and its status.
struct undo_counts {
    long given_back = 0, already_old = 0, changed = 0, failed = 0, times_given_back = 0;
    bool line_refused = false; // standard output refused a change line: the undo stops there
};

using identity_key = std::pair<std::uint64_t, std::uint64_t>;

// The file whose records the undo takes now, open and locked from its first record to its last, so
// that no run takes it while some of its fields are given back and others not yet.
struct held_file {
    bool taken = false; // a file is held, or its open failed
    std::string path;
    file_identity identity;
    int descriptor = -1;
    file_facts facts;
    const char *failure = nullptr; // why none of its fields is given back; null for none
    int error = 0;
    long fields = 0;     // its records of fields taken so far
    long given_back = 0; // the fields given back, which count once its close holds them
    // The records whose field held neither of their values, by the field's offset, with the line
    // that tells so: told when the file is let go, unless an earlier record of the same field
    // finds one of its own values first.
    std::vector<std::pair<std::int32_t, std::string>> changed_since;
};

// One undo's state, from the journal's last record to its first.
struct undo_state {
    bool rehearsal = false;
    bool quiet = false;
    bool json = false;          // the change lines as JSON Lines
    bool with_identity = false; // the journal names each file's identity, and the run's folder
    std::string folder;         // the run's folder; empty for a journal of an earlier version
    std::string prefix;         // the folder with a separator after it
    walk_context walk;
    // A rehearsal writes nothing, and holds what each field would hold by now, so that its lines
    // are exactly the undo's, also where records of one field follow each other.
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::int32_t>, int> rehearsed;
    // The files whose times are still the ones the run left, by identity: they get back the
    // times they had before the run, once their fields are back.
    std::set<identity_key> times_to_give_back;
    // what a rehearsal would have given back, by identity, for the records before it
    std::map<identity_key, file_times> rehearsed_times;
    held_file held;
    undo_counts counts;
};

undo_state start_undo(const tree_options &settings, const journal_contents &journal)
{
    undo_state state;
    state.rehearsal = settings.rehearsal;
    state.quiet = settings.quiet;
    state.json = settings.json;
    state.with_identity = journal.version != journal_version::earlier;
    state.folder = journal.folder;
    state.prefix = state.folder.empty() || is_separator(state.folder.back()) ? state.folder
                                                                             : state.folder + "/";
    state.walk.on_failure = throw_walk_failure;
    state.walk.descriptor = -1;
    return state;
}

// Tells what reading the journal found: the records that were cut short and left out, or why
// the journal is refused. Returns whether it is undone.
bool tell_reading(const journal_contents &journal, const char *path)
{
    switch (journal.refusal) {
    case journal_refusal::none:
        break;
    case journal_refusal::cannot_open:
        write_error_text(failure_line("Cannot open the journal", path, journal.error));
        return false;
    case journal_refusal::cannot_read:
        write_error_text(failure_line("Cannot read the journal", path, journal.error));
        return false;
    case journal_refusal::not_a_file:
    case journal_refusal::not_a_header:
    case journal_refusal::malformed_record:
    case journal_refusal::no_folder:
        write_error_text(failure_line("Not a journal", path, 0));
        return false;
    }
    // A last record that the end of the file cuts short was never followed by its field's write:
    // every whole record is given back, and the cut one named.
    if (journal.last_record_cut)
        write_error_text(
            std::string(program) + ": " + shown_name(path) +
            ": the last record was cut short, and its field never written: left out\n");
    if (journal.records_cut_between > 0)
        write_error_text(std::string(program) + ": " + shown_name(path) + ": " +
                         std::to_string(journal.records_cut_between) +
                         " records cut short by the end of the run, their fields never written: "
                         "left out\n");
    // A record whose check does not match its bytes was torn by a crash in the middle of its
    // write, before its field was written: none of its numbers is taken.
    if (journal.records_torn > 0)
        write_error_text(std::string(program) + ": " + shown_name(path) + ": " +
                         std::to_string(journal.records_torn) +
                         " records torn by a crash were passed over; their fields were never "
                         "written\n");
    return true;
}

// From the run's folder, wherever the undo is run, with no link followed below it; an absolute
// path outside it, and a journal of an earlier version, by the path alone.
int open_recorded(const undo_state &state, const journal_record &r, bool update, file_facts *facts)
{
    const open_purpose purpose = update ? open_purpose::update : open_purpose::read;
    if (!state.folder.empty() && !is_absolute_path(r.path))
        return open_beneath(state.folder, r.path, purpose, facts);
    if (!state.folder.empty() && r.path.compare(0, state.prefix.size(), state.prefix) == 0)
        return open_beneath(state.folder, r.path.substr(state.prefix.size()), purpose, facts);
    return open_file_for_run(nullptr, r.path.c_str(), purpose, facts);
}

// A record of a file's times. Met first, last first, is the one of the times the run left: the
// file still has them, or has been changed since. Then the one of the times before the run,
// which a file that still had the run's times gets back.
void take_times_record(undo_state &state, const journal_record &r)
{
    const identity_key key = std::make_pair(r.identity.device, r.identity.inode);
    const bool before = r.kind == journal_record::times_before;
    const held_file &held = state.held;
    file_facts facts;
    const int descriptor = held.failure == nullptr ? held.descriptor : -1;
    // the times the file has now, after the fields given back before this record
    const bool same = descriptor >= 0 && describe_descriptor(descriptor, &facts) && facts.regular &&
                      same_file(facts.identity, r.identity);
    if (same && state.rehearsal && state.rehearsed_times.count(key) != 0)
        facts.times = state.rehearsed_times[key];
    if (!before) {
        // by its modification time: a read since (the undo's own rehearsal, a viewer) changes
        // the access time alone
        const bool left_as_the_run_left_it =
            same && facts.times.modification[0] == r.times.modification[0] &&
            facts.times.modification[1] == r.times.modification[1];
        if (left_as_the_run_left_it)
            state.times_to_give_back.insert(key);
        else
            state.times_to_give_back.erase(key);
    } else if (same && state.times_to_give_back.erase(key) != 0 &&
               (state.rehearsal || give_times_back(descriptor, r.times))) {
        ++state.counts.times_given_back;
        if (state.rehearsal)
            state.rehearsed_times[key] = r.times;
    }
}

// A record of a field whose field holds one of its values: the records after it (taken before
// it) whose field held neither are of values that the field held and that an undo cut short gave
// back already, from the last record down to this one. They are already old, not changed since.
void settle_changes_since(undo_state &state, std::int32_t offset)
{
    auto &changed = state.held.changed_since;
    const auto settled = std::remove_if(
        changed.begin(), changed.end(),
        [offset](const std::pair<std::int32_t, std::string> &c) { return c.first == offset; });
    state.counts.already_old += static_cast<long>(changed.end() - settled);
    changed.erase(settled, changed.end());
}

// Gives one field back, on the file open on state.walk, when it still holds the value the run
// wrote: true when it did (or, rehearsed, would have). Each failure leaves by an exception.
bool give_field_back(undo_state &state, const journal_record &r, const file_facts &facts)
{
    walk_context &walk = state.walk;
    const bool info = read_be32_at(walk, r.offset - 14) == id_info;
    int value = read_byte_at(walk, r.offset) + 256 * read_byte_at(walk, r.offset + 1);
    const auto field = std::make_tuple(facts.identity.device, facts.identity.inode, r.offset);
    if (state.rehearsal && state.rehearsed.count(field) != 0)
        value = state.rehearsed[field];
    if (info && (value == r.to || value == r.from))
        settle_changes_since(state, r.offset);
    if (info && value == r.to) {
        if (!state.quiet) {
            char tail[change_line_tail_size];
            change_line_tail(tail, r.to, r.from);
            const std::string line =
                state.json ? json_row({{"path", field_kind::text, r.path},
                                       {"old", field_kind::number, std::to_string(r.to)},
                                       {"new", field_kind::number, std::to_string(r.from)}})
                           : r.path + tail;
            if (!write_output(line.c_str(), line.size()))
                fail_walk(walk, "Cannot write the change line", errno);
        }
        if (state.rehearsal)
            state.rehearsed[field] = r.from;
        else
            write_le16_at(walk, r.offset, r.from);
        return true;
    }
    if (info && value == r.from)
        ++state.counts.already_old;
    else
        state.held.changed_since.emplace_back(
            r.offset, failure_line(("Changed since the run, left as it is (the field at " +
                                    std::to_string(r.offset) + ")")
                                       .c_str(),
                                   r.path.c_str(), 0));
    return false;
}

// Closes the file held, if any, and lets it go. A close that fails may leave its writes unwritten:
// the fields given back are counted failed, not given back.
void let_go(undo_state &state)
{
    held_file &held = state.held;
    for (const std::pair<std::int32_t, std::string> &changed : held.changed_since) {
        write_error_text(changed.second);
        ++state.counts.changed;
    }
    if (held.descriptor >= 0 && !close_descriptor(held.descriptor) && held.fields > 0) {
        write_error_text(failure_line("Cannot write", held.path.c_str(), errno));
        state.counts.failed += std::max(held.given_back, 1L);
    } else {
        state.counts.given_back += held.given_back;
    }
    held = held_file();
}

// Holds the file of a record: the one held already, or else, once that one is let go, the one
// the record names, opened from the run's folder, checked to be the run's own and locked as a run
// locks it. A file that fails any of these is held as failed, with the reason.
void hold_file_of(undo_state &state, const journal_record &r)
{
    held_file &held = state.held;
    if (held.taken && held.path == r.path && same_file(held.identity, r.identity))
        return;
    let_go(state);
    held.taken = true;
    held.path = r.path;
    held.identity = r.identity;
    held.descriptor = open_recorded(state, r, !state.rehearsal, &held.facts);
    if (held.descriptor < 0) {
        held.failure = "Cannot open djvu file.";
        held.error = errno;
    } else if (!held.facts.regular) {
        held.failure = "Not a regular file";
    } else if (!lock_for_run(held.descriptor)) {
        held.failure = "File in use by another run";
    } else if (state.with_identity && !same_file(held.facts.identity, r.identity)) {
        // the file the run changed, not another one at its path now
        held.failure = "Not the file the run changed, left as it is";
    }
}

// Gives a field back on the file held, once it is known to be the run's own.
void take_field_record(undo_state &state, const journal_record &r)
{
    held_file &held = state.held;
    walk_context &walk = state.walk;
    walk.path = r.path.c_str();
    walk.window_size = 0;
    ++held.fields;
    if (held.failure != nullptr)
        fail_walk(walk, held.failure, held.error);
    walk.descriptor = held.descriptor;
    const bool given_back = give_field_back(state, r, held.facts);
    walk.descriptor = -1;
    if (given_back)
        ++held.given_back;
}

// Takes one record, on its file held; a failure is told and counted. False when the undo stops
// there.
bool take_record(undo_state &state, const journal_record &r)
{
    hold_file_of(state, r);
    if (r.kind != journal_record::field) {
        take_times_record(state, r);
        return true;
    }
    try {
        take_field_record(state, r);
    } catch (const file_failure &f) {
        state.walk.descriptor = -1;
        write_error_text(f.line);
        ++state.counts.failed;
        if (f.reason == "Cannot write the change line") {
            state.counts.line_refused = true;
            return false;
        }
    }
    return true;
}

// Where a record of the journal begins, with a key of its file: its path and identity hashed
// (FNV-1a), so that the records of a file are found together without keeping its path.
struct record_place {
    std::uint64_t file_key = 0;
    std::int64_t offset = 0;
};

std::uint64_t file_key_of(const journal_record &r)
{
    std::uint64_t hash = 14695981039346656037ull;
    const auto add = [&hash](unsigned char byte) { hash = (hash ^ byte) * 1099511628211ull; };
    for (char c : r.path)
        add(static_cast<unsigned char>(c));
    for (std::uint64_t number : {r.identity.device, r.identity.inode})
        for (int i = 0; i < 8; ++i)
            add(static_cast<unsigned char>(number >> (8 * i)));
    return hash;
}

// The records in the order the undo takes them: file by file, the file of the journal's last
// record first, then the file of the last record of the others, and so on; each file's records
// from its last to its first, as if the journal were undone from its end, while the file is held.
// Sorts places by file, then offset, and returns, for each file in that order, the index in
// places after its last record.
std::vector<std::size_t> order_by_file(std::vector<record_place> &places)
{
    std::sort(places.begin(), places.end(), [](const record_place &a, const record_place &b) {
        return a.file_key != b.file_key ? a.file_key < b.file_key : a.offset < b.offset;
    });
    std::size_t files = 0;
    for (std::size_t i = 0; i < places.size(); ++i)
        if (i + 1 == places.size() || places[i].file_key != places[i + 1].file_key)
            ++files;
    std::vector<std::size_t> ends;
    ends.reserve(files);
    for (std::size_t i = 0; i < places.size(); ++i)
        if (i + 1 == places.size() || places[i].file_key != places[i + 1].file_key)
            ends.push_back(i + 1);
    std::sort(ends.begin(), ends.end(), [&places](std::size_t a, std::size_t b) {
        return places[a - 1].offset > places[b - 1].offset;
    });
    return ends;
}

// Reads each record back from the journal at its place, file by file in the order given, and
// takes it. False when the journal cannot be read back; the reason is told.
bool take_records(undo_state &state, const char *path, journal_version version,
                  const std::vector<record_place> &places, const std::vector<std::size_t> &ends)
{
    std::FILE *in = places.empty() ? nullptr : open_stream(path, open_purpose::read);
    if (!places.empty() && in == nullptr) {
        write_error_text(failure_line("Cannot read the journal", path, errno));
        return false;
    }
    bool read = true, going_on = true;
    for (auto end = ends.begin(); end != ends.end() && read && going_on && undo_signal == 0;
         ++end) {
        const std::uint64_t file = places[*end - 1].file_key;
        for (std::size_t i = *end; i-- > 0 && places[i].file_key == file && undo_signal == 0;) {
            journal_record r;
            if (!read_journal_record_at(in, version, places[i].offset, &r)) {
                const int error = std::ferror(in) != 0 ? errno : 0;
                write_error_text(failure_line("Cannot read the journal", path, error));
                read = false;
                break;
            }
            if (!(going_on = take_record(state, r)))
                break;
        }
    }
    let_go(state);
    if (in != nullptr)
        close_stream(in);
    return read;
}

void write_undo_summary(const undo_counts &counts, bool rehearsal)
{
    write_error_text(std::string(program) + ": " + std::to_string(counts.given_back) +
                     " fields given back, " + std::to_string(counts.already_old) +
                     " already old, " + std::to_string(counts.changed) + " changed since, " +
                     std::to_string(counts.failed) + " failed" +
                     (counts.times_given_back > 0
                          ? ", " + std::to_string(counts.times_given_back) + " times given back"
                          : "") +
                     (rehearsal ? " (dry run: nothing written)" : "") + "\n");
}

// The report that the journal names, from the run's folder where its path is relative to it.
std::string report_of_journal(const journal_contents &journal)
{
    if (journal.folder.empty() || is_absolute_path(journal.report))
        return journal.report;
    return journal.folder + (is_separator(journal.folder.back()) ? "" : "/") + journal.report;
}

// The files that the journal's report records as rewritten and that the journal holds no record
// of, as a resume that wrote no journal, or another one, leaves them: their pages keep the run's
// value whatever the undo does. -1 when the journal names no report, or one that cannot be read.
long rewritten_without_record(const journal_contents &journal,
                              const std::vector<std::uint64_t> &recorded)
{
    if (journal.report.empty())
        return -1;
    const std::string report = report_of_journal(journal);
    std::FILE *in = open_stream(report.c_str(), open_purpose::read);
    if (in == nullptr)
        return -1;
    std::vector<std::string> fields;
    const std::vector<std::string> columns = {"path", "result", "pages",  "report", "kept",
                                              "old",  "new",    "reason", "from"};
    // a report of JSON Lines has no header
    const bool json = kind_of_stream(in) == stream_kind::regular && starts_as_json(in);
    const bool readable =
        json || (kind_of_stream(in) == stream_kind::regular &&
                 read_csv_record_between_holes(in, fields) == 1 && fields == columns);
    long without = 0;
    for (int got = 0; readable && (got = read_file_report_row(in, json, fields)) > 0;)
        if (got == 1 && fields.size() == columns.size() && fields[1] == "rewritten" &&
            !std::binary_search(recorded.begin(), recorded.end(), path_hash(fields[0])))
            ++without;
    close_stream(in);
    return readable ? without : -1;
}

} // namespace

void stop_undo(int signal, const char *name)
{
    undo_signal = signal;
    write_error_text(std::string(program) + ": " + name +
                     ": stopping once the field in progress is given back\n");
}

// The journal is read twice: once whole, so that a journal that is not the run's is refused
// before any field is written, keeping no more of each record than where it begins and a key of
// its file; then each record again from where it begins, file by file.
int undo_journal(const tree_options &settings)
{
    std::vector<record_place> places;
    // the paths of the files the journal records fields of, by their hashes, for its report
    std::vector<std::uint64_t> recorded;
    const journal_contents journal = scan_journal(
        settings.undo_path, [&places, &recorded](const journal_record &r, std::int64_t offset) {
            if (r.kind == journal_record::field)
                recorded.push_back(path_hash(r.path));
            record_place place;
            place.file_key = file_key_of(r);
            place.offset = offset;
            places.push_back(place);
        });
    if (!tell_reading(journal, settings.undo_path))
        return status_refused;
    undo_state state = start_undo(settings, journal);
    // JSON Lines begin with the folder of the run the journal records, and the journal
    if (settings.json) {
        const std::string start =
            "{" +
            (journal.folder.empty() ? std::string()
                                    : "\"folder\":" + json_string(journal.folder) + ",") +
            "\"journal\":" + json_string(settings.undo_path) + "}\n";
        if (!write_output(start.c_str(), start.size())) {
            write_error_text(failure_line("Cannot write to standard output", nullptr, errno));
            return status_ended_early;
        }
    }
    const std::vector<std::size_t> ends = order_by_file(places);
    const bool read_back = take_records(state, settings.undo_path, journal.version, places, ends);
    std::sort(recorded.begin(), recorded.end());
    const long without_record =
        undo_signal == 0 && read_back ? rewritten_without_record(journal, recorded) : -1;
    if (without_record > 0)
        write_error_text(std::string(program) + ": " + shown_name(journal.report) + ": " +
                         std::to_string(without_record) +
                         (without_record == 1 ? " file the report says was rewritten has"
                                              : " files the report says were rewritten have") +
                         " no record in " + shown_name(settings.undo_path) +
                         "; their pages keep the run's value\n");
    // What was given back is on the disk before the summary says so, so that a summary seen after
    // a crash of the machine is true.
    if (!state.rehearsal && state.counts.given_back + state.counts.times_given_back > 0)
        sync_all_file_systems();
    write_undo_summary(state.counts, state.rehearsal);
    // What the stop left is still in the journal; a field given back already is found old.
    if (undo_signal != 0 && !state.rehearsal)
        write_error_text(std::string(program) +
                         ": to give back the rest, run the same command again: the fields given "
                         "back already are found old and left as they are\n");
    if (undo_signal != 0)
        return status_of_signal(undo_signal);
    if (state.counts.line_refused || !read_back)
        return status_ended_early;
    return state.counts.changed + state.counts.failed > 0 || without_record > 0
               ? status_failed_files
               : status_done;
}

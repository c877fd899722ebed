#include "tree/run/undo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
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

// One undo's state, from the journal's last record to its first.
struct undo_state {
    bool rehearsal = false;
    bool quiet = false;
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
    undo_counts counts;
};

undo_state start_undo(const tree_options &settings, const journal_contents &journal)
{
    undo_state state;
    state.rehearsal = settings.rehearsal;
    state.quiet = settings.quiet;
    state.with_identity = journal.version == journal_version::current;
    state.folder = journal.folder;
    state.prefix = state.folder.empty() || is_separator(state.folder.back()) ? state.folder
                                                                             : state.folder + "/";
    state.walk.on_failure = throw_walk_failure;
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
            std::string(program) + ": " + path +
            ": the last record was cut short, and its field never written: left out\n");
    if (journal.records_cut_between > 0)
        write_error_text(std::string(program) + ": " + path + ": " +
                         std::to_string(journal.records_cut_between) +
                         " records cut short by the end of the run, their fields never written: "
                         "left out\n");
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
    file_facts facts;
    const int descriptor = open_recorded(state, r, before && !state.rehearsal, &facts);
    const bool same = descriptor >= 0 && facts.regular && same_file(facts.identity, r.identity);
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
               (state.rehearsal ||
                (lock_for_run(descriptor) && give_times_back(descriptor, r.times)))) {
        ++state.counts.times_given_back;
        if (state.rehearsal)
            state.rehearsed_times[key] = r.times;
    }
    if (descriptor >= 0)
        close_descriptor(descriptor);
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
    if (info && value == r.to) {
        if (!state.quiet) {
            char tail[change_line_tail_size];
            change_line_tail(tail, r.to, r.from);
            const std::string line = r.path + tail;
            if (!write_output(line.c_str(), line.size()))
                fail_walk(walk, "Cannot write the change line", errno);
        }
        if (state.rehearsal)
            state.rehearsed[field] = r.from;
        else
            write_le16_at(walk, r.offset, r.from);
        return true;
    }
    if (info && value == r.from) {
        ++state.counts.already_old;
    } else {
        write_error_text(failure_line(
            ("Changed since the run, left as it is (the field at " + std::to_string(r.offset) + ")")
                .c_str(),
            r.path.c_str(), 0));
        ++state.counts.changed;
    }
    return false;
}

// Opens the file of a field's record, checks that it is the run's own and gives the field back.
// A close that fails may leave the write unwritten: the field is counted failed, not given back.
void take_field_record(undo_state &state, const journal_record &r)
{
    walk_context &walk = state.walk;
    walk.path = r.path.c_str();
    walk.window_size = 0;
    file_facts facts;
    walk.descriptor = open_recorded(state, r, !state.rehearsal, &facts);
    if (walk.descriptor < 0)
        fail_walk(walk, "Cannot open djvu file.", errno);
    if (!facts.regular)
        fail_walk(walk, "Not a regular file", 0);
    if (!lock_for_run(walk.descriptor))
        fail_walk(walk, "File in use by another run", 0);
    // the file the run changed, not another one at its path now
    if (state.with_identity && !same_file(facts.identity, r.identity))
        fail_walk(walk, "Not the file the run changed, left as it is", 0);
    const bool given_back = give_field_back(state, r, facts);
    const int descriptor = walk.descriptor;
    walk.descriptor = -1;
    if (!close_descriptor(descriptor))
        fail_walk(walk, "Cannot write", errno);
    if (given_back)
        ++state.counts.given_back;
}

// Takes one record; a failure is told and counted. False when the undo stops there.
bool take_record(undo_state &state, const journal_record &r)
{
    if (r.kind != journal_record::field) {
        take_times_record(state, r);
        return true;
    }
    try {
        take_field_record(state, r);
    } catch (const file_failure &f) {
        if (state.walk.descriptor >= 0)
            close_descriptor(state.walk.descriptor);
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
long rewritten_without_record(const journal_contents &journal)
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
    const bool readable = kind_of_stream(in) == stream_kind::regular &&
                          read_csv_record_between_holes(in, fields) == 1 && fields == columns;
    std::vector<std::uint64_t> recorded;
    for (const journal_record &r : journal.records)
        if (r.kind == journal_record::field)
            recorded.push_back(path_hash(r.path));
    std::sort(recorded.begin(), recorded.end());
    long without = 0;
    for (int got = 0; readable && (got = read_csv_record_between_holes(in, fields)) > 0;)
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

int undo_journal(const tree_options &settings)
{
    const journal_contents journal = read_journal(settings.undo_path);
    if (!tell_reading(journal, settings.undo_path))
        return status_refused;
    undo_state state = start_undo(settings, journal);
    for (auto r = journal.records.rbegin(); r != journal.records.rend() && undo_signal == 0; ++r)
        if (!take_record(state, *r))
            break;
    const long without_record = undo_signal == 0 ? rewritten_without_record(journal) : -1;
    if (without_record > 0)
        write_error_text(
            std::string(program) + ": " + journal.report + ": " + std::to_string(without_record) +
            (without_record == 1 ? " file the report says was rewritten has"
                                 : " files the report says were rewritten have") +
            " no record in " + settings.undo_path + "; their pages keep the run's value\n");
    write_undo_summary(state.counts, state.rehearsal);
    if (undo_signal != 0)
        return status_of_signal(undo_signal);
    if (state.counts.line_refused)
        return status_ended_early;
    return state.counts.changed + state.counts.failed > 0 || without_record > 0
               ? status_failed_files
               : status_done;
}

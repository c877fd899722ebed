#include "tree/run/job.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "file_access.h"
#include "file_run.h"
#include "tree/records/journal.h"
#include "tree/rules/paper.h"
#include "tree/rules/settings.h"
#include "tree/run/run.h"
#include "tree/system/system.h"
#include "tree/text/failure.h"

file_job &job_of(walk_context &walk)
{
    return *static_cast<file_job *>(walk.front);
}

// The first pass records each field; the second, if any, writes.
void record_field(walk_context &walk, std::int32_t info_start, std::int32_t old_dpi)
{
    const tree_options &settings = *job_of(walk).settings;
    field_found field{info_start, old_dpi, 0, 0, settings.new_dpi};
    if (settings.kind == run_kind::list || settings.kind == run_kind::check ||
        fits_paper(settings)) {
        field.width = read_byte_at(walk, info_start) * 256 + read_byte_at(walk, info_start + 1);
        field.height =
            read_byte_at(walk, info_start + 2) * 256 + read_byte_at(walk, info_start + 3);
    }
    job_of(walk).fields.push_back(field);
}

// Closes the file a failure left open.
void close_after_failure(file_job &job)
{
    if (job.walk.descriptor >= 0) {
        close_descriptor(job.walk.descriptor);
        job.walk.descriptor = -1;
    }
}

// A file found in a directory is opened relative to it, never through a link; an operand is
// opened by its path, as tessrez opens it. -1 with errno set when it cannot be.
int open_found_file(const found_file &f, bool update, file_facts *facts)
{
    return open_found_file(f, update ? open_purpose::update : open_purpose::read, facts);
}

int open_found_file(const found_file &f, open_purpose purpose, file_facts *facts)
{
    return open_file_for_run(f.dir.get(), f.dir != nullptr ? f.name.c_str() : f.path.c_str(),
                             purpose, facts);
}

// Whether an open for update that failed this way may be made again read-only: the file may
// still be read, checked and listed, and only a page to change makes the refusal a failure.
bool read_only_will_do(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY;
}

// Closes the file being taken; a failing close means that its writes may not have reached it.
void close_file(file_job &job)
{
    const int descriptor = job.walk.descriptor;
    job.walk.descriptor = -1;
    if (!close_descriptor(descriptor))
        fail_walk(job.walk, "Cannot write", errno);
}

namespace
{

// A write the run may wait on, to standard output or the journal, for as long as a reader or a
// disk takes: the bytes read before it are no check of the file as it is after it, and the window
// that holds them is dropped, so that the next field is read anew.
void waited_on_output(file_job &job)
{
    job.walk.window_size = 0;
    job.waited = true;
}

// Whether the file was read in a few calls, with nothing the run waits on after them (a line, a
// record): from the open to the writes, then, the file was only read, walked and written, in
// less time than a check of each field again would take, and such a check would see what the
// first pass saw.
bool read_without_waiting(const file_job &job)
{
    constexpr long few_reads = 8;
    return !job.waited && job.walk.window_reads <= few_reads;
}

// A field of a file read without waiting, written in one write of both bytes: the size the
// first pass found holds it, as it does for the check of the size that a write after a wait makes.
void write_field_as_read(file_job &job, std::int32_t offset, std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    const unsigned char b[2] = {static_cast<unsigned char>(bits & 0xFFu),
                                static_cast<unsigned char>(bits >> 8 & 0xFFu)};
    job.walk.window_fresh = false;
    if (!write_at(job.walk.descriptor, b, 2, offset))
        fail_walk(job.walk, "Cannot write", errno);
}

} // namespace

// Text to standard output in one write; a refusal stops the run after this file.
void write_line(file_job &job, const std::string &line, const char *failure)
{
    waited_on_output(job);
    if (!write_output(line.c_str(), line.size())) {
        job.line_refused = true;
        fail_walk(job.walk, failure, errno);
    }
}

namespace
{

// The journal's record of a field, before the field is written: a journal that cannot take it
// stops the run, and the field stays as it is.
void record_in_journal(file_job &job, std::int32_t offset, std::int32_t from, std::int32_t to,
                       const file_times *times_before = nullptr)
{
    if (job.owner->journal.may_wait())
        waited_on_output(job);
    if (!job.owner->journal.write_record(job.walk.path, job.identity, offset, from, to,
                                         times_before)) {
        job.journal_refused = true;
        fail_walk(job.walk, "Cannot write the journal", errno);
    }
}

} // namespace

// The change line goes out by itself in one write before the field changes, so that a run that
// is killed has reported every page it rewrote, lines of files side by side stay whole, and a
// refused line is reported with its own error. A line that cannot be delivered leaves the page
// as it was.
void write_change_line_of(file_job &job, std::int32_t from, std::int32_t to)
{
    if (job.settings->quiet)
        return;
    char tail[change_line_tail_size];
    change_line_tail(tail, from, to);
    write_line(job, job.walk.path + std::string(tail), "Cannot write the change line");
}

namespace
{

// After a failure in the middle of the second pass, the fields already written get their old
// values back, last first, each after its own change line, so that a file that fails is not left
// half converted wherever the storage still takes a write. A line that standard output refuses
// (the reader of a pipe gone, the usual cause of the failure) does not hold the field back: the
// file whole matters more, and the report's row counts the pages left rewritten. The first
// failure is the one reported; the give-back stops at a failure of the file or the journal.
void give_old_values_back(file_job &job, const std::vector<field_found> &changes,
                          std::size_t written)
{
    for (std::size_t i = written; i-- > 0;) {
        const std::int32_t offset = changes[i].info_start + 6;
        const std::int32_t new_dpi = changes[i].new_dpi;
        // The journal records the give-back where it still takes records; one that refuses them,
        // the usual cause of the failure, does not hold the field back: an undo of the run finds
        // the field old already.
        try {
            record_in_journal(job, offset, new_dpi, changes[i].old_dpi);
        } catch (const file_failure &) {
        }
        try {
            write_le16_at(job.walk, offset, changes[i].old_dpi);
            job.fields_written = true;
        } catch (const file_failure &) {
            return; // the file takes no write: nothing further can be given back
        }
        --job.pages;
        // the line only once its field holds the old value again
        try {
            write_change_line_of(job, new_dpi, changes[i].old_dpi);
        } catch (const file_failure &) {
        }
    }
}

void give_back_after_failed_close(file_job &job, const found_file &f,
                                  const std::vector<field_found> &changes, const file_times &times);

// A file whose row waits for the sync of its group: the group needs a descriptor on its file
// system, the file opened again read-only, once for each file system; where none can be opened,
// the file is synced by itself. A system that syncs no group syncs each file before its close. A
// failed sync stops the run, and the file's row never goes out: a resume takes it again.
void sync_before_its_close(file_job &job, const found_file &f)
{
    sync_group &group = job.owner->written;
    bool by_itself = false;
    if (!group.holds_device(job.identity.device)) {
        const int descriptor = open_found_file(f, false, nullptr);
        by_itself = descriptor < 0;
        if (!by_itself)
            group.take_device(job.identity.device, descriptor);
    }
    if (!(by_itself ? sync_data(job.walk.descriptor) : sync_before_close(job.walk.descriptor)))
        group.fail(failure_line("Cannot sync", job.walk.path, errno));
}

} // namespace

void begin_rewrite(file_job &job)
{
    // A synced journal takes the records of all the file's fields in one write and one sync,
    // after all their lines; else the first field's alone.
    run_journal &journal = job.owner->journal;
    const bool all = journal.synced();
    try {
        std::vector<run_journal::field_change> records;
        for (const field_found &field : job.changes) {
            write_change_line_of(job, field.old_dpi, field.new_dpi);
            ++job.pages;
            records.push_back({field.info_start + 6, field.old_dpi, field.new_dpi});
            if (!all)
                break;
        }
        if (journal.may_wait())
            waited_on_output(job);
        if (!journal.hand_in_records(job.walk.path, job.identity, records, &job.times,
                                     &job.first_ticket)) {
            job.journal_refused = true;
            fail_walk(job.walk, "Cannot write the journal", errno);
        }
    } catch (const file_failure &) {
        job.pages = 0;
        throw;
    }
    job.first_field_begun = true;
    job.all_fields_begun = all;
}

void rewrite_fields(file_job &job, const found_file &f)
{
    const std::vector<field_found> &changes = job.changes;
    const file_times &times = job.times;
    std::size_t written = 0;
    const bool synced = job.owner->written.started();
    try {
        // After a sync failed no field is written: it proves nothing of the writes before it.
        if (job.owner->written.failed())
            fail_walk(job.walk, "Not written after a failed sync", 0);
        if (!job.first_field_begun && job.owner->journal.synced())
            begin_rewrite(job);
        for (const field_found &field : changes) {
            const std::int32_t new_dpi = field.new_dpi;
            if (job.all_fields_begun) {
                // every line is out and every record handed in at once
                if (written == 0 && !job.owner->journal.wait_for_record(job.first_ticket)) {
                    job.journal_refused = true;
                    fail_walk(job.walk, "Cannot write the journal", errno);
                }
            } else if (written == 0 && job.first_field_begun) {
                // its line is out and its record handed in: the record must be in the journal
                if (!job.owner->journal.wait_for_record(job.first_ticket)) {
                    job.journal_refused = true;
                    fail_walk(job.walk, "Cannot write the journal", errno);
                }
            } else {
                write_change_line_of(job, field.old_dpi, new_dpi);
                ++job.pages;
                // the file's times before its first write, after its first line and in one
                // write with its first field's record
                record_in_journal(job, field.info_start + 6, field.old_dpi, new_dpi,
                                  written == 0 ? &times : nullptr);
            }
            // The INFO's header and data as they stand now, read at their place right before the
            // write, so that nothing the run waits on (a change line, a record) comes between; the
            // window read last holds them as they stand now when nothing did since, and the first
            // pass's reading does when the file was read without waiting.
            if (read_without_waiting(job)) {
                write_field_as_read(job, field.info_start + 6, new_dpi);
                job.fields_written = true;
                ++written;
                continue;
            }
            const std::int32_t header = field.info_start - 8;
            const bool in_window =
                job.walk.window_fresh && job.walk.window_size >= 16 &&
                header >= job.walk.window_at &&
                header + 16 <= job.walk.window_at + static_cast<std::int64_t>(job.walk.window_size);
            const unsigned char *info = in_window ? job.walk.window + (header - job.walk.window_at)
                                                  : read_anew_at(job.walk, header, 16);
            const bool still_there =
                std::memcmp(info, "INFO", 4) == 0 && info[14] + 256 * info[15] == field.old_dpi;
            if (!still_there)
                fail_walk(job.walk, "File changed during the run", 0);
            write_le16_at(job.walk, field.info_start + 6, new_dpi);
            job.fields_written = true;
            ++written;
        }
        // The times are given back before the file is closed: a refusal is a failure like any
        // other, and the fields go back.
        if (job.settings->keep_times && !give_times_back(job.walk.descriptor, times))
            fail_walk(job.walk, "Cannot give the file its times back", errno);
        // A file saved in place by another program since it was opened (a new one renamed over
        // it) keeps the run's writes in a file that no name holds any more: the row must not say
        // that the file at its path was rewritten.
        // A file read once and written with no wait between (no line, no record) was open for
        // no longer than this check would take.
        if (!read_without_waiting(job)) {
            file_facts now;
            if (describe_descriptor(job.walk.descriptor, &now) && now.links == 0)
                fail_walk(job.walk, "File replaced during the run", 0);
            // and the times the run leaves it with, which an undo looks for before it gives the
            // times before back: once the file is on the disk, when the run syncs
            if (synced) {
                job.times_after = now.times;
                job.times_after_kept = true;
            } else if (!job.owner->journal.write_times(job.walk.path, job.identity, false,
                                                       now.times)) {
                job.journal_refused = true;
                fail_walk(job.walk, "Cannot write the journal", errno);
            }
        }
    } catch (const file_failure &) {
        // a field whose write failed counts as not written, though its line is out
        job.pages = static_cast<std::int32_t>(written);
        give_old_values_back(job, changes, written);
        throw;
    }
    if (synced)
        sync_before_its_close(job, f);
    const int descriptor = job.walk.descriptor;
    job.walk.descriptor = -1;
    if (!close_descriptor(descriptor))
        give_back_after_failed_close(job, f, changes, times);
}

namespace
{

// A close that fails after the writes may mean that they did not all reach the file. It is
// opened again as it was found and, where it is still the file and no other run holds it, its
// fields go back as after any other failure; the row then counts the pages left rewritten.
void give_back_after_failed_close(file_job &job, const found_file &f,
                                  const std::vector<field_found> &changes, const file_times &times)
{
    const int error = errno;
    file_facts facts;
    job.walk.descriptor = open_found_file(f, true, &facts);
    if (job.walk.descriptor >= 0 && same_file(facts.identity, job.identity) &&
        lock_for_run(job.walk.descriptor)) {
        job.walk.window_size = 0;
        // the times the writes left, which waited for the sync, before the records of the
        // give-back, as without one
        if (job.times_after_kept)
            job.owner->journal.write_times(job.walk.path, job.identity, false, job.times_after);
        job.times_after_kept = false;
        give_old_values_back(job, changes, changes.size());
        if (job.settings->keep_times)
            give_times_back(job.walk.descriptor, times);
    }
    close_after_failure(job);
    fail_walk(job.walk, "Cannot write", error);
}

} // namespace

// tessrez-tree: the journal of a run, which records each field's old value before the field is
// written.
#ifndef TESSREZ_TREE_JOURNAL_H
#define TESSREZ_TREE_JOURNAL_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tree/records/batched_writer.h"
#include "tree/rules/settings.h"
#include "tree/system/system.h"

// The run's journal, or none. The run owns it; the jobs hand it their records.
class run_journal
{
  public:
    run_journal();

    // Opens path as the run's journal: made when it does not exist or is empty, added to when it
    // is an earlier journal. Anything else is refused, with the reason on standard error. With
    // syncing, each write of records is on the disk before the fields it holds are written. A
    // journal made for a run with a report names the report after the run's folder.
    bool open(const char *journal_path, bool syncing = false, const char *report_path = nullptr);

    // Records, in one write, that the field at offset of path goes from one value to another,
    // after the record of the file's times before its first write when times_before is given;
    // true when there is no journal. False with errno set when the record is refused.
    bool write_record(const char *file_path, const file_identity &file, std::int32_t offset,
                      std::int32_t from, std::int32_t to, const file_times *times_before = nullptr);

    // The same record handed in without waiting for its write, so that a job may walk other
    // files meanwhile: *ticket is what wait_for_record waits for before the field is written (0
    // when there is nothing to wait for). False with errno set when the record is refused.
    bool hand_in_record(const char *file_path, const file_identity &file, std::int32_t offset,
                        std::int32_t from, std::int32_t to, const file_times *times_before,
                        std::uint64_t *ticket);

    // The records of several fields of one file, in one write, handed in as hand_in_record does.
    struct field_change {
        std::int32_t offset, from, to;
    };
    bool hand_in_records(const char *file_path, const file_identity &file,
                         const std::vector<field_change> &fields, const file_times *times_before,
                         std::uint64_t *ticket);

    // Whether each write of records is synced: the fields of a file then wait for one write of
    // all their records rather than a write and a sync each.
    bool synced() const { return synced_writes; }

    // Whether a write of records may be waited on for longer than a write to a file's pages
    // takes: a synced journal's waits for the disk, and a terminal's for its reader. What a job
    // read of its file before such a wait is read again after it.
    bool may_wait() const { return file != nullptr && (synced_writes || !at_offsets); }

    // Waits until the record of ticket is in the journal: false with errno set when it was
    // refused.
    bool wait_for_record(std::uint64_t ticket);

    // Records, in one write, a file's times before its first write (before true) or after its
    // last: an undo gives the times before back to a file that still has the times after. True
    // when there is no journal, or one of an earlier version; false with errno set when the
    // record is refused.
    bool write_times(const char *file_path, const file_identity &file, bool before,
                     const file_times &times);

    // The records of the times many files were left with, as write_times records each with
    // before false, handed in to go with the next write of records.
    struct times_after {
        const char *file_path;
        file_identity file;
        file_times times;
    };
    bool write_times_after(const std::vector<times_after> &files);

    // Whether the file is the journal itself, which the run never takes as a document.
    bool is_the_journal(const file_identity &file) const;

    // Closes the journal; false, with the failure on standard error, when it failed at any time.
    bool close();

  private:
    std::string field_record(const char *file_path, const file_identity &file, std::int32_t offset,
                             std::int32_t from, std::int32_t to,
                             const file_times *times_before) const;
    std::string end_record(const std::string &text) const;
    bool hand_in(const std::string &record, std::uint64_t *mine);
    bool write_whole(const std::string &record, bool wait);
    bool refuse_records(int error, const char *message = "Cannot write the journal");

    std::FILE *file = nullptr;
    const char *path = nullptr;
    file_identity identity;     // of the journal open, set before the jobs start
    bool with_identity = true;  // the journal added to has the identity columns
    bool with_check = true;     // and the check after them
    bool synced_writes = false; // each write of records synced before a field waits on it
    // The descriptor that each write goes through. A journal that is a file takes each record at
    // an offset set aside for it, from the end of what it held; a terminal or /dev/null takes each
    // at its end.
    int descriptor = -1;
    bool at_offsets = false;
    std::atomic<std::int64_t> end{0};
    // The failure of the first refused write, under failure_lock; once set, no record is written
    // any more.
    std::mutex failure_lock;
    std::string failure;
    std::atomic<bool> refused{false};
    std::atomic<int> refusal_error{0};
    batched_writer writer;
};

// The journal's format, which the undo reads: the columns of its header and the header's line,
// those of journals of earlier versions (the identity columns without the check, and the first
// four alone), and the second field of a record of a file's times before its first write and
// after its last.
std::vector<std::string> journal_columns();
std::string journal_header_line();
std::vector<std::string> unchecked_journal_columns();
std::vector<std::string> earlier_journal_columns();
constexpr std::size_t journal_column_count = 7, unchecked_journal_column_count = 6,
                      earlier_journal_column_count = 4;
extern const char times_before_text[], times_after_text[];
// The second field of the record of the run's report, right after the record of its folder: its
// path, as the run was given it, and nothing else.
extern const char report_record_text[];

#endif

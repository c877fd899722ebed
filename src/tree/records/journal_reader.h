// tessrez-tree: a journal read back, as --undo takes it: its columns, the folder the run was
// started in, each whole record, the records a kill or a full disk cut short or a crash tore, or
// the reason it is refused. Reading it writes nothing; what is told of it is the undo's to tell.
#ifndef TESSREZ_TREE_JOURNAL_READER_H
#define TESSREZ_TREE_JOURNAL_READER_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tree/system/system.h"

// The columns of a journal's header: the current ones, with each file's identity and each
// record's check; the six of the version before, with no check; or the four of journals of
// earlier versions, which name no folder and no identity and record no times.
enum class journal_version { current, unchecked, earlier };

// One record of a journal: of a field, or of a file's times before its first write or after its
// last.
struct journal_record {
    enum record_kind { field, times_before, times_after };
    record_kind kind = field;
    std::string path;              // as the run printed it
    std::int32_t offset = 0;       // of the field's first byte in the file
    std::int32_t from = 0, to = 0; // the field's value before the write, and the one written
    file_identity identity;        // of the file the run changed; none in earlier versions
    file_times times{};            // of a record of times
};

// Why a journal is refused; none for a journal that is read.
enum class journal_refusal {
    none,
    cannot_open,      // the open failed; error tells why
    cannot_read,      // a read failed; error tells why
    not_a_file,       // a FIFO, a device or a directory, which may never end
    not_a_header,     // empty, or a first record that is not a journal's header
    malformed_record, // a record inside it that is not the run's own
    no_folder,        // columns with identities, and no record of the run's folder first
};

// A journal as it was read.
struct journal_contents {
    journal_refusal refusal = journal_refusal::none;
    int error = 0; // the system's error number of cannot_open and cannot_read
    journal_version version = journal_version::current;
    std::string folder; // the folder the run was started in; empty for an earlier version
    std::string report; // the run's report, as the run was given it; empty for none
    std::vector<journal_record> records; // in the order the run wrote them
    // The last record, which the end of the file cuts short: its field was never written, as each
    // record is written before its field.
    bool last_record_cut = false;
    // Records cut short, or never written, between whole ones: the bytes they never got read as
    // NUL.
    long records_cut_between = 0;
    // Records of the current version whose check does not match their bytes, as a crash leaves
    // a record whose write it tore: a part of it on the disk and not the rest.
    long records_torn = 0;
    // A journal of the current version that a crash tore before anything was written under it:
    // a part of its header, NUL bytes, or its header and no whole record after it. It reads as
    // empty.
    bool torn_before_any_record = false;
};

// Reads the journal at path, to its end or to the first thing that refuses it.
journal_contents read_journal(const char *path);

// Reads the journal as read_journal does, but hands each whole record after the folder's to take,
// with the offset in the file that it begins at, instead of keeping it: contents.records stays
// empty.
journal_contents
scan_journal(const char *path,
             const std::function<void(const journal_record &, std::int64_t)> &take);

// Reads back the record at offset of a journal of version that scan_journal took: false when
// it no longer reads as a whole record.
bool read_journal_record_at(std::FILE *in, journal_version version, std::int64_t offset,
                            journal_record *r);

// What one read of a record after the header found.
enum class journal_line {
    whole,          // a whole record; its check, checked, is taken off its fields
    end,            // the end of the file
    hole,           // a record cut short between holes, and the NUL bytes after it
    torn,           // a record of the current version whose check fails, read past
    cut_at_the_end, // a record that the end of the file cuts short
    malformed,      // a record no run writes, or a failed read (errno set)
};

// Reads one record of a journal of version after its header into fields.
journal_line read_journal_line(std::FILE *in, journal_version version,
                               std::vector<std::string> &fields);

// The version of a journal whose header has these fields; false for no journal's header.
bool version_of_header(const std::vector<std::string> &fields, journal_version *version);

// Whether the bytes of a file that does not begin with a whole header are all that a crash left
// of a journal's first write, its header and the folder's record: NUL bytes alone; a first part
// of the header and NUL bytes; or NUL bytes and a last part of that write. The stream is read from
// its start, and left anywhere.
bool torn_first_write(std::FILE *in);

#endif

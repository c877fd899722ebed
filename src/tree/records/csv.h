// tessrez-tree: the CSV text (RFC 4180, records ending in CR LF) that the report and the journal
// share.
#ifndef TESSREZ_TREE_CSV_H
#define TESSREZ_TREE_CSV_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// A CSV field: quoted, with its quotes doubled, when it holds a comma, a quote or a line end. Any
// other byte stands as it is.
std::string csv_field(const std::string &text);

// Reads one CSV record into fields: 1, or 0 at the end, or -1 for a record cut short or
// malformed, or a failure to read (errno set).
int read_csv_record(std::FILE *in, std::vector<std::string> &fields);

// As read_csv_record, for a record of text that begins at offset at, which is moved past it: a
// record may end in CR LF, in LF alone, or at the end of the text, as the tables that other
// programs write (a spreadsheet's, exiftool's) end theirs.
int read_csv_record_in(const std::string &text, std::size_t &at, std::vector<std::string> &fields);

// As read_csv_record, for a file whose records are written at offsets set aside for each, so that
// a record whose write was cut short, or never made, is followed by bytes never written, which
// read as NUL: such a record and the NUL bytes after it give 2, and the next record begins after
// them. No record holds a NUL byte, as no path does. raw, when not null, gets the record's bytes
// as they were read, up to the NUL or the byte that ended the read.
int read_csv_record_between_holes(std::FILE *in, std::vector<std::string> &fields,
                                  std::string *raw = nullptr);

// Whether a record that read_csv_record refused was the last one, cut short by the end of the
// file (a full disk, or a kill in the middle of its write), not a malformed one inside it.
bool cut_at_the_end(std::FILE *in);

#endif

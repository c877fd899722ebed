// Positioned access to the target stream at absolute offsets from the start of the file, so reads
// and writes may follow one another in any order on one update-mode stream. Any failure ends the
// run through report_failure.
#ifndef TESSREZ_FILE_ACCESS_H
#define TESSREZ_FILE_ACCESS_H

#include <cstdint>
#include <cstdio>

// The byte at offset, 0 to 255.
int read_byte_at(std::FILE *stream, std::int32_t offset);

// The four bytes at offset combined big-endian; a first byte of 0x80 or more gives a negative
// value.
std::int32_t read_be32_at(std::FILE *stream, std::int32_t offset);

// Writes the low 16 bits of value at offset, least significant byte first, in one write that is
// flushed at once: the two bytes reach the file together or not at all. A field that the file no
// longer holds whole, cut by another program since it was read, is not written. A field that the file no
// longer holds whole, cut by another program since it was read, is not written.
void write_le16_at(std::FILE *stream, std::int32_t offset, std::int32_t value);

#endif

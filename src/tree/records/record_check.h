// tessrez-tree: the check that ends each record of the journal, so that a record a crash tore (a
// part of it on the disk and not the rest) is told from a whole one.
#ifndef TESSREZ_TREE_RECORD_CHECK_H
#define TESSREZ_TREE_RECORD_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

// The CRC-32 (of zlib and PNG: polynomial 0xEDB88320, reflected) of size bytes at data.
std::uint32_t crc32_of(const char *data, std::size_t size);

// The check of a record's text before the comma that precedes the check: its CRC-32 as 8
// lowercase hexadecimal digits.
std::string record_check(const std::string &text);

// text with its check after a comma, and the line end: a whole record of the journal.
std::string checked_record(const std::string &text);

#endif

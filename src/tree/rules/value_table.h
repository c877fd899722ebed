// tessrez-tree: the table of --values, each file's value or each page's, as a lab exports it from
// its master images (exiftool -csv -r -XResolution gives the columns SourceFile and XResolution).
//
// The table is read whole, once, before any document is opened, and held as its own bytes: the
// files' keys are written over the text they were read from, and each row is a small entry that
// points into it, sorted by a hash of its key and then the key, so that a file's rows are found by
// a binary search that seldom compares two keys. The lookups
// of many jobs at once only read it; the mark of each row met by a file is a relaxed atomic.
#ifndef TESSREZ_TREE_VALUE_TABLE_H
#define TESSREZ_TREE_VALUE_TABLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class value_table
{
  public:
    // A row: its file's key (an offset into the text, its hash, and its length), its page (0 for
    // a row of the whole file), its value rounded to a whole number, and the line of the table it
    // begins on.
    struct row {
        std::uint64_t key_at;
        std::uint64_t key_hash;
        std::uint32_t key_size;
        std::int32_t page;
        std::int32_t value;
        std::uint32_t line;
    };
    // The rows of one file: its file row first, if it has one, then its page rows by page.
    struct file_rows {
        const row *first = nullptr;
        std::size_t count = 0;
    };

    // Reads the table at path ("-" for standard input); by_stem: a file is met by its folders and
    // its name without its extension. On a refusal, false with the line that says why (the table,
    // the line and what is wrong with it) in *why. A table without a quote is read by as many
    // threads (at most 16), each its own part of the rows; the rows and any refusal are the same.
    bool read(const char *path, bool by_stem, std::string *why, unsigned threads = 1);

    // The rows of the file the run prints as path, marked as met.
    file_rows rows_of(const std::string &path);

    // Marks the rows of a file that this run does not take (of another shard, or done by the run
    // that a resume goes on with), which are no rows left without a file.
    void note_file_elsewhere(const std::string &path) { rows_of(path); }

    // The hash of the table's bytes (table_hash), and their number: what a resume compares.
    std::uint64_t hash() const { return bytes_hash; }
    std::uint64_t size() const { return bytes; }
    bool by_stem() const { return stem; }

    // The line that names the rows no file met: the first ten in the table's order, and how many
    // more; empty when every row met one.
    std::string unmet_rows_line() const;

  private:
    std::string_view key_of(std::string_view path) const;
    bool read_rows(std::string *why);
    bool read_rows_in_parts(unsigned threads, std::string *why);
    bool no_second_value(std::string *why);

    std::string name;   // as the command line gives it
    std::string folder; // the folder the run started in, which relative paths are below
    bool stem = false;
    std::string text; // the table's bytes, then the keys written over them
    std::vector<row> rows;
    std::unique_ptr<std::atomic<bool>[]> met;
    std::uint64_t bytes_hash = 0, bytes = 0;
};

// A hash of bytes, the same on every machine: FNV-1a taken a little-endian word of eight bytes at
// a time (the last few bytes one by one), then mixed, so that a table of many megabytes is hashed
// at the speed it is read.
std::uint64_t table_hash(const char *bytes, std::size_t size);

// A value of the table as read: "300", "300.0" or the rational "300/1", rounded half up to a
// whole number (300.5 and 601/2 are 301, 300.49 is 300). False for any other text.
bool read_table_value(const std::string &text, std::int32_t *value);

#endif

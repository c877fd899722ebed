#include "tree_journal.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "chunk_walk.h"
#include "file_access.h"
#include "file_run.h"
#include "front.h"
#include "platform.h"
#include "tree_command_line.h"
#include "tree_report.h"
#include "tree_run.h"

namespace
{

// A CSV file with this header, a record a line: the path as printed, the field's offset in the
// file, the value before the write and the value written.
const char journal_header[] = "path,offset,old,new\r\n";

std::mutex journal_lock;
std::FILE *journal = nullptr;
const char *journal_path = nullptr;
std::string journal_failure;

struct journal_record {
    std::string path;
    std::int32_t offset, from, to;
};

// A number of the journal: decimal digits alone, as the run writes them.
bool read_number(const std::string &text, std::int32_t *value)
{
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, *value);
    return !text.empty() && text[0] != '-' && error == std::errc() && stop == end;
}

} // namespace

bool open_journal(const char *path)
{
    journal_path = path;
    // An earlier journal is added to, so that a resumed run can be undone with its first part;
    // anything else that is not empty is left alone.
    std::FILE *earlier = open_file(path, "rb");
    bool empty = true;
    if (earlier != nullptr) {
        std::vector<std::string> fields;
        errno = 0;
        const int first = read_csv_record(earlier, fields);
        const int error = errno;
        std::fclose(earlier);
        empty = first == 0;
        if (first < 0 && error != 0) {
            write_error_text(
                failure_report(program, "Cannot read the journal", path, error_text(error)));
            return false;
        }
        if (!empty && fields != std::vector<std::string>{"path", "offset", "old", "new"}) {
            write_error_text(failure_report(program, "Not a journal, left as it is", path, nullptr));
            return false;
        }
    }
    errno = 0;
    journal = open_report_file(path);
    if (journal == nullptr) {
        const int error = errno;
        write_error_text(failure_report(program, "Cannot open the journal", path, error_text(error)));
        return false;
    }
    std::setvbuf(journal, nullptr, _IONBF, 0);
    errno = 0;
    if (std::fseek(journal, 0, SEEK_END) != 0 ||
        (empty && (std::fputs(journal_header, journal) < 0 || std::fflush(journal) != 0))) {
        const int error = errno;
        std::fclose(journal);
        journal = nullptr;
        write_error_text(failure_report(program, "Cannot write the journal", path, error_text(error)));
        return false;
    }
    return true;
}

bool write_journal_record(const char *path, std::int32_t offset, std::int32_t from, std::int32_t to)
{
    if (journal == nullptr)
        return true;
    std::string record = csv_field(path);
    record += "," + std::to_string(offset) + "," + std::to_string(from) + "," +
              std::to_string(to) + "\r\n";
    const std::lock_guard<std::mutex> hold(journal_lock);
    if (!journal_failure.empty()) {
        errno = 0;
        return false;
    }
    errno = 0;
    if (std::fwrite(record.data(), 1, record.size(), journal) != record.size() ||
        std::fflush(journal) != 0) {
        const int error = errno;
        journal_failure =
            failure_report(program, "Cannot write the journal", journal_path, error_text(error));
        errno = error;
        return false;
    }
    return true;
}

bool close_journal()
{
    if (journal == nullptr)
        return true;
    errno = 0;
    if (std::fclose(journal) != 0 && journal_failure.empty())
        journal_failure =
            failure_report(program, "Cannot write the journal", journal_path, error_text(errno));
    journal = nullptr;
    write_error_text(journal_failure);
    return journal_failure.empty();
}

int undo_journal(const char *path)
{
    errno = 0;
    std::FILE *in = open_file(path, "rb");
    if (in == nullptr) {
        const int error = errno;
        write_error_text(failure_report(program, "Cannot open the journal", path, error_text(error)));
        return 10;
    }
    std::vector<journal_record> records;
    std::vector<std::string> fields;
    bool header = true, well_formed = true;
    int got = 0;
    errno = 0;
    while ((got = read_csv_record(in, fields)) > 0) {
        if (header) {
            well_formed = fields == std::vector<std::string>{"path", "offset", "old", "new"};
            header = false;
            if (!well_formed)
                break;
            continue;
        }
        journal_record r{};
        if (fields.size() != 4 || !read_number(fields[1], &r.offset) ||
            !read_number(fields[2], &r.from) || !read_number(fields[3], &r.to) || r.offset < 14) {
            well_formed = false;
            break;
        }
        r.path = fields[0];
        records.push_back(r);
    }
    const int error = errno;
    std::fclose(in);
    if (got < 0 || header || !well_formed) {
        write_error_text(failure_report(program, got < 0 && error != 0 ? "Cannot read the journal"
                                                                        : "Not a journal",
                                        path, got < 0 ? error_text(error) : nullptr));
        return 10;
    }

    long given_back = 0, already_old = 0, changed = 0, failed = 0;
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
        target_path = r->path.c_str();
        std::FILE *stream = nullptr;
        try {
            errno = 0;
            stream = open_file(target_path, "rb+");
            if (stream == nullptr)
                report_failure("Cannot open djvu file.");
            target_stream = stream;
            const bool info = read_be32_at(stream, r->offset - 14) == id_info;
            const int value = read_byte_at(stream, r->offset) + 256 * read_byte_at(stream, r->offset + 1);
            if (info && value == r->to) {
                if (!options.quiet) {
                    const std::string line = r->path + ": converting DPI " + std::to_string(r->to) +
                                             " to " + std::to_string(r->from) + "\n";
                    errno = 0;
                    if (!write_output(line.c_str(), line.size()))
                        report_failure("Cannot write the change line");
                }
                write_le16_at(stream, r->offset, r->from);
                ++given_back;
            } else if (info && value == r->from) {
                ++already_old;
            } else {
                write_error_text(std::string(program) + ": Changed since the run, left as it is: " +
                                 r->path + " at " + std::to_string(r->offset) + "\n");
                ++changed;
            }
            target_stream = nullptr;
            errno = 0;
            if (std::fclose(stream) != 0)
                report_failure("Cannot write");
        } catch (const file_failure &f) {
            if (target_stream != nullptr)
                std::fclose(target_stream);
            target_stream = nullptr;
            write_error_text(f.report);
            ++failed;
            if (f.reason == "Cannot write the change line")
                break;
        }
    }
    write_error_text(std::string(program) + ": " + std::to_string(given_back) +
                     " fields given back, " + std::to_string(already_old) + " already old, " +
                     std::to_string(changed) + " changed since, " + std::to_string(failed) +
                     " failed\n");
    return changed + failed > 0 ? 10 : 0;
}

#include "tree/records/report.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include "file_run.h"
#include "tree/records/csv.h"
#include "tree/rules/paper.h"
#include "tree/rules/settings.h"
#include "tree/system/spin_lock.h"
#include "tree/text/failure.h"
#include "tree/text/messages.h"

namespace
{

// Under report_lock: the rows handed on and not yet written, and whether a job is writing them.
spin_lock report_lock;
std::string rows_waiting;
bool rows_being_written = false;
std::FILE *report_file = nullptr;
const char *report_path = nullptr;
file_identity report_identity;
std::string report_file_failure;
std::atomic<bool> refused{false};

// The header of each kind of report; an earlier report of either kind, or of the four columns of
// earlier versions, may be replaced.
const char file_header[] = "path,result,pages,report,kept,old,new,reason,from\r\n";
const char page_header[] =
    "path,result,page,width,height,dpi,width_inches,height_inches,reason,report,new,paper\r\n";
const char *const earlier_headers[] = {
    file_header, page_header,
    "path,result,page,width,height,dpi,width_inches,height_inches,reason,report\r\n",
    "path,result,pages,report\r\n"};
const char *header = file_header;

// Whether the regular file open on stream, named path, may be replaced by a report: it is empty,
// or its first line is a report's header. Its text is read by a second open of the same file.
bool holds_a_report_or_nothing(const char *path, const file_identity &identity, int *error)
{
    *error = 0;
    file_facts facts;
    std::FILE *in = open_stream(path, open_purpose::read, &facts);
    if (in == nullptr) {
        *error = errno;
        return false;
    }
    char start[sizeof page_header - 1] = {};
    const std::size_t n = std::fread(start, 1, sizeof start, in);
    const bool same = same_file(facts.identity, identity);
    close_stream(in);
    const auto begins_with = [&](const char *h) {
        return n >= std::strlen(h) && std::memcmp(start, h, std::strlen(h)) == 0;
    };
    return same && (n == 0 || std::any_of(std::begin(earlier_headers), std::end(earlier_headers),
                                          begins_with));
}

// The folder row's record of --fit: "--fit SIZE", empty for a run without it.
std::string fit_text(const tree_options &settings)
{
    return fits_paper(settings) ? "--fit " + settings.fit.text : "";
}

bool same_fit(const std::string &recorded, const tree_options &settings)
{
    if (recorded.empty() || !fits_paper(settings))
        return recorded.empty() && !fits_paper(settings);
    paper_size size;
    const std::string prefix = "--fit ";
    // a size and the same size turned fit every page alike
    const auto sides = [](const paper_size &p) -> std::pair<std::int64_t, std::int64_t> {
        if (p.height == 0)
            return {p.width, 0};
        return {std::min(p.width, p.height), std::max(p.width, p.height)};
    };
    return recorded.compare(0, prefix.size(), prefix) == 0 &&
           read_paper_size(recorded.substr(prefix.size()), &size) &&
           sides(size) == sides(settings.fit);
}

// A refusal of the report before the run: nothing was written, and a file made by the open goes.
bool refuse_report(std::FILE *stream, bool made, const std::string &text)
{
    close_stream(stream);
    if (made)
        remove_file(report_path);
    write_error_text(text);
    return false;
}

} // namespace

bool open_report(const tree_options &settings)
{
    const char *path = settings.report_path;
    report_path = path;
    header = settings.kind == run_kind::list ? page_header : file_header;
    file_identity before;
    bool is_directory = false;
    const bool existed = identify_path(path, &before, &is_directory);
    file_facts facts;
    report_file = open_stream(path, open_purpose::add, &facts);
    if (report_file == nullptr) {
        const int error = errno;
        write_error_text(failure_line("Cannot open the report", path, error));
        return false;
    }
    // A report goes to a file, a pipe, a terminal or /dev/null; never over a disk or a device.
    if (kind_of_stream(report_file) == stream_kind::other)
        return refuse_report(report_file, false,
                             failure_line("A device, not a file: left as it is", path, 0));
    report_identity = facts.identity;
    const bool regular = facts.regular;
    // Only an earlier report, or an empty file, is replaced: a document named by mistake stays.
    // The file opened is the one looked at, whatever took the name since it was looked up.
    int error = 0;
    if (regular && !holds_a_report_or_nothing(path, report_identity, &error))
        return refuse_report(
            report_file, false,
            failure_line(error != 0 ? "Cannot read the report" : "Not a report, left as it is",
                         path, error));
    for (const std::string &operand : settings.operands) {
        file_identity identity;
        if (identify_path(operand.c_str(), &identity, &is_directory) &&
            same_file(identity, report_identity))
            return refuse_report(report_file, !existed,
                                 failure_line("The report is a file to be taken", path, 0));
    }
    if (regular && !settings.force && file_size_now(report_file) > 0)
        return refuse_report(report_file, false,
                             failure_line("The report holds an earlier run; --resume goes on "
                                          "with it, --force replaces it",
                                          path, 0));
    // Unbuffered, so that each row, however long, goes to the file in one write. A run's report
    // begins with the folder the run was started in, which its relative paths are below.
    std::setvbuf(report_file, nullptr, _IONBF, 0);
    const std::string start =
        header + (header == file_header ? csv_field(run_folder()) + ",folder,,,,," +
                                              csv_field(fit_text(settings)) + ",,\r\n"
                                        : "");
    if (!empty_report_file(report_file) || std::fputs(start.c_str(), report_file) < 0 ||
        std::fflush(report_file) != 0) {
        const int e = errno;
        close_stream(report_file);
        report_file = nullptr;
        write_error_text(failure_line("Cannot write the report", path, e));
        return false;
    }
    return true;
}

namespace
{

// The paths that the report being resumed records as done, by their hashes: 8 bytes a file
// however long its path, sorted.
std::vector<std::uint64_t> done_paths;

// What a row must hold to count as done: this run's resolution and --from.
std::string resumed_dpi, resumed_from;
bool resumed_fit = false; // each page's value fits a paper: the report's folder row names it

bool row_is_done(const std::vector<std::string> &fields)
{
    // A rehearsal's would-rewrite is no file done: the run takes it again.
    const std::string &result = fields[1];
    return (result == "rewritten" || result == "unchanged" || result == "no-pages") &&
           (resumed_fit || fields[6] == resumed_dpi) && fields[8] == resumed_from;
}

// Whether the folder that a report's folder row names is the one this run is started in.
bool is_this_runs_folder(const std::string &folder)
{
    const std::string here = run_folder();
    if (folder == here)
        return true;
    file_identity recorded, this_one;
    bool is_directory = false;
    return identify_path(folder.c_str(), &recorded, &is_directory) && is_directory &&
           identify_path(here.c_str(), &this_one, &is_directory) && same_file(recorded, this_one);
}

// The files that the rows done name, by their identities, sorted: read again from the report
// the first time a file of many names is met, for a tree of hard links is rare.
std::once_flag done_identities_read;
std::vector<std::pair<std::uint64_t, std::uint64_t>> done_identities;

void read_done_identities()
{
    std::FILE *in = open_stream(report_path, open_purpose::read);
    if (in == nullptr)
        return;
    std::vector<std::string> fields;
    for (int got = read_csv_record(in, fields); got > 0; got = read_csv_record(in, fields)) {
        file_identity identity;
        bool is_directory = false;
        if (fields.size() == 9 && row_is_done(fields) &&
            identify_path(fields[0].c_str(), &identity, &is_directory) && !is_directory)
            done_identities.emplace_back(identity.device, identity.inode);
    }
    close_stream(in);
    std::sort(done_identities.begin(), done_identities.end());
}

} // namespace

bool open_resumed_report(const tree_options &settings)
{
    const char *path = settings.resume_path;
    report_path = path;
    header = file_header;
    std::FILE *in = open_stream(path, open_purpose::read);
    if (in == nullptr) {
        const int error = errno;
        write_error_text(failure_line("Cannot open the report", path, error));
        return false;
    }
    // Only a file is read to its end: a FIFO or a device may never end.
    if (kind_of_stream(in) != stream_kind::regular) {
        close_stream(in);
        write_error_text(failure_line("Not a report to resume", path, 0));
        return false;
    }
    std::vector<std::string> fields;
    resumed_dpi = std::to_string(settings.new_dpi);
    resumed_from = from_values_text(settings);
    resumed_fit = fits_paper(settings);
    std::string report_fit; // as the first folder row names it
    bool folder_met = false;
    std::string other_folder;
    int got = read_csv_record(in, fields);
    const std::vector<std::string> columns = {"path", "result", "pages",  "report", "kept",
                                              "old",  "new",    "reason", "from"};
    bool readable = got > 0 && fields == columns;
    // where the last whole row ends: a row that the end of the file cuts short is cut off
    std::int64_t whole = stream_position(in);
    while (readable && (got = read_csv_record(in, fields)) > 0) {
        whole = stream_position(in);
        if (fields.size() != columns.size()) {
            readable = false;
            break;
        }
        if (fields[1] == "folder" && !is_this_runs_folder(fields[0]))
            other_folder = fields[0];
        if (fields[1] == "folder" && !folder_met) {
            report_fit = fields[6];
            folder_met = true;
        }
        if (row_is_done(fields))
            done_paths.push_back(path_hash(fields[0]));
    }
    const int error = got < 0 && std::ferror(in) != 0 ? errno : 0;
    const bool cut = readable && got < 0 && cut_at_the_end(in) && whole >= 0;
    close_stream(in);
    if (!readable || (got < 0 && !cut)) {
        write_error_text(
            failure_line("Not a report to resume", path, got < 0 && error != 0 ? error : 0));
        return false;
    }
    // Its relative paths name files below the folder it was made in, and another tree's files
    // may have the same names here.
    if (!other_folder.empty()) {
        const std::string message = "The report was made in another folder, " + other_folder +
                                    "; --resume goes on from there";
        write_error_text(failure_line(message.c_str(), path, 0));
        return false;
    }
    // Rows of a run that gave each page the value that fits a paper count as done only for a
    // run that fits the same paper, and the rows it adds must be of that paper too.
    if (!same_fit(report_fit, settings)) {
        const std::string message =
            report_fit.empty() ? "The report was made without --fit; --resume goes on without it"
                               : "The report was made with " + report_fit +
                                     "; --resume goes on with the same --fit";
        write_error_text(failure_line(message.c_str(), path, 0));
        return false;
    }
    std::sort(done_paths.begin(), done_paths.end());
    file_facts facts;
    report_file = open_stream(path, open_purpose::add, &facts);
    if (report_file == nullptr || (cut && !cut_file_at(report_file, whole)) ||
        std::fseek(report_file, 0, SEEK_END) != 0) {
        const int e = errno;
        if (report_file != nullptr)
            close_stream(report_file);
        report_file = nullptr;
        write_error_text(failure_line("Cannot open the report", path, e));
        return false;
    }
    report_identity = facts.identity;
    std::setvbuf(report_file, nullptr, _IONBF, 0);
    if (cut)
        write_error_text(std::string(program) + ": " + path +
                         ": the last row was cut short; it is cut off, and its file taken again\n");
    return true;
}

bool done_by_earlier_run(const std::string &path)
{
    return !done_paths.empty() &&
           std::binary_search(done_paths.begin(), done_paths.end(), path_hash(path));
}

bool done_by_earlier_run(const file_identity &identity)
{
    if (done_paths.empty())
        return false;
    std::call_once(done_identities_read, read_done_identities);
    return std::binary_search(done_identities.begin(), done_identities.end(),
                              std::make_pair(identity.device, identity.inode));
}

bool is_the_report(const file_identity &identity)
{
    return report_file != nullptr && same_file(identity, report_identity);
}

std::string report_row(const file_row &row, const std::string &from)
{
    std::string report = row.failure;
    while (!report.empty() && report.back() == '\n')
        report.pop_back();
    return csv_field(row.path) + "," + row.result + "," + std::to_string(row.pages) + "," +
           csv_field(report) + "," + std::to_string(row.kept) + "," + row.old_values + "," +
           row.new_values + "," + csv_field(row.reason) + "," +
           (!row.new_values.empty() ? from : "") + "\r\n";
}

std::string page_row(const std::string &path, const page_seen &page)
{
    return csv_field(path) + ",page," + std::to_string(page.number) + "," +
           std::to_string(page.width) + "," + std::to_string(page.height) + "," +
           std::to_string(page.dpi) + "," + inches(page.width, page.dpi) + "," +
           inches(page.height, page.dpi) + ",,," +
           (page.new_dpi > 0 ? std::to_string(page.new_dpi) : "") + "," +
           paper_measured(page.width, page.height, page.dpi) + "\r\n";
}

std::string file_row_of_list(const file_row &row)
{
    std::string report = row.failure;
    while (!report.empty() && report.back() == '\n')
        report.pop_back();
    return csv_field(row.path) + "," + row.result + ",,,,,,," + csv_field(row.reason) + "," +
           csv_field(report) + ",,\r\n";
}

std::string inches(std::int32_t pixels, std::int32_t dpi)
{
    if (dpi <= 0)
        return "";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(pixels) / dpi);
    return text;
}

void write_report_rows(const std::string &rows)
{
    if (report_file == nullptr || rows.empty())
        return;
    // The job that finds no other writing writes every row waiting, its own and those that come
    // while it writes, each batch in one write of whole rows; the others go on with their files.
    std::unique_lock<spin_lock> hold(report_lock);
    if (refused)
        return;
    rows_waiting += rows;
    if (rows_being_written)
        return;
    rows_being_written = true;
    while (!rows_waiting.empty() && !refused) {
        std::string batch;
        batch.swap(rows_waiting);
        hold.unlock();
        const bool written =
            std::fwrite(batch.data(), 1, batch.size(), report_file) == batch.size() &&
            std::fflush(report_file) == 0;
        const int error = errno;
        hold.lock();
        if (!written) {
            report_file_failure = failure_line("Cannot write the report", report_path, error);
            refused = true;
            rows_waiting.clear();
        }
    }
    rows_being_written = false;
}

bool report_refused()
{
    return refused;
}

bool report_kept()
{
    return report_file != nullptr;
}

bool close_report()
{
    if (report_file == nullptr)
        return true;
    if (!close_stream(report_file) && report_file_failure.empty())
        report_file_failure = failure_line("Cannot write the report", report_path, errno);
    report_file = nullptr;
    write_error_text(report_file_failure);
    return report_file_failure.empty();
}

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

// The header of each kind of report; an earlier report of either kind, or of the four columns of
// earlier versions, may be replaced.
const char file_header[] = "path,result,pages,report,kept,old,new,reason,from\r\n";
const char page_header[] =
    "path,result,page,width,height,dpi,width_inches,height_inches,reason,report,new,paper\r\n";
// The first two are file_header and page_header again, held in the table itself so that it needs
// no relocation and stays read-only.
const char earlier_headers[][sizeof page_header] = {
    "path,result,pages,report,kept,old,new,reason,from\r\n",
    "path,result,page,width,height,dpi,width_inches,height_inches,reason,report,new,paper\r\n",
    "path,result,page,width,height,dpi,width_inches,height_inches,reason,report\r\n",
    "path,result,pages,report\r\n"};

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

} // namespace

run_report::run_report()
    : header(file_header), writer([this](const std::string &batch) {
          return std::fwrite(batch.data(), 1, batch.size(), file) == batch.size() &&
                 std::fflush(file) == 0;
      })
{
}

// A refusal of the report before the run: nothing was written, and a file made by the open goes.
bool run_report::refuse(std::FILE *stream, bool made, const std::string &text)
{
    close_stream(stream);
    file = nullptr;
    if (made)
        remove_file(path);
    write_error_text(text);
    return false;
}

bool run_report::open(const tree_options &settings)
{
    path = settings.report_path;
    header = settings.kind == run_kind::list ? page_header : file_header;
    file_identity before;
    bool is_directory = false;
    const bool existed = identify_path(path, &before, &is_directory);
    file_facts facts;
    file = open_stream(path, open_purpose::add, &facts);
    if (file == nullptr) {
        const int error = errno;
        write_error_text(failure_line("Cannot open the report", path, error));
        return false;
    }
    // A report goes to a file, a pipe, a terminal or /dev/null; never over a disk or a device.
    if (kind_of_stream(file) == stream_kind::other)
        return refuse(file, false, failure_line("A device, not a file: left as it is", path, 0));
    identity = facts.identity;
    const bool regular = facts.regular;
    // Only an earlier report, or an empty file, is replaced: a document named by mistake stays.
    // The file opened is the one looked at, whatever took the name since it was looked up.
    int error = 0;
    if (regular && !holds_a_report_or_nothing(path, identity, &error))
        return refuse(
            file, false,
            failure_line(error != 0 ? "Cannot read the report" : "Not a report, left as it is",
                         path, error));
    for (const std::string &operand : settings.operands) {
        file_identity operand_identity;
        if (identify_path(operand.c_str(), &operand_identity, &is_directory) &&
            same_file(operand_identity, identity))
            return refuse(file, !existed,
                          failure_line("The report is a file to be taken", path, 0));
    }
    if (regular && !settings.force && file_size_now(file) > 0)
        return refuse(file, false,
                      failure_line("The report holds an earlier run; --resume goes on "
                                   "with it, --force replaces it",
                                   path, 0));
    // Unbuffered, so that each row, however long, goes to the file in one write. A run's report
    // begins with the folder the run was started in, which its relative paths are below.
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::string start =
        header + (header == file_header ? csv_field(run_folder()) + ",folder,,,,," +
                                              csv_field(fit_text(settings)) + ",,\r\n"
                                        : "");
    if (!empty_report_file(file) || std::fputs(start.c_str(), file) < 0 || std::fflush(file) != 0) {
        const int e = errno;
        close_stream(file);
        file = nullptr;
        write_error_text(failure_line("Cannot write the report", path, e));
        return false;
    }
    // -n syncs nothing; the header, and the entry of a report made now, go on the disk before any
    // file is written, so that a crash leaves a report that --resume reads
    synced = regular && settings.sync && !settings.rehearsal;
    if (synced &&
        (!sync_data(descriptor_of_stream(file)) || (!existed && !sync_directory_of(path)))) {
        const int e = errno;
        close_stream(file);
        file = nullptr;
        write_error_text(failure_line("Cannot sync the report", path, e));
        return false;
    }
    return true;
}

bool run_report::row_is_done(const std::vector<std::string> &fields) const
{
    // A rehearsal's would-rewrite is no file done: the run takes it again.
    const std::string &result = fields[1];
    return (result == "rewritten" || result == "unchanged" || result == "no-pages") &&
           (resumed_fit || fields[6] == resumed_dpi) && fields[8] == resumed_from;
}

namespace
{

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

} // namespace

void run_report::read_done_identities()
{
    std::FILE *in = open_stream(path, open_purpose::read);
    if (in == nullptr)
        return;
    std::vector<std::string> fields;
    for (int got = read_csv_record(in, fields); got > 0; got = read_csv_record(in, fields)) {
        file_identity done;
        bool is_directory = false;
        if (fields.size() == 9 && row_is_done(fields) &&
            identify_path(fields[0].c_str(), &done, &is_directory) && !is_directory)
            done_identities.emplace_back(done.device, done.inode);
    }
    close_stream(in);
    std::sort(done_identities.begin(), done_identities.end());
}

bool run_report::open_resumed(const tree_options &settings)
{
    path = settings.resume_path;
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
    file = open_stream(path, open_purpose::add, &facts);
    if (file == nullptr || (cut && !cut_file_at(file, whole)) ||
        std::fseek(file, 0, SEEK_END) != 0) {
        const int e = errno;
        if (file != nullptr)
            close_stream(file);
        file = nullptr;
        write_error_text(failure_line("Cannot open the report", path, e));
        return false;
    }
    identity = facts.identity;
    synced = settings.sync && !settings.rehearsal;
    std::setvbuf(file, nullptr, _IONBF, 0);
    if (cut)
        write_error_text(std::string(program) + ": " + path +
                         ": the last row was cut short; it is cut off, and its file taken again\n");
    return true;
}

bool run_report::done_by_earlier_run(const std::string &file_path) const
{
    return !done_paths.empty() &&
           std::binary_search(done_paths.begin(), done_paths.end(), path_hash(file_path));
}

bool run_report::done_by_earlier_run(const file_identity &other)
{
    if (done_paths.empty())
        return false;
    std::call_once(done_identities_read, [this] { read_done_identities(); });
    return std::binary_search(done_identities.begin(), done_identities.end(),
                              std::make_pair(other.device, other.inode));
}

bool run_report::is_the_report(const file_identity &other) const
{
    return file != nullptr && same_file(other, identity);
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

// The job that finds no other writing writes every row waiting, its own and those that come while
// it writes, each batch in one write of whole rows; the others go on with their files.
void run_report::write_rows(const std::string &rows)
{
    if (file == nullptr || rows.empty())
        return;
    if (writer.hand_in(rows) != 0)
        writer.write_waiting(true);
}

bool run_report::close()
{
    if (file == nullptr)
        return true;
    std::string failure =
        writer.refused() ? failure_line("Cannot write the report", path, writer.error()) : "";
    if (synced && failure.empty() && !sync_data(descriptor_of_stream(file)))
        failure = failure_line("Cannot sync the report", path, errno);
    if (!close_stream(file) && failure.empty())
        failure = failure_line("Cannot write the report", path, errno);
    file = nullptr;
    write_error_text(failure);
    return failure.empty();
}

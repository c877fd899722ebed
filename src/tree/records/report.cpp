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
#include "tree/rules/value_table.h"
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
const char check_header[] = "path,page,dpi,width,height,rule,verdict,reason\r\n";
// The first two are file_header and page_header again, held in the table itself so that it needs
// no relocation and stays read-only.
const char earlier_headers[][sizeof page_header] = {
    "path,result,pages,report,kept,old,new,reason,from\r\n",
    "path,result,page,width,height,dpi,width_inches,height_inches,reason,report,new,paper\r\n",
    "path,result,page,width,height,dpi,width_inches,height_inches,reason,report\r\n",
    "path,result,pages,report\r\n", "path,page,dpi,width,height,rule,verdict,reason\r\n"};
// How a report of JSON Lines begins: the object of the folder its run was started in.
const char json_start[] = "{\"folder\":";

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
    return same &&
           (n == 0 || begins_with(json_start) ||
            std::any_of(std::begin(earlier_headers), std::end(earlier_headers), begins_with));
}

// The folder row's record of --values: the hash of the table's bytes (table_hash) in hex and
// their number, "--values 89abcdef01234567 1234", and the stem key when it is given.
std::string values_text(const tree_options &settings)
{
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(settings.values->hash()));
    return std::string("--values ") + hash + " " + std::to_string(settings.values->size()) +
           (settings.values->by_stem() ? " --values-key stem" : "");
}

// The folder row's record of --fit: "--fit SIZE[,SIZE...]", with " --tolerance N%" unless it is
// the default and " --resolutions LIST" when given (so that a run of one size at the default, as
// the reports of earlier versions record it, reads "--fit a4"), or of --values; empty for a run
// without either.
std::string fit_text(const tree_options &settings)
{
    if (settings.values != nullptr)
        return values_text(settings);
    return fits_paper(settings) ? fit_rule_text(settings.fit) : "";
}

bool same_fit(const std::string &recorded, const tree_options &settings)
{
    if (settings.values != nullptr || recorded.compare(0, 9, "--values ") == 0)
        return settings.values != nullptr && recorded == values_text(settings);
    if (recorded.empty() || !fits_paper(settings))
        return recorded.empty() && !fits_paper(settings);
    fit_rule rule;
    return read_fit_rule_text(recorded, &rule) && same_fit_rule(rule, settings.fit);
}

// The run's PATHs as one text: a CSV record of their own, which no path can break.
std::string operands_text(const std::vector<std::string> &operands)
{
    std::string text;
    for (const std::string &operand : operands)
        text += (text.empty() ? "" : ",") + csv_field(operand);
    return text;
}

// The PATHs of operands_text read back, as a CSV record is read.
std::vector<std::string> operands_of_text(const std::string &text)
{
    std::vector<std::string> operands;
    std::string operand;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted && c == '"' && i + 1 < text.size() && text[i + 1] == '"')
            operand += text[++i];
        else if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            operands.push_back(std::move(operand)), operand.clear();
        else
            operand += c;
    }
    if (!text.empty())
        operands.push_back(operand);
    return operands;
}

// The header and the folder row that a run's report begins with, in one write: the folder the
// run was started in, which its relative paths are below, and its --fit. A run with a journal
// also records the journal, in the reason column, and its PATHs, in the report column, so that a
// resume goes on with that journal and can tell what it takes; a run without one leaves both
// empty, as the reports of earlier versions are.
std::string report_start_text(const tree_options &settings)
{
    const bool journal = settings.journal_path != nullptr;
    return file_header + csv_field(run_folder()) + ",folder,," +
           (journal ? csv_field(operands_text(settings.operands)) : "") + ",,," +
           csv_field(fit_text(settings)) + "," + (journal ? csv_field(settings.journal_path) : "") +
           ",\r\n";
}

// The first line of a report of JSON Lines: an object of the folder the run was started in, its
// PATHs, its --fit or --values, and its journal, each left out where the run has none.
std::string json_start_text(const tree_options &settings)
{
    std::string text = json_start + json_string(run_folder());
    std::string paths;
    for (const std::string &operand : settings.operands)
        paths += (paths.empty() ? "" : ",") + json_string(operand);
    if (!paths.empty())
        text += ",\"paths\":[" + paths + "]";
    const std::string rule = fit_text(settings);
    if (!rule.empty())
        text += ",\"rule\":" + json_string(rule);
    if (settings.journal_path != nullptr)
        text += ",\"journal\":" + json_string(settings.journal_path);
    return text + "}\n";
}

// A list of PATHs for a message: each quoted, blank-separated; "none" for a run of a list.
std::string operands_named(const std::vector<std::string> &operands)
{
    std::string text;
    for (const std::string &operand : operands)
        text += (text.empty() ? "'" : " '") + operand + "'";
    return text.empty() ? "no PATH" : text;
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
    header = settings.kind == run_kind::list    ? page_header
             : settings.kind == run_kind::check ? check_header
                                                : file_header;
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
    json_rows = settings.json;
    const std::string start = json_rows               ? json_start_text(settings)
                              : header == file_header ? report_start_text(settings)
                                                      : header;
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
    return (result == "rewritten" || result == "unchanged" || result == "no-pages" ||
            result == "no-value") &&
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
    const auto read_row = [this, in, &fields] {
        return json_rows ? read_file_report_row(in, true, fields) : read_csv_record(in, fields);
    };
    for (int got = read_row(); got > 0; got = read_row()) {
        file_identity done;
        bool is_directory = false;
        if (fields.size() == 9 && row_is_done(fields) &&
            identify_path(fields[0].c_str(), &done, &is_directory) && !is_directory)
            done_identities.emplace_back(done.device, done.inode);
    }
    close_stream(in);
    std::sort(done_identities.begin(), done_identities.end());
}

namespace
{

// What a resume reads of its report besides the rows done: where the rows that can be trusted
// end, the rows torn by a crash, and what the report says of its run.
struct report_read {
    bool readable = false;
    int got = 0;
    std::int64_t whole = -1;  // where the last row taken ends (or the header, before any row)
    bool torn_at_end = false; // what follows whole is torn, to the end of the file
    bool cut = false;         // the last row was cut short by the end of the file
    long torn = 0;            // rows read past
    long rows = 0;            // rows taken, folder rows aside
    bool folder_met = false;
    std::string fit, journal; // as the first folder row records them
    std::vector<std::string> operands;
    std::string other_folder;
    // the first row with a value: the resolution and the --from of the report's run
    bool valued = false;
    std::string value, from;
};

// After a hole: the rest of the row whose first part it took, up to its line end (CR LF, or LF in
// JSON Lines), the next hole or the end of the file. Whether it held any byte.
bool skip_torn_tail(std::FILE *in, bool json)
{
    bool any = false, after_cr = false;
    for (int c = std::getc(in); c != EOF; c = std::getc(in)) {
        if (c == '\0') {
            std::ungetc(c, in);
            return any;
        }
        any = true;
        if ((after_cr || json) && c == '\n')
            return true;
        after_cr = c == '\r';
    }
    return any;
}

// Whether the file holds nothing but a start torn by a crash: each byte of its first line, where
// it has one, is the header's or NUL (never written), the header is not there whole, and no row
// begins after it. A document or any other file is never taken for one.
bool only_a_torn_start(const char *path)
{
    std::FILE *in = open_stream(path, open_purpose::read);
    if (in == nullptr)
        return false;
    std::string text(65536, '\0');
    const std::size_t n = std::fread(&text[0], 1, text.size(), in);
    const bool all_read = n < text.size() && std::ferror(in) == 0;
    close_stream(in);
    text.resize(n);
    const std::size_t header_size = sizeof file_header - 1;
    if (!all_read || n == 0 || text.compare(0, header_size, file_header) == 0)
        return false;
    for (std::size_t i = 0; i < n && i < header_size; ++i)
        if (text[i] != '\0' && text[i] != file_header[i])
            return false;
    // at most the folder row after it, whole or torn: one line end, at the end
    const std::size_t line_end =
        n > header_size ? text.find("\r\n", header_size) : std::string::npos;
    return line_end == std::string::npos || line_end + 2 == n;
}

// Reads the rows after the header: the rows done go to done, by their paths' hashes. A row that
// holds a NUL byte, that begins right after a hole of them, or that the end of the file cuts
// short, is torn: read past, and its file is taken again.
template <typename take_row>
void read_rows(std::FILE *in, bool json, report_read &read, const take_row &take)
{
    std::vector<std::string> fields;
    for (;;) {
        const int first = std::getc(in);
        if (first != EOF)
            std::ungetc(first, in);
        read.got = read_file_report_row(in, json, fields);
        if (read.got == 2) {
            // the row the hole begins in and the one it ends in, one and the same when it is short
            const bool tail = skip_torn_tail(in, json);
            read.torn += first != '\0' || tail;
            read.torn_at_end = true;
            continue;
        }
        if (read.got <= 0)
            break;
        read.whole = stream_position(in);
        read.torn_at_end = false;
        if (fields.size() != 9) {
            read.readable = false;
            return;
        }
        if (fields[1] == "folder") {
            if (!is_this_runs_folder(fields[0]))
                read.other_folder = fields[0];
            if (!read.folder_met) {
                read.fit = fields[6];
                read.journal = fields[7];
                read.operands = operands_of_text(fields[3]);
                read.folder_met = true;
            }
            continue;
        }
        ++read.rows;
        if (!read.valued && !fields[6].empty()) {
            read.valued = true;
            read.value = fields[6];
            read.from = fields[8];
        }
        take(fields);
    }
    if (read.got < 0 && cut_at_the_end(in)) {
        read.cut = true;
        read.torn_at_end = true;
        ++read.torn;
        read.got = 0;
    }
}

// What --from gives, for a message: "--from 300,600", or "without --from".
std::string from_named(const std::string &from)
{
    return from.empty() ? "without --from" : "with --from " + from;
}

// Why a report is not resumed with these settings: made at another resolution or with other
// values of --from, or another --fit; empty when it is.
std::string other_run(const report_read &read, const tree_options &settings)
{
    const bool values = settings.values != nullptr;
    if ((values || read.fit.compare(0, 9, "--values ") == 0) && !same_fit(read.fit, settings))
        return !values ? "The report was made with --values; --resume goes on with the same table"
               : read.fit.compare(0, 9, "--values ") != 0
                   ? "The report was made without --values; --resume goes on without it"
                   : "The report was made with another table of --values (" + read.fit.substr(9) +
                         "), not this one (" + values_text(settings).substr(9) +
                         "); --resume goes on with the same table, byte for byte";
    if (!same_fit(read.fit, settings))
        return read.fit.empty() ? "The report was made without --fit; --resume goes on without it"
                                : "The report was made with " + read.fit +
                                      "; --resume goes on with the same --fit" +
                                      (fits_paper(settings) ? ", not " + fit_text(settings) : "");
    if (!read.valued)
        return "";
    const std::string dpi = std::to_string(settings.new_dpi);
    if (!fits_paper(settings) && !values && read.value != dpi)
        return "The report was made at " + read.value + "; --resume goes on at " + read.value +
               ", not " + dpi;
    const std::string from = from_values_text(settings);
    if (read.from != from)
        return "The report was made " + from_named(read.from) + "; --resume goes on " +
               from_named(read.from) + ", not " + from_named(from);
    return "";
}

// Tells what the resume found in its report beside the rows done: rows torn. Returns the line that
// names PATHs other than its run's, which the run tells once it goes on; empty for none.
std::string tell_reading(const report_read &read, const tree_options &settings, const char *path)
{
    const std::string start = std::string(program) + ": " + shown_name(path) + ": ";
    if (read.cut && read.torn == 1)
        write_error_text(start + "the last row was cut short; it is cut off, and its file taken "
                                 "again\n");
    else if (read.torn > 0)
        write_error_text(start + std::to_string(read.torn) +
                         (read.torn == 1 ? " row torn" : " rows torn") + " by a crash, read past" +
                         (read.torn_at_end ? " (those at the end cut off)" : "") +
                         ": their files are taken again\n");
    // A resume of one folder of the run is fair, and is said to be one.
    std::vector<std::string> recorded = read.operands, taken = settings.operands;
    std::sort(recorded.begin(), recorded.end());
    std::sort(taken.begin(), taken.end());
    if (read.journal.empty() || recorded == taken)
        return "";
    return start + "the report's run took " + operands_named(read.operands) + "; --resume takes " +
           operands_named(settings.operands) + "\n";
}

} // namespace

// A report whose start a crash tore, with nothing under it, is begun again, as a run begins it.
bool run_report::start_again(const tree_options &settings)
{
    file_facts facts;
    file = open_stream(path, open_purpose::add, &facts);
    if (file != nullptr)
        std::setvbuf(file, nullptr, _IONBF, 0);
    if (file == nullptr || !cut_file_at(file, 0) || std::fseek(file, 0, SEEK_END) != 0 ||
        std::fputs((json_rows ? json_start_text(settings) : report_start_text(settings)).c_str(),
                   file) < 0 ||
        std::fflush(file) != 0) {
        const int e = errno;
        if (file != nullptr)
            close_stream(file);
        file = nullptr;
        write_error_text(failure_line("Cannot write the report", path, e));
        return false;
    }
    identity = facts.identity;
    write_error_text(std::string(program) + ": " + shown_name(path) +
                     ": the report's header was torn, and nothing written under it: read as an "
                     "empty report\n");
    return true;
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
    resumed_dpi = std::to_string(settings.new_dpi);
    resumed_from = from_values_text(settings);
    resumed_fit = fits_paper(settings) || takes_values(settings);
    report_read read;
    std::vector<std::string> fields;
    // A report of JSON Lines has no header: its rows, and the resume's, are JSON Lines.
    json_rows = starts_as_json(in);
    read.got = json_rows ? 1 : read_csv_record_between_holes(in, fields);
    const std::vector<std::string> columns = {"path", "result", "pages",  "report", "kept",
                                              "old",  "new",    "reason", "from"};
    read.readable = read.got == 1 && (json_rows || fields == columns);
    read.whole = stream_position(in);
    if (read.readable)
        read_rows(in, json_rows, read, [this](const std::vector<std::string> &row) {
            if (row_is_done(row))
                done_paths.push_back(path_hash(row[0]));
        });
    const int error = read.got < 0 && std::ferror(in) != 0 ? errno : 0;
    close_stream(in);
    // A start that a crash tore, header and folder row, with nothing under it: nothing was done.
    if ((!read.readable && error == 0 && only_a_torn_start(path)) ||
        (read.readable && read.got == 0 && !read.folder_met && read.rows == 0 && read.torn > 0)) {
        done_paths.clear();
        return start_again(settings);
    }
    if (!read.readable || read.got < 0 || read.whole < 0) {
        write_error_text(failure_line("Not a report to resume", path, error));
        return false;
    }
    // Its relative paths name files below the folder it was made in, and another tree's files
    // may have the same names here.
    if (!read.other_folder.empty()) {
        const std::string message = "The report was made in another folder, " + read.other_folder +
                                    "; --resume goes on from there";
        write_error_text(failure_line(message.c_str(), path, 0));
        return false;
    }
    // Rows of another resolution, --from or paper would be mixed with this run's in one report,
    // and the files they name taken again under the name of a resume.
    const std::string other = other_run(read, settings);
    if (!other.empty()) {
        write_error_text(failure_line(other.c_str(), path, 0));
        return false;
    }
    std::sort(done_paths.begin(), done_paths.end());
    file_facts facts;
    file = open_stream(path, open_purpose::add, &facts);
    if (file == nullptr || (read.torn_at_end && !cut_file_at(file, read.whole)) ||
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
    run_journal_path = read.journal;
    paths_note = tell_reading(read, settings, path);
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

std::string report_row(const file_row &row, const std::string &from, bool json)
{
    if (json)
        return json_row(report_fields(row, from));
    std::string report = row.failure;
    while (!report.empty() && report.back() == '\n')
        report.pop_back();
    return csv_field(row.path) + "," + row.result + "," + std::to_string(row.pages) + "," +
           csv_field(report) + "," + std::to_string(row.kept) + "," + row.old_values + "," +
           row.new_values + "," + csv_field(row.reason) + "," +
           // several values of --from are one field: "300,600"
           (!row.new_values.empty() ? csv_field(from) : "") + "\r\n";
}

std::string page_row(const std::string &path, const page_seen &page, bool json)
{
    if (json)
        return json_row(page_fields(path, page));
    return csv_field(path) + ",page," + std::to_string(page.number) + "," +
           std::to_string(page.width) + "," + std::to_string(page.height) + "," +
           std::to_string(page.dpi) + "," + inches(page.width, page.dpi) + "," +
           inches(page.height, page.dpi) + "," + csv_field(page.reason) + ",," +
           (page.new_dpi > 0 ? std::to_string(page.new_dpi) : "") + "," + page.paper + "\r\n";
}

std::string file_row_of_list(const file_row &row, bool json)
{
    if (json)
        return json_row(list_file_fields(row));
    std::string report = row.failure;
    while (!report.empty() && report.back() == '\n')
        report.pop_back();
    return csv_field(row.path) + "," + row.result + ",,,,,,," + csv_field(row.reason) + "," +
           csv_field(report) + ",,\r\n";
}

namespace
{

// The failure text of a row, without its line ends at the end.
std::string failure_text(const file_row &row)
{
    std::string report = row.failure;
    while (!report.empty() && report.back() == '\n')
        report.pop_back();
    return report;
}

} // namespace

row_fields report_fields(const file_row &row, const std::string &from)
{
    return {{"path", field_kind::text, row.path},
            {"result", field_kind::text, row.result},
            {"pages", field_kind::number, std::to_string(row.pages)},
            {"report", field_kind::text, failure_text(row)},
            {"kept", field_kind::number, std::to_string(row.kept)},
            {"old", field_kind::numbers, row.old_values},
            {"new", field_kind::numbers, row.new_values},
            {"reason", field_kind::text, row.reason},
            {"from", field_kind::numbers, !row.new_values.empty() ? from : ""}};
}

row_fields page_fields(const std::string &path, const page_seen &page)
{
    return {{"path", field_kind::text, path},
            {"result", field_kind::text, "page"},
            {"page", field_kind::number, std::to_string(page.number)},
            {"width", field_kind::number, std::to_string(page.width)},
            {"height", field_kind::number, std::to_string(page.height)},
            {"dpi", field_kind::number, std::to_string(page.dpi)},
            {"width_inches", field_kind::number, inches(page.width, page.dpi)},
            {"height_inches", field_kind::number, inches(page.height, page.dpi)},
            {"reason", field_kind::text, page.reason},
            {"report", field_kind::text, ""},
            {"new", field_kind::number, page.new_dpi > 0 ? std::to_string(page.new_dpi) : ""},
            {"paper", field_kind::text, page.paper}};
}

row_fields list_file_fields(const file_row &row)
{
    return {
        {"path", field_kind::text, row.path},     {"result", field_kind::text, row.result},
        {"page", field_kind::number, ""},         {"width", field_kind::number, ""},
        {"height", field_kind::number, ""},       {"dpi", field_kind::number, ""},
        {"width_inches", field_kind::number, ""}, {"height_inches", field_kind::number, ""},
        {"reason", field_kind::text, row.reason}, {"report", field_kind::text, failure_text(row)},
        {"new", field_kind::number, ""},          {"paper", field_kind::text, ""}};
}

bool starts_as_json(std::FILE *in)
{
    const int first = std::getc(in);
    if (first != EOF)
        std::ungetc(first, in);
    return first == '{';
}

int read_file_report_row(std::FILE *in, bool json, std::vector<std::string> &fields)
{
    if (!json)
        return read_csv_record_between_holes(in, fields);
    static const std::vector<json_column> columns = {
        {"path", ' '},  {"result", ' '}, {"pages", ' '},  {"report", ' '}, {"kept", ' '},
        {"old", ' '},   {"new", ' '},    {"reason", ' '}, {"from", ','},   {"folder", ' '},
        {"paths", ' '}, {"rule", ' '},   {"journal", ' '}};
    std::string line;
    const int got = read_json_line_between_holes(in, line);
    if (got != 1)
        return got;
    std::vector<std::string> read;
    if (!read_json_object(line, columns, read))
        return -1;
    // the folder object: the folder, its PATHs as the CSV's report column holds them, its --fit
    // or --values as the new column and its journal as the reason column
    if (read[1].empty() && !read[9].empty()) {
        fields = {read[9], "folder", "", read[10], "", "", read[11], read[12], ""};
        return 1;
    }
    if (read[1].empty() || read[1] == "folder")
        return -1;
    fields.assign(read.begin(), read.begin() + 9);
    return 1;
}

row_fields check_row_fields(const check_seen &row)
{
    const bool page = row.page > 0;
    const auto number = [page](std::int32_t n) { return page ? std::to_string(n) : std::string(); };
    return {{"path", field_kind::text, row.path},
            {"page", field_kind::number, number(row.page)},
            {"dpi", field_kind::number, number(row.dpi)},
            {"width", field_kind::number, number(row.width)},
            {"height", field_kind::number, number(row.height)},
            {"rule", field_kind::text, row.rule},
            {"verdict", field_kind::text, row.verdict},
            {"reason", field_kind::text, row.reason}};
}

std::string check_row(const check_seen &row, bool json)
{
    return row_text(check_row_fields(row), json);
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

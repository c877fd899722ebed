#include "tree/records/tally.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_run.h"
#include "tree/records/csv.h"
#include "tree/records/json.h"
#include "tree/records/report.h"
#include "tree/system/system.h"
#include "tree/text/failure.h"
#include "tree/text/messages.h"
#include "tree/text/status.h"

namespace
{

// What a file's last row says.
struct last_row {
    std::string result;
    std::string reason;
    std::size_t order = 0; // of the path's first row, so that paths are named in report order
};

// A failed file's reason as the run's line told it: the reason column's message with the system's
// error that the report column's text holds after its doubled separator, as in "Cannot open djvu
// file: Permission denied"; the message alone for a failure without one. Reports of every version
// hold that text, so the error is found in those written before it was shown too.
std::string reason_with_error(const std::string &reason, const std::string &report)
{
    const std::size_t at = report.rfind(": : ");
    if (reason.empty() || at == std::string::npos)
        return reason;
    std::string error = report.substr(at + 4);
    while (!error.empty() && (error.back() == '\n' || error.back() == '\r'))
        error.pop_back();
    if (error.empty())
        return reason;
    std::string text = reason;
    if (text.back() == '.')
        text.pop_back();
    return text + ": " + error;
}

// Reads one report into rows: false, with why in err, when it is not one. A last row that the end
// of the file cut short is left out, as a resume leaves it out.
bool read_report(const std::string &path, std::unordered_map<std::string, last_row> &rows,
                 std::size_t &order, std::string &folder, std::string &err)
{
    std::FILE *in = open_stream(path.c_str(), open_purpose::read);
    if (in == nullptr) {
        const int error = errno;
        err = failure_line("Cannot open the report", path.c_str(), error);
        return false;
    }
    if (kind_of_stream(in) != stream_kind::regular) {
        close_stream(in);
        err = failure_line("Not a report", path.c_str(), 0);
        return false;
    }
    // the columns of a report of a run, and of those of earlier versions
    const std::vector<std::string> file_columns = {"path", "result", "pages",  "report", "kept",
                                                   "old",  "new",    "reason", "from"};
    const std::vector<std::string> earlier_columns = {"path", "result", "pages", "report"};
    std::vector<std::string> fields;
    // JSON Lines have no header: their first line is the folder's object, read as a row
    const bool json = starts_as_json(in);
    const auto read_row = [in, json, &fields] {
        // a line that a hole tore is read past with its tail, as a resume reads past it
        int got = 0;
        std::string tail;
        while (json && (got = read_file_report_row(in, true, fields)) == 2)
            read_json_line_between_holes(in, tail);
        return json ? got : read_csv_record(in, fields);
    };
    int got = json ? 1 : read_csv_record(in, fields);
    const bool current = got > 0 && (json || fields == file_columns);
    bool readable = current || (got > 0 && fields == earlier_columns);
    const std::size_t columns = current ? file_columns.size() : earlier_columns.size();
    // the failure's message: the reason column, or the report column of the earlier versions
    const std::size_t reason = current ? 7 : 3;
    while (readable && (got = read_row()) > 0) {
        if (fields.size() != columns) {
            readable = false;
            break;
        }
        if (fields[1] == "folder") {
            if (folder.empty())
                folder = fields[0];
            continue;
        }
        last_row &row = rows[fields[0]];
        if (row.result.empty())
            row.order = order++;
        row.result = fields[1];
        row.reason = current ? reason_with_error(fields[reason], fields[3]) : fields[reason];
    }
    const int error = got < 0 && std::ferror(in) != 0 ? errno : 0;
    const bool cut = readable && got < 0 && error == 0 && cut_at_the_end(in);
    close_stream(in);
    if (!readable || (got < 0 && !cut)) {
        err = failure_line(error != 0 ? "Cannot read the report" : "Not a report", path.c_str(),
                           error);
        return false;
    }
    return true;
}

} // namespace

namespace
{

// One count of the tally as a line of JSON: {"result":"done","files":3}, with the reason and the
// paths where it has them.
std::string json_count(const char *result, std::size_t files, const std::string &reason,
                       const std::map<std::size_t, std::string> *paths)
{
    std::string line = "{\"result\":\"" + std::string(result) + "\"";
    if (!reason.empty())
        line += ",\"reason\":" + json_string(reason);
    line += ",\"files\":" + std::to_string(files);
    if (paths != nullptr) {
        line += ",\"paths\":[";
        for (const auto &[at, path] : *paths)
            line += (line.back() == '[' ? "" : ",") + json_string(path);
        line += "]";
    }
    return line + "}\n";
}

// The tally as JSON Lines: the folder of the run that the reports record and the reports, then
// a line for each count of the text.
std::string json_tally(const std::string &folder, const std::vector<std::string> &reports,
                       std::size_t done, std::size_t failed,
                       const std::map<std::string, std::map<std::size_t, std::string>> &failures,
                       const std::map<std::size_t, std::string> &without_value, std::size_t repeats,
                       std::size_t rehearsed)
{
    std::string text = "{";
    if (!folder.empty())
        text += "\"folder\":" + json_string(folder) + ",";
    text += "\"reports\":[";
    for (const std::string &report : reports)
        text += (text.back() == '[' ? "" : ",") + json_string(report);
    text += "]}\n";
    text += json_count("done", done, "", nullptr);
    text += json_count("failed", failed, "", nullptr);
    for (const auto &[reason, paths] : failures)
        text += json_count("failed", paths.size(), reason, &paths);
    if (!without_value.empty())
        text += json_count("no-value", without_value.size(), "", &without_value);
    text += json_count("repeat", repeats, "", nullptr);
    if (rehearsed > 0)
        text += json_count("rehearsed", rehearsed, "", nullptr);
    return text;
}

} // namespace

tally_answer tally_of_reports(const std::vector<std::string> &reports, bool json)
{
    std::unordered_map<std::string, last_row> rows;
    std::size_t order = 0;
    std::string folder;
    tally_answer answer;
    if (!std::all_of(reports.begin(), reports.end(), [&](const std::string &report) {
            return read_report(report, rows, order, folder, answer.err);
        })) {
        answer.status = status_refused;
        return answer;
    }
    std::size_t done = 0, repeats = 0, rehearsed = 0, failed = 0;
    // the failed files by reason, each in the order the reports first name it
    std::map<std::string, std::map<std::size_t, std::string>> failures;
    // the files left as they are for want of a value in the table of --values, in the same order
    std::map<std::size_t, std::string> without_value;
    for (const auto &[path, row] : rows) {
        if (row.result == "rewritten" || row.result == "unchanged" || row.result == "no-pages" ||
            row.result == "listed") {
            ++done;
        } else if (row.result == "repeat") {
            ++repeats;
        } else if (row.result == "would-rewrite") {
            ++rehearsed;
        } else if (row.result == "no-value") {
            without_value[row.order] = path;
        } else {
            ++failed;
            failures[row.reason][row.order] = path;
        }
    }
    std::string text = "done " + std::to_string(done) + "\n";
    text += "failed " + std::to_string(failed) + "\n";
    for (const auto &[reason, paths] : failures) {
        text += "  " + std::to_string(paths.size()) + " " + shown_name(reason) + "\n";
        for (const auto &[at, path] : paths)
            text += "    " + shown_name(path) + "\n";
    }
    if (!without_value.empty())
        text += "no-value " + std::to_string(without_value.size()) + "\n";
    for (const auto &[at, path] : without_value)
        text += "    " + shown_name(path) + "\n";
    text += "repeat " + std::to_string(repeats) + "\n";
    if (rehearsed > 0)
        text += "rehearsed " + std::to_string(rehearsed) + "\n";
    answer.status = failed > 0 ? status_failed_files : status_done;
    answer.out = json ? json_tally(folder, reports, done, failed, failures, without_value, repeats,
                                   rehearsed)
                      : text;
    return answer;
}

int write_tally(const tally_answer &answer)
{
    if (!answer.err.empty())
        write_error_text(answer.err);
    if (!answer.out.empty() && !write_output(answer.out.c_str(), answer.out.size())) {
        write_error_text(failure_line("Cannot write to standard output", nullptr, errno));
        return status_ended_early;
    }
    return answer.status;
}

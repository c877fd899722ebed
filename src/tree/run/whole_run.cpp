// tessrez-tree: a run's life after its command line: what it opens before its first document, its
// files taken, and what it closes and tells at the end.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file_run.h"
#include "tree/rules/check_rule.h"
#include "tree/rules/value_table.h"
#include "tree/run/run.h"
#include "tree/system/system.h"
#include "tree/text/failure.h"
#include "tree/text/messages.h"
#include "tree/text/status.h"

namespace
{

// A refusal after the list was opened: the list, which no walk will read, is closed.
int refuse_run(run &r)
{
    if (r.list != nullptr && r.list != stdin)
        close_stream(r.list);
    r.list = nullptr;
    return status_refused;
}

// A resume goes on with the journal its report's run wrote, so that an undo of that journal
// gives back the resumed part too: it must be there, as a journal made afresh would hold only the
// resumed part. Says so in one line; a journal that cannot be read is refused, with the hint of
// --no-journal.
bool take_runs_journal(run &r)
{
    const char *journal = r.report.journal_of_run().c_str();
    std::FILE *earlier = open_stream(journal, open_purpose::read);
    if (earlier == nullptr) {
        std::string line =
            failure_line("Cannot open the journal that the report names", journal, errno);
        line.insert(line.size() - 1, "; --no-journal resumes without one");
        write_error_text(line);
        r.report.close();
        return false;
    }
    close_stream(earlier);
    r.settings.journal_path = journal;
    write_error_text(std::string(program) + ": " + shown_name(r.settings.resume_path) +
                     ": adding to the run's journal " + shown_name(journal) + "\n");
    return true;
}

} // namespace

long fit_jobs_to_open_files(tree_options &settings)
{
    // Each job may hold four descriptors at once (its file, its directory, and a directory it
    // lists and the one above it): under a low limit fewer jobs run.
    const long open_file_limit = raise_open_file_limit();
    settings.jobs = std::max(1L, std::min(settings.jobs, (open_file_limit - 24) / 4));
    settings.open_file_limit = open_file_limit;
    return open_file_limit;
}

namespace
{

// Reads the table of --values, whole, before anything else is opened: a table that cannot be read
// ends the run before it starts. The run's settings own it from then on.
bool read_values(run &r)
{
    if (!takes_values(r.settings))
        return true;
    auto table = std::make_shared<value_table>();
    const char *key = r.settings.values_key;
    std::string why;
    // the table is read by the run's processors, before any job starts
    const auto threads = static_cast<unsigned>(std::max(1L, std::min(r.settings.jobs, 16L)));
    if (!table->read(r.settings.values_path, key != nullptr && std::strcmp(key, "stem") == 0, &why,
                     threads)) {
        write_error_text(why);
        return false;
    }
    r.settings.values = table;
    return true;
}

// Reads the policy of --policy, whole, before anything else is opened: a policy that cannot be
// read, or a line of it, ends the run before it starts. The run's settings own it from then on.
bool read_policy_file(run &r)
{
    const char *path = r.settings.policy_path;
    if (path == nullptr)
        return true;
    std::FILE *in = open_stream(path, open_purpose::read);
    if (in == nullptr) {
        write_error_text(failure_line("Cannot open the policy", path, errno));
        return false;
    }
    std::string text;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        text.append(buffer, n);
    const int error = std::ferror(in) != 0 ? errno : 0;
    close_stream(in);
    if (error != 0) {
        write_error_text(failure_line("Cannot read the policy", path, error));
        return false;
    }
    auto policy = std::make_shared<check_policy>();
    std::string why;
    if (!read_policy(text, policy.get(), &why)) {
        write_error_text(failure_line(why.c_str(), path, 0));
        return false;
    }
    r.settings.checks = policy;
    return true;
}

} // namespace

int open_run(run &r)
{
    if (!read_values(r) || !read_policy_file(r))
        return status_refused;
    const tree_options &settings = r.settings;
    bool every_file = false;
    for (const std::string &operand : settings.operands) {
        file_identity identity;
        bool is_directory = false;
        if (!identify_path(operand.c_str(), &identity, &is_directory) || !is_directory)
            every_file = true;
    }
    // The list is opened before any document is, so that a list that cannot be read ends the
    // run before it starts.
    if (settings.files_from != nullptr) {
        r.list = std::string(settings.files_from) == "-"
                     ? stdin
                     : open_stream(settings.files_from, open_purpose::read);
        if (r.list == nullptr) {
            write_error_text(failure_line("Cannot open the file list", settings.files_from, errno));
            return status_refused;
        }
        every_file = true;
    }
    r.taken.every_file = every_file;
    if (settings.report_path != nullptr && !r.report.open(settings))
        return refuse_run(r);
    if (settings.resume_path != nullptr && !r.report.open_resumed(settings))
        return refuse_run(r);
    const bool runs_journal = settings.journal_path == nullptr && !settings.no_journal &&
                              !r.report.journal_of_run().empty();
    if (runs_journal && !take_runs_journal(r))
        return refuse_run(r);
    const char *report =
        settings.report_path != nullptr ? settings.report_path : settings.resume_path;
    if (settings.journal_path != nullptr &&
        !r.journal.open(settings.journal_path, settings.sync && !settings.rehearsal, report)) {
        if (runs_journal)
            write_error_text(std::string(program) + ": " + shown_name(settings.resume_path) +
                             ": the report names it as its run's journal; --no-journal resumes "
                             "without one\n");
        r.report.close();
        return refuse_run(r);
    }
    write_error_text(r.report.other_paths_line());
    return -1;
}

namespace
{

// A run that rewrites, with a report or a journal, names a file rewritten only once its writes
// are on the disk: its row, and its record of the times it was left with, go out after the sync
// of its group. A sync that fails stops the run.
void start_syncing(run &r)
{
    const tree_options &settings = r.settings;
    if (!settings.sync || settings.kind != run_kind::rewrite ||
        (!r.report.kept() && settings.journal_path == nullptr))
        return;
    r.written.start(
        [&r](const std::vector<written_file> &group) {
            std::string rows;
            std::vector<run_journal::times_after> times;
            for (const written_file &f : group) {
                rows += f.row;
                if (f.times_after)
                    times.push_back({f.path.c_str(), f.identity, f.times});
            }
            r.journal.write_times_after(times);
            if (!rows.empty())
                r.report.write_rows(rows);
            if (r.report.refused())
                stop_run(r);
        },
        [&r](const std::string &line) {
            write_error_text(line);
            r.stop.output_refused = true;
            stop_run(r);
        });
}

} // namespace

int take_run_files(run &r, long open_file_limit)
{
    if (r.settings.resume_path != nullptr)
        r.files.leave_out_done(
            [&r](const std::string &path) { return r.report.done_by_earlier_run(path); });
    // the rows of the files of other shards, and of those done before, are no rows without a file
    if (r.settings.values != nullptr)
        r.files.tell_files_not_taken(
            [&r](const std::string &path) { r.settings.values->note_file_elsewhere(path); });
    r.files.start(r.settings, r.list, open_file_limit);
    r.list = nullptr; // the walk's, which closes it at its end
    start_syncing(r);
    run_jobs(r);
    // The jobs are done: the walk goes on, if the run stopped, only to count what it left.
    r.files.stop_handing_on();
    r.files.finish();
    // what waits for its sync goes out before the report and the journal are synced and closed,
    // and the summary then speaks only of what is on the disk
    r.written.finish();

    const bool report_written = r.report.close();
    const bool journal_written = r.journal.close();
    clear_progress();
    const run_summary summary = summary_of_run(r);
    write_summary(summary);
    if (r.stop.signal != 0)
        return status_of_signal(r.stop.signal);
    if (!report_written || !journal_written || run_ended_early(r))
        return status_ended_early;
    return summary.failed > 0 || summary.checks.pages_failed > 0 ? status_failed_files
                                                                 : status_done;
}

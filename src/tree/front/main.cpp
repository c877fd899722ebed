// tessrez-tree: changes, in place, the resolution recorded in every DjVu file of whole trees, with
// the walk of each file run inside this one process, several files side by side. This unit holds
// the run's start and end; tree_command_line reads the command line into the settings, a finder,
// made here for the run, finds the files, tree_run takes each one, tree_report and tree_journal
// keep its CSV files and tree_messages tells on standard error what happened.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>

#include "file_run.h"
#include "tree/find/finder.h"
#include "tree/front/command_line.h"
#include "tree/records/journal.h"
#include "tree/records/report.h"
#include "tree/records/tally.h"
#include "tree/rules/settings.h"
#include "tree/run/run.h"
#include "tree/run/undo.h"
#include "tree/system/system.h"
#include "tree/text/failure.h"
#include "tree/text/messages.h"
#include "tree/text/status.h"

namespace
{

int run(int argc, char *argv_as_given[]);

} // namespace

// Memory or threads that run out end the run with a line that says so, not with an abort: the
// rows written so far are whole, the report and the journal are closed, and the run can be
// resumed.
int main(int argc, char *argv_as_given[])
{
    try {
        return run(argc, argv_as_given);
    } catch (const std::bad_alloc &) {
        write_error_text(std::string(program) + ": Out of memory: the run stops here\n");
    } catch (const std::system_error &e) {
        write_error_text(failure_line("Cannot start a thread", nullptr, e.code().value()));
    }
    stop_run();
    close_report();
    close_journal();
    // other threads may still run: the process ends here, with what it wrote delivered
    std::fflush(nullptr);
    std::_Exit(status_ended_early);
}

namespace
{

// The command line's answer when no run follows: standard output that refuses the usage or the
// version is a failure, not a success.
int write_answer(const command_line_answer &answer)
{
    if (!answer.out.empty()) {
        errno = 0;
        if (std::fputs(answer.out.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ||
            std::ferror(stdout) != 0) {
            write_error_text(failure_line("Cannot write to standard output", nullptr, errno));
            return status_ended_early;
        }
    }
    write_error_text(answer.err);
    return answer.status;
}

int run(int argc, char *argv_as_given[])
{
    char **argv = command_line_arguments(argc, argv_as_given);
    if (!prepare_standard_streams()) {
        write_error_text(failure_line("Cannot open /dev/null", nullptr, errno));
        return status_refused;
    }
    hold_stop_signals();
    tree_options settings;
    const command_line_answer answer = read_command_line(argc, argv, settings);
    if (answer.status >= 0)
        return write_answer(answer);
    if (settings.kind == run_kind::tally)
        return tally_reports(settings.operands);
    if (settings.kind == run_kind::undo) {
        watch_stop_signals(stop_undo);
        return undo_journal(settings);
    }

    bool every_file = false;
    for (const std::string &operand : settings.operands) {
        file_identity identity;
        bool is_directory = false;
        if (!identify_path(operand.c_str(), &identity, &is_directory) || !is_directory)
            every_file = true;
    }
    // The list is opened before any document is, so that a list that cannot be read ends the
    // run before it starts.
    std::FILE *list = nullptr;
    if (settings.files_from != nullptr) {
        list = std::string(settings.files_from) == "-"
                   ? stdin
                   : open_stream(settings.files_from, open_purpose::read);
        if (list == nullptr) {
            write_error_text(failure_line("Cannot open the file list", settings.files_from, errno));
            return status_refused;
        }
        every_file = true;
    }
    if (settings.report_path != nullptr && !open_report(settings))
        return status_refused;
    if (settings.resume_path != nullptr && !open_resumed_report(settings))
        return status_refused;
    if (settings.journal_path != nullptr && !open_journal(settings.journal_path)) {
        close_report();
        return status_refused;
    }

    // Each job may hold four descriptors at once (its file, its directory, and a directory it
    // lists and the one above it): under a low limit fewer jobs run.
    const long open_file_limit = raise_open_file_limit();
    settings.jobs = std::max(1L, std::min(settings.jobs, (open_file_limit - 24) / 4));
    finder files;
    const stopped_with_run stops(files);
    // before any other thread starts; each of them leaves the signals to the watcher
    watch_stop_signals(stop_on_signal);
    enable_progress();
    files.start(settings, list, open_file_limit);
    run_jobs(settings, every_file, files);
    // The jobs are done: the walk goes on, if the run stopped, only to count what it left.
    files.stop_handing_on();
    files.finish();

    const bool report_written = close_report();
    const bool journal_written = close_journal();
    clear_progress();
    const run_summary summary = summary_of_run(settings, files);
    write_summary(summary);
    if (stop_signal_received() != 0)
        return status_of_signal(stop_signal_received());
    if (!report_written || !journal_written || run_ended_early())
        return status_ended_early;
    return summary.failed > 0 ? status_failed_files : status_done;
}

} // namespace

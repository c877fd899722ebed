// tessrez-tree: changes, in place, the resolution recorded in every DjVu file of whole trees, with
// the walk of each file run inside this one process, several files side by side. This unit holds
// the program's start and end; front/command_line reads the command line into the settings, the
// run (run/) opens its records, takes each file and tells what it did; find/ finds the files,
// records/ keeps the CSV files and text/ writes on standard error.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>

#include "file_run.h"
#include "tree/front/command_line.h"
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

int run_program(int argc, char *argv_as_given[]);

} // namespace

// Memory or threads that run out before the jobs start end the run with a line that says so, not
// with an abort.
int main(int argc, char *argv_as_given[])
{
    try {
        return run_program(argc, argv_as_given);
    } catch (const std::bad_alloc &) {
        write_error_text(std::string(program) + ": Out of memory: the run stops here\n");
    } catch (const std::system_error &e) {
        write_error_text(failure_line("Cannot start a thread", nullptr, e.code().value()));
    }
    std::fflush(nullptr);
    std::_Exit(status_ended_early);
}

namespace
{

// A run that memory or threads ran out for: its report and journal are closed, and the process
// ends here, as other threads may still run, with what it wrote delivered.
[[noreturn]] void end_at_once(run &r)
{
    stop_run(r);
    r.report.close();
    r.journal.close();
    std::fflush(nullptr);
    std::_Exit(status_ended_early);
}

void stop_for_signal(void *context, int signal, const char *name)
{
    stop_on_signal(*static_cast<run *>(context), signal, name);
}

// Takes the files of the run whose report and journal are open. Memory or threads that run out
// end the run with a line that says so, not with an abort: the rows written so far are whole, the
// report and the journal are closed, and the run can be resumed.
int take_the_files(run &r, long open_file_limit)
{
    try {
        // before any other thread starts; each of them leaves the signals to the watcher
        watch_stop_signals(stop_for_signal, &r);
        enable_progress();
        return take_run_files(r, open_file_limit);
    } catch (const std::bad_alloc &) {
        write_error_text(std::string(program) + ": Out of memory: the run stops here\n");
    } catch (const std::system_error &e) {
        write_error_text(failure_line("Cannot start a thread", nullptr, e.code().value()));
    }
    end_at_once(r);
}

int run_program(int argc, char *argv_as_given[])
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
        return write_command_line_answer(answer);
    if (settings.kind == run_kind::tally)
        return write_tally(tally_of_reports(settings.operands, settings.json));
    if (settings.kind == run_kind::undo) {
        watch_stop_signals([](void *, int signal, const char *name) { stop_undo(signal, name); },
                           nullptr);
        return undo_journal(settings);
    }

    const long open_file_limit = fit_jobs_to_open_files(settings);
    run r(settings);
    const int refused = open_run(r);
    if (refused >= 0)
        return refused;
    return take_the_files(r, open_file_limit);
}

} // namespace

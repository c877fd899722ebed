// tessrez-tree: changes, in place, the resolution recorded in every DjVu file of whole trees, with
// the walk of each file run inside this one process, several files side by side. This unit holds
// the run's start and end; tree_command_line reads the command line, tree_files finds the files,
// tree_run takes each one and tree_report tells what happened.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "file_run.h"
#include "tree_failure.h"
#include "tree_command_line.h"
#include "tree_files.h"
#include "tree_journal.h"
#include "tree_report.h"
#include "tree_run.h"

namespace
{

// The summary on standard error: what the run did, and for a list the resolutions it found.
void write_summary()
{
    const std::size_t taken = files_done + failures;
    const std::size_t found = files_found() - repeats - passed_over - done_before;
    if (taken < found && finding_was_abandoned())
        std::fprintf(stderr,
                     "%s: stopped with %zu of the %zu files found so far not taken, and the walk "
                     "not finished\n",
                     program, found - taken, found);
    else if (taken < found)
        std::fprintf(stderr, "%s: stopped with %zu of %zu files not taken\n", program,
                     found - taken, found);
    if (options.kind == run_kind::list)
        std::fprintf(stderr, "%s: %zu files listed, %ld pages, %zu without pages, %zu failed",
                     program, taken, pages_rewritten.load(), files_without_pages.load(),
                     failures.load());
    else
        std::fprintf(stderr,
                     "%s: %zu files taken, %ld pages rewritten, %ld kept, %zu without pages, "
                     "%zu failed",
                     program, taken, pages_rewritten.load(), pages_kept.load(),
                     files_without_pages.load(), failures.load());
    if (repeats > 0)
        std::fprintf(stderr, ", %zu repeats left out", repeats.load());
    if (options.resume_path != nullptr)
        std::fprintf(stderr, ", %zu done before", done_before.load());
    std::fputs("\n", stderr);
    if (options.kind == run_kind::list && pages_rewritten > 0) {
        std::fprintf(stderr, "%8s %10s %10s\n", "dpi", "pages", "files");
        for (const auto &[dpi, count] : resolutions_found())
            std::fprintf(stderr, "%8d %10ld %10ld\n", static_cast<int>(dpi), count.pages,
                         count.files);
    }
    std::fflush(stderr);
}

} // namespace

int main(int argc, char *argv_as_given[])
{
    char **argv = command_line_arguments(argc, argv_as_given);
    if (!prepare_standard_streams()) {
        const int error = errno;
        write_error_text(
            failure_text(program, "Cannot open /dev/null", nullptr, error));
        return 10;
    }
    const int status = read_command_line(argc, argv);
    if (status >= 0)
        return status;
    if (options.kind == run_kind::undo)
        return undo_journal(options.undo_path);
    const std::vector<std::string> &operands = options.operands;
    for (const std::string &operand : operands) {
        file_identity identity;
        bool is_directory = false;
        if (!identify_path(operand.c_str(), &identity, &is_directory) || !is_directory)
            record_every_file = true;
    }
    // The list is opened before any document is, so that a list that cannot be read ends the
    // run before it starts.
    std::FILE *list = nullptr;
    if (options.files_from != nullptr) {
        errno = 0;
        list = std::string(options.files_from) == "-" ? stdin : open_file(options.files_from, "rb");
        if (list == nullptr) {
            const int error = errno;
            write_error_text(failure_text(program, "Cannot open the file list", options.files_from,
                                            error));
            return 10;
        }
        record_every_file = true;
    }
    if (options.report_path != nullptr && !open_report(options.report_path, operands))
        return 10;
    if (options.resume_path != nullptr && !open_resumed_report(options.resume_path))
        return 10;
    if (options.journal_path != nullptr && !open_journal(options.journal_path)) {
        close_report();
        return 10;
    }

    raise_open_file_limit();
    // before any other thread starts, so that each of them leaves the signals to the watcher
    watch_stop_signals(stop_on_signal);
    enable_progress();
    start_finding_files(operands, list, options.files_from);
    run_jobs(options.jobs);
    // The jobs are done: the walk goes on, if the run stopped, only to count what it left.
    stop_handing_on_files();
    finish_finding_files();

    const bool report_written = close_report();
    const bool journal_written = close_journal();
    clear_progress();
    write_summary();
    if (stop_signal != 0)
        return 128 + stop_signal;
    return failures > 0 || !report_written || !journal_written ? 10 : 0;
}

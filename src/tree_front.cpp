// tessrez-tree: changes, in place, the resolution recorded in every DjVu file of whole trees, with
// the walk of each file run inside this one process, several files side by side. This unit holds
// the command line and the run's end; tree_files finds the files, tree_run takes each one and
// tree_report tells what happened.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "file_run.h"
#include "front.h"
#include "tree_files.h"
#include "tree_report.h"
#include "tree_run.h"

namespace
{

const char usage_text[] =
    "Usage: tessrez-tree [-j JOBS] [--report FILE] PATH... <n>\n"
    "Change the DPI value to <n> in every DjVu file (.djvu, .djv, any letter case)\n"
    "under each PATH, as tessrez does it to one file.\n"
    "\n"
    "  -j, --jobs JOBS  files done side by side (default: one per processor)\n"
    "  --report FILE    write a CSV row for each file: path,result,pages,report\n"
    "  --help           show this text\n"
    "  --version        show the version\n";

constexpr long max_jobs = 1024;

// --- The command line ---

[[noreturn]] void usage_failure(const std::string &why)
{
    write_error_text(std::string(program) + ": " + why + "\n" + usage_text);
    std::exit(10);
}

// Standard output that refuses the text is a failure, not a success.
int print_and_exit(const char *text)
{
    errno = 0;
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        write_error_text(
            failure_report(program, "Cannot write to standard output", nullptr, error_text(errno)));
        return 10;
    }
    return 0;
}

long parse_jobs(const char *text)
{
    errno = 0;
    char *end = nullptr;
    const long jobs = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || jobs < 1 || jobs > max_jobs)
        usage_failure(std::string("the number of jobs must be from 1 to ") +
                      std::to_string(max_jobs) + ", not '" + text + "'");
    return jobs;
}

long default_jobs()
{
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : std::min(static_cast<long>(processors), max_jobs);
}

} // namespace

int main(int argc, char *argv_as_given[])
{
    char **argv = command_line_arguments(argc, argv_as_given);
    if (!prepare_standard_streams()) {
        const int error = errno;
        write_error_text(
            failure_report(program, "Cannot open /dev/null", nullptr, error_text(error)));
        return 10;
    }

    long jobs = default_jobs();
    const char *report_path = nullptr;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() < 2 || a[0] != '-')
            break;
        if (a == "--help")
            return print_and_exit(usage_text);
        if (a == "--version")
            return print_and_exit("tessrez-tree " TESSREZ_VERSION "\n");
        if (a == "-j" || a == "--jobs" || a == "--report") {
            if (i + 1 >= argc)
                usage_failure("option " + a + " needs a value");
            if (a == "--report")
                report_path = argv[++i];
            else
                jobs = parse_jobs(argv[++i]);
        } else if (a.compare(0, 2, "-j") == 0 && a.size() > 2) {
            jobs = parse_jobs(argv[i] + 2);
        } else if (a.compare(0, 7, "--jobs=") == 0) {
            jobs = parse_jobs(argv[i] + 7);
        } else if (a.compare(0, 9, "--report=") == 0) {
            report_path = argv[i] + 9;
        } else {
            usage_failure("unknown option '" + a + "'");
        }
    }
    if (argc - i < 2) {
        std::fputs(usage_text, stderr);
        return 10;
    }
    const std::int32_t dpi = parse_dpi(argv[argc - 1]);
    if (dpi < 25 || dpi > 1200) {
        std::fputs("The new DPI value must be between 25 and 1200\n", stderr);
        return 255;
    }
    new_dpi = dpi;

    const std::vector<std::string> operands(argv + i, argv + argc - 1);
    for (const std::string &operand : operands) {
        file_identity identity;
        bool is_directory = false;
        if (!identify_path(operand.c_str(), &identity, &is_directory) || !is_directory)
            record_every_file = true;
    }
    if (report_path != nullptr && !open_report(report_path, operands))
        return 10;

    raise_open_file_limit();
    enable_progress();
    start_finding_files(operands);
    run_jobs(jobs);
    // The jobs are done: the walk goes on, if the run stopped, only to count what it left.
    stop_handing_on_files();
    finish_finding_files();

    const bool report_written = close_report();
    clear_progress();
    const std::size_t taken = files_done + failures;
    const std::size_t found = files_found() - repeats - passed_over;
    if (taken < found)
        std::fprintf(stderr, "%s: stopped with %zu of %zu files not taken\n", program,
                     found - taken, found);
    std::fprintf(stderr,
                 "%s: %zu files taken, %ld pages rewritten, %zu without pages, %zu failed", program,
                 taken, pages_rewritten.load(), files_without_pages.load(), failures.load());
    if (repeats > 0)
        std::fprintf(stderr, ", %zu repeats left out", repeats.load());
    std::fputs("\n", stderr);
    std::fflush(stderr);
    return failures > 0 || !report_written ? 10 : 0;
}

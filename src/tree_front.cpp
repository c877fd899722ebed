// tessrez-tree: changes, in place, the resolution recorded in every DjVu file of whole trees, with
// the walk of each file run inside this one process, several files side by side.

#include "front.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "chunk_walk.h"
#include "file_run.h"

thread_local const char *target_path = nullptr;
std::int32_t new_dpi = 0;

namespace
{

const char program[] = "tessrez-tree";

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

// What the walk of the trees takes: a file to rewrite, or a directory that could not be read,
// with the error text.
struct entry {
    std::string path;
    std::string directory_error;
};

// One file's failure, carried from report_failure to the loop that goes on to the next file.
struct file_failure {
    std::string report;
};

// The failure report as tessrez writes it, in one text.
std::string failure_report(const char *who, const char *message, const char *path,
                           const char *error)
{
    const char *pieces[max_report_pieces];
    const int n = failure_report_pieces(pieces, who, message, path, error);
    std::string text;
    for (int i = 0; i < n; ++i)
        text += pieces[i];
    return text;
}

} // namespace

void report_failure(const char *message)
{
    const int error = errno;
    throw file_failure{failure_report("tessrez", message, target_path, error_text(error))};
}

namespace
{

// --- The walk of the trees ---

// Whether name ends in suffix, a lower-case ASCII text, in any letter case.
bool ends_with(const std::string &name, const char *suffix)
{
    const std::size_t n = std::strlen(suffix);
    if (name.size() < n)
        return false;
    for (std::size_t k = 0; k < n; ++k) {
        const char c = name[name.size() - n + k];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != suffix[k])
            return false;
    }
    return true;
}

bool has_djvu_suffix(const std::string &name)
{
    return ends_with(name, ".djvu") || ends_with(name, ".djv");
}

std::string joined(const std::string &directory, const std::string &name)
{
    if (!directory.empty() && directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

// Depth first, the entries of each directory in the byte order of their names. Symbolic links
// are neither followed nor taken, and only regular files with a DjVu suffix are.
void walk_directory(const std::string &directory, std::vector<entry> &entries)
{
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, fs::file_type>> children;
    std::error_code error;
    fs::directory_iterator it(fs::u8path(directory), error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code ignored; // an entry that has gone since is skipped as of no kind
        children.emplace_back(it->path().filename().u8string(), it->symlink_status(ignored).type());
    }
    if (error)
        entries.push_back({directory, error.message()});
    std::sort(children.begin(), children.end());
    for (const auto &[name, type] : children) {
        if (type == fs::file_type::directory)
            walk_directory(joined(directory, name), entries);
        else if (type == fs::file_type::regular && has_djvu_suffix(name))
            entries.push_back({joined(directory, name), {}});
    }
}

// An operand that is a directory, or a link to one, is walked; anything else is taken as a file,
// whatever its name, and one that does not exist gets tessrez's own report.
void walk_operand(const std::string &operand, std::vector<entry> &entries)
{
    std::error_code ignored;
    if (std::filesystem::is_directory(std::filesystem::u8path(operand), ignored))
        walk_directory(operand, entries);
    else
        entries.push_back({operand, {}});
}

// --- The run ---

std::vector<entry> entries;
std::atomic<std::size_t> next_entry{0};
// Set when no further file may be opened: a change line or a report row could not be written.
std::atomic<bool> stopping{false};

std::atomic<std::size_t> files_done{0}, files_without_pages{0}, failures{0};
std::atomic<long> pages_rewritten{0};

// Standard error: the reports, the progress line and the summary.
std::mutex error_lock;
bool show_progress = false;
std::size_t progress_width = 0; // of the progress line on the terminal; 0 when none is shown
std::chrono::steady_clock::time_point started, last_drawn;

std::mutex report_lock;
std::FILE *report_file = nullptr;
const char *report_path = nullptr;
std::string report_file_failure;

void clear_progress()
{
    if (progress_width == 0)
        return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(progress_width), "");
    progress_width = 0;
}

void draw_progress(bool now)
{
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - last_drawn < std::chrono::milliseconds(200))
        return;
    last_drawn = t;
    const double seconds = std::chrono::duration<double>(t - started).count();
    const std::size_t done = files_done + failures;
    char line[160];
    const int n =
        std::snprintf(line, sizeof line, "%zu of %zu files, %ld pages, %zu failed, %.0f files/s",
                      done, entries.size(), pages_rewritten.load(), failures.load(),
                      seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
    const std::size_t width = n > 0 ? static_cast<std::size_t>(n) : 0;
    std::fprintf(stderr, "\r%s%*s", line,
                 static_cast<int>(progress_width > width ? progress_width - width : 0), "");
    progress_width = std::max(width, progress_width);
    std::fflush(stderr);
}

void write_error_text(const std::string &text)
{
    const std::lock_guard<std::mutex> hold(error_lock);
    clear_progress();
    const char *const texts[] = {text.c_str()};
    write_texts(stderr, texts, 1);
    std::fflush(stderr);
}

// A CSV field (RFC 4180): quoted, with its quotes doubled, when it holds a comma, a quote or a line
// end. Any other byte stands as it is.
std::string csv_field(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

// Each row is written with one write, so a run that is killed leaves whole rows, each naming a
// file that is done.
void write_report_row(const std::string &path, const char *result, std::int32_t pages,
                      std::string report)
{
    if (report_file == nullptr)
        return;
    while (!report.empty() && report.back() == '\n')
        report.pop_back();
    const std::string row = csv_field(path) + "," + result + "," + std::to_string(pages) + "," +
                            csv_field(report) + "\r\n";
    const std::lock_guard<std::mutex> hold(report_lock);
    if (!report_file_failure.empty())
        return;
    errno = 0;
    if (std::fwrite(row.data(), 1, row.size(), report_file) != row.size() ||
        std::fflush(report_file) != 0) {
        report_file_failure =
            failure_report(program, "Cannot write the report", report_path, error_text(errno));
        stopping = true;
    }
}

void take_entry(const entry &e)
{
    std::string report;
    std::int32_t pages = 0;
    if (!e.directory_error.empty()) {
        report = failure_report(program, "Cannot read directory", e.path.c_str(),
                                e.directory_error.c_str());
    } else {
        target_path = e.path.c_str();
        change_lines_written = 0;
        try {
            rewrite_file();
        } catch (const file_failure &failure) {
            report = failure.report;
            if (target_stream != nullptr) {
                std::fclose(target_stream);
                target_stream = nullptr;
            }
        }
        pages = change_lines_written;
        // A change line that could not be delivered: standard output keeps its error, and every
        // further file would fail the same way after its open.
        if (!report.empty() && std::ferror(stdout) != 0)
            stopping = true;
    }
    const char *result = !report.empty() ? "failed" : pages > 0 ? "rewritten" : "no-pages";
    if (!report.empty())
        write_error_text(report);
    write_report_row(e.path, result, pages, report);

    pages_rewritten += pages;
    if (!report.empty())
        ++failures;
    else
        ++files_done;
    if (report.empty() && pages == 0)
        ++files_without_pages;
    if (show_progress) {
        const std::lock_guard<std::mutex> hold(error_lock);
        draw_progress(false);
    }
}

void take_entries()
{
    while (!stopping) {
        const std::size_t i = next_entry++;
        if (i >= entries.size())
            return;
        take_entry(entries[i]);
    }
}

// Runs take_entries on jobs threads, this one among them. A thread that cannot be started leaves
// its share to the others.
void run_jobs(long jobs)
{
    std::vector<std::thread> workers;
    for (long j = 1; j < jobs && static_cast<std::size_t>(j) < entries.size(); ++j) {
        try {
            workers.emplace_back(take_entries);
        } catch (const std::system_error &) {
            break;
        }
    }
    take_entries();
    for (std::thread &w : workers)
        w.join();
}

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

    if (report_path != nullptr) {
        errno = 0;
        report_file = open_file(report_path, "wb");
        // Unbuffered, so that each row, however long, goes to the file in one write.
        if (report_file != nullptr)
            std::setvbuf(report_file, nullptr, _IONBF, 0);
        static const char header[] = "path,result,pages,report\r\n";
        if (report_file == nullptr || std::fputs(header, report_file) < 0 ||
            std::fflush(report_file) != 0) {
            const int error = errno;
            write_error_text(failure_report(program,
                                            report_file == nullptr ? "Cannot open the report"
                                                                   : "Cannot write the report",
                                            report_path, error_text(error)));
            return 10;
        }
    }

    for (int k = i; k < argc - 1; ++k)
        walk_operand(argv[k], entries);

    show_progress = standard_error_is_terminal();
    started = std::chrono::steady_clock::now();
    run_jobs(jobs);

    if (report_file != nullptr) {
        errno = 0;
        if (std::fclose(report_file) != 0 && report_file_failure.empty())
            report_file_failure =
                failure_report(program, "Cannot write the report", report_path, error_text(errno));
    }
    // The workers are done: standard error is this thread's alone.
    clear_progress();
    write_error_text(report_file_failure);
    const std::size_t taken = files_done + failures;
    if (taken < entries.size())
        std::fprintf(stderr, "%s: stopped with %zu of %zu files not taken\n", program,
                     entries.size() - taken, entries.size());
    std::fprintf(
        stderr, "%s: %zu files taken, %ld pages rewritten, %zu without pages, %zu failed\n",
        program, taken, pages_rewritten.load(), files_without_pages.load(), failures.load());
    std::fflush(stderr);
    return failures > 0 || !report_file_failure.empty() ? 10 : 0;
}

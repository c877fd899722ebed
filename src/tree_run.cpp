#include "tree_run.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "chunk_walk.h"
#include "file_access.h"
#include "file_run.h"
#include "front.h"
#include "tree_files.h"
#include "tree_report.h"

thread_local const char *target_path = nullptr;
std::int32_t new_dpi = 0;

std::atomic<std::size_t> files_done{0}, files_without_pages{0}, failures{0}, repeats{0},
    passed_over{0};
std::atomic<long> pages_rewritten{0};
std::atomic<bool> stopping{false};
bool record_every_file = false;

namespace
{

// One file's failure, carried from report_failure to the job that goes on to the next file.
struct file_failure {
    std::string report;
};

// The pages of the file this thread is taking, and whether one of its change lines was refused.
thread_local std::int32_t pages_of_file = 0;
thread_local bool line_refused = false;

std::mutex taken_lock;
std::set<std::pair<std::uint64_t, std::uint64_t>> files_taken;

// Whether the file has been taken already; records it when it may be reached again.
bool taken_before(const file_identity &identity, std::uint64_t links)
{
    if (!record_every_file && links < 2)
        return false;
    const std::lock_guard<std::mutex> hold(taken_lock);
    return !files_taken.emplace(identity.device, identity.inode).second;
}

// No further file is taken; the jobs that wait for one end at once.
void stop_run()
{
    stopping = true;
    stop_handing_on_files();
}

enum class outcome { walked, repeat, the_report };

// Opens the file, never through a link inside a tree, and walks it. A file found in a directory
// must still be a regular file when it is opened; an operand is opened as tessrez opens it.
outcome take_document(const found_file &f)
{
    errno = 0;
    std::FILE *stream = f.dir != nullptr ? open_in_directory(f.dir.get(), f.name.c_str(), "rb+")
                                         : open_file(f.path.c_str(), "rb+");
    if (stream == nullptr)
        report_failure("Cannot open djvu file.");
    target_stream = stream;
    file_identity identity;
    std::uint64_t links = 0;
    bool regular = false;
    errno = 0;
    if (!identify_stream(stream, &identity, &links, &regular))
        report_failure("Cannot open djvu file.");
    if (f.dir != nullptr && !regular) {
        errno = 0;
        report_failure("Not a regular file");
    }
    if (is_the_report(identity) || taken_before(identity, links)) {
        target_stream = nullptr;
        std::fclose(stream);
        return is_the_report(identity) ? outcome::the_report : outcome::repeat;
    }
    walk_file(stream);
    return outcome::walked;
}

void take_found_file(const found_file &f)
{
    std::string report;
    pages_of_file = 0;
    line_refused = false;
    outcome done = outcome::walked;
    if (f.repeat) {
        done = outcome::repeat;
    } else if (!f.failure.empty()) {
        report = f.failure;
    } else {
        target_path = f.path.c_str();
        try {
            done = take_document(f);
        } catch (const file_failure &failure) {
            report = failure.report;
            if (target_stream != nullptr) {
                std::fclose(target_stream);
                target_stream = nullptr;
            }
        }
        // A change line that could not be delivered: every further file would fail the same way
        // after its open.
        if (line_refused)
            stop_run();
    }
    if (done == outcome::the_report) {
        ++passed_over;
        return;
    }
    if (done == outcome::repeat) {
        write_report_row(f.path, "repeat", 0, "");
        ++repeats;
        return;
    }
    const std::int32_t pages = pages_of_file;
    const char *result = !report.empty() ? "failed" : pages > 0 ? "rewritten" : "no-pages";
    if (!report.empty())
        write_error_text(report);
    write_report_row(f.path, result, pages, report);
    if (report_refused())
        stop_run();

    pages_rewritten += pages;
    if (!report.empty())
        ++failures;
    else
        ++files_done;
    if (report.empty() && pages == 0)
        ++files_without_pages;
    draw_progress(false);
}

void take_found_files()
{
    found_file f;
    while (!stopping && next_found_file(f))
        take_found_file(f);
}

} // namespace

void report_failure(const char *message)
{
    const int error = errno;
    throw file_failure{failure_report("tessrez", message, target_path, error_text(error))};
}

// The change line goes out by itself in one write before the field changes, so that a run that is
// killed has reported every page it rewrote, lines of files side by side stay whole, and a refused
// line is reported with its own error. A line that cannot be delivered leaves the page as it was.
void take_field(std::FILE *stream, std::int32_t info_start, std::int32_t old_dpi)
{
    const std::string line = std::string(target_path) + ": converting DPI " +
                             std::to_string(old_dpi) + " to " + std::to_string(new_dpi) + "\n";
    errno = 0;
    if (!write_output(line.c_str(), line.size())) {
        line_refused = true;
        report_failure("Cannot write the change line");
    }
    ++pages_of_file;
    write_le16_at(stream, info_start + 6, new_dpi);
}

void run_jobs(long jobs)
{
    std::vector<std::thread> workers;
    for (long j = 1; j < jobs; ++j) {
        try {
            workers.emplace_back(take_found_files);
        } catch (const std::system_error &) {
            break;
        }
    }
    take_found_files();
    for (std::thread &w : workers)
        w.join();
}

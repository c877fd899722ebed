/*
 * Writes what a run tells its user on standard error: a progress line redrawn in place, error
 * texts that displace it, and the summary with its tables and hints at the end. error_lock guards
 * the progress line's state and keeps error texts and redraws from mixing. enable_progress comes
 * before the jobs; without it draw_progress does nothing. write_summary neither takes the lock for
 * its own lines nor clears the progress line, so it belongs after the jobs' last output and a call
 * of clear_progress.
 */
#include "tree/text/messages.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tree/system/system.h"
#include "tree/text/failure.h"

namespace
{

// Held for every use of progress_width and last_drawn. It is not recursive, so code that holds it
// calls clear_progress_locked, not clear_progress, which would wait for itself.
std::mutex error_lock;
bool show_progress = false;     // set by enable_progress, before the jobs start
std::size_t progress_width = 0; // of the progress line on the terminal; 0 when none is shown
std::chrono::steady_clock::time_point started, last_drawn;

// The caller holds error_lock.
void clear_progress_locked()
{
    // The width stays 0 where no progress is drawn, so a standard error sent to a file gets no
    // carriage returns.
    if (progress_width == 0)
        return;
    // An empty string in a field of progress_width prints exactly that many blanks. The first
    // return goes to the line's start to cover it, the second leaves the cursor there for the next
    // text.
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(progress_width), "");
    progress_width = 0;
}

} // namespace

void write_error_text(const std::string &text)
{
    // Held until the flush, so no other thread's progress line can land between the clearing and
    // the text. The line is not redrawn here: it comes back with the next draw_progress that is
    // due.
    const std::lock_guard<std::mutex> hold(error_lock);
    clear_progress_locked();
    const char *const texts[] = {text.c_str()};
    write_texts(stderr, texts, 1);
    std::fflush(stderr);
}

void enable_progress()
{
    // Redrawing in place makes sense on a terminal only; elsewhere the flag stays false.
    show_progress = standard_error_is_terminal();
    started = std::chrono::steady_clock::now();
}

bool progress_shown()
{
    return show_progress;
}

void draw_progress(const progress_counts &counts, bool now)
{
    // Read without the lock, which is sound only because the flag no longer changes once the jobs
    // run.
    if (!show_progress)
        return;
    const std::lock_guard<std::mutex> hold(error_lock);
    const auto t = std::chrono::steady_clock::now();
    // At most five draws a second, unless the caller asks for one now. A call 150 ms after the
    // last draw is dropped, not put off, so the final counts need now. The test is under the lock
    // because all callers share last_drawn.
    if (!now && t - last_drawn < std::chrono::milliseconds(200))
        return;
    last_drawn = t;
    const double seconds = std::chrono::duration<double>(t - started).count();
    const std::size_t done = counts.done;
    char line[200];
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    const std::size_t found = counts.found;
    // While the walk goes on the total is not known; once it is, so is the time left at this rate.
    char left[64] = "";
    // found > done also keeps the unsigned subtraction below from wrapping, and rate > 0 keeps the
    // division defined. With 90 files done in 30 s and 100 left, the rate is 3, and 33.3 plus the
    // half prints as 34: the time is rounded up.
    if (counts.walk_over && rate > 0 && found > done)
        std::snprintf(left, sizeof left, ", about %.0f s left",
                      static_cast<double>(found - done) / rate + 0.5);
    const int n = std::snprintf(line, sizeof line,
                                "%zu of %zu files%s, %ld pages, %zu failed, "
                                "%.0f files/s%s",
                                done, found, counts.walk_over ? "" : " found so far", counts.pages,
                                counts.failed, rate, left);
    const std::size_t width = n > 0 ? static_cast<std::size_t>(n) : 0;
    // A shorter line than the one shown is padded with blanks over the rest of it.
    std::fprintf(stderr, "\r%s%*s", line,
                 static_cast<int>(progress_width > width ? progress_width - width : 0), "");
    // Keeps the widest line since the last clearing: after one of 70 columns, one of 60 is padded
    // with ten blanks and the width stays 70, so a clearing covers all that was written.
    progress_width = std::max(width, progress_width);
    std::fflush(stderr);
}

void clear_progress()
{
    const std::lock_guard<std::mutex> hold(error_lock);
    clear_progress_locked();
}

std::string resolution_table(const resolution_counts &counts)
{
    // Sorts iterators instead of copies of the rows; they hold as long as the map is not changed,
    // which is so for this call.
    std::vector<resolution_counts::const_iterator> rows;
    rows.reserve(counts.size());
    for (auto row = counts.begin(); row != counts.end(); ++row)
        rows.push_back(row);
    // the map holds each row once in the order of value and paper, which breaks the last ties
    std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
        // Most pages first, then most files: 120 pages at 300 dpi come before 40 pages at 600.
        if (a->second.pages != b->second.pages)
            return a->second.pages > b->second.pages;
        return a->second.files > b->second.files;
    });
    std::string text;
    // The column widths add up to 40 characters with the line end, so there is room for wider
    // values; snprintf would cut a row at 95, line end included.
    char line[96];
    std::snprintf(line, sizeof line, "%8s  %-7s %10s %10s\n", "dpi", "paper", "pages", "files");
    text += line;
    for (const auto &row : rows) {
        std::snprintf(line, sizeof line, "%8d  %-7s %10ld %10ld\n",
                      static_cast<int>(row->first.first), row->first.second.c_str(),
                      row->second.pages, row->second.files);
        text += line;
    }
    return text;
}

// Adds field by field, so a new field of check_counts needs its line here. No lock is taken: the
// total must not be shared with another thread during the call.
void add_check_counts(check_counts &total, const check_counts &counts)
{
    total.pages_passed += counts.pages_passed;
    total.pages_failed += counts.pages_failed;
    total.pages_unchecked += counts.pages_unchecked;
    total.files_passed += counts.files_passed;
    total.files_failed += counts.files_failed;
    total.files_unchecked += counts.files_unchecked;
    total.files_unread += counts.files_unread;
}

std::string check_counts_text(const check_counts &c)
{
    // Only a count of 1 takes the singular: 1 passed and 0 failed give "1 page passes, 0 fail, ".
    // The text has no line end; the callers add what follows.
    const auto n = [](long count) { return std::to_string(count); };
    return n(c.pages_passed) + (c.pages_passed == 1 ? " page passes, " : " pages pass, ") +
           n(c.pages_failed) + (c.pages_failed == 1 ? " fails, " : " fail, ") +
           n(c.pages_unchecked) + " unchecked; " + n(c.files_passed) +
           (c.files_passed == 1 ? " file passes, " : " files pass, ") + n(c.files_failed) +
           (c.files_failed == 1 ? " fails, " : " fail, ") + n(c.files_unchecked) + " unchecked, " +
           n(c.files_unread) + " could not be read";
}

namespace
{

// The summary line of a check, and its counts per folder with --depth.
void write_check_summary(const run_summary &s)
{
    // Built as one whole line with its end, unlike the list's and the rewrite's, which
    // write_summary leaves open for more counts.
    std::string line = std::string(program) + ": " + check_counts_text(s.checks);
    if (s.without_pages > 0)
        line += ", " + std::to_string(s.without_pages) + " without pages";
    if (s.repeats > 0)
        line += ", " + std::to_string(s.repeats) + " repeats left out";
    std::fputs((line + "\n").c_str(), stderr);
    std::string tables;
    for (const auto &[folder, counts] : s.checks_by_folder)
        tables += folder + ": " + check_counts_text(counts) + "\n";
    // The summary is flushed first, so that where both streams reach one terminal it stands above
    // the tables. With no folders the other branch writes an empty text, which is nothing.
    if (!tables.empty() && s.tables_on_standard_output) {
        std::fflush(stderr);
        if (!write_output(tables.c_str(), tables.size()))
            write_error_text(failure_line("Cannot write to standard output", nullptr, errno));
    } else {
        std::fputs(tables.c_str(), stderr);
    }
}

} // namespace

void write_summary(const run_summary &s)
{
    // The comparison also guards the unsigned s.found - s.taken: 100 taken of 120 found gives 20.
    // An abandoned walk has its own wording, since its number of files found is not the total.
    if (s.taken < s.found && s.walk_abandoned)
        std::fprintf(stderr,
                     "%s: stopped with %zu of the %zu files found so far not taken, and the walk "
                     "not finished\n",
                     program, s.found - s.taken, s.found);
    else if (s.taken < s.found)
        std::fprintf(stderr, "%s: stopped with %zu of %zu files not taken\n", program,
                     s.found - s.taken, s.found);
    // The check is tested before the list, so it wins if both are set. The other two branches
    // leave their line open for the counts below.
    if (s.check)
        write_check_summary(s);
    else if (s.list)
        std::fprintf(stderr, "%s: %zu files listed, %ld pages, %zu without pages, %zu failed",
                     program, s.taken, s.pages, s.without_pages, s.failed);
    else
        std::fprintf(stderr,
                     "%s: %zu files taken, %ld pages rewritten, %ld kept, %zu without pages, "
                     "%zu failed",
                     program, s.taken, s.pages, s.kept, s.without_pages, s.failed);
    if (s.no_value > 0)
        std::fprintf(stderr, ", %zu without a value", s.no_value);
    // A check has already named its repeats in its own line.
    if (s.repeats > 0 && !s.check)
        std::fprintf(stderr, ", %zu repeats left out", s.repeats);
    if (s.resumed)
        std::fprintf(stderr, ", %zu done before", s.done_before);
    // Ends the line left open above; the check's line has its end already.
    if (!s.check)
        std::fputs(s.rehearsal ? " (dry run: nothing written)\n" : "\n", stderr);
    // This table of the whole list stays on standard error even when the folders' tables go to
    // standard output.
    if (s.list && s.pages > 0)
        std::fputs(resolution_table(s.resolutions).c_str(), stderr);
    // each folder's table, for a list with --depth
    std::string tables;
    for (const auto &[folder, counts] : s.resolutions_by_folder)
        tables += shown_name(folder) + "\n" + resolution_table(counts);
    if (!tables.empty() && s.tables_on_standard_output) {
        std::fflush(stderr);
        // write_error_text takes error_lock, so this function must not be called or changed to run
        // with the lock held.
        if (!write_output(tables.c_str(), tables.size()))
            write_error_text(failure_line("Cannot write to standard output", nullptr, errno));
    } else {
        std::fputs(tables.c_str(), stderr);
    }
    // A pattern that left out nothing in a whole walk is likely mistyped.
    if (!s.stopped && !s.walk_abandoned)
        for (const std::string &pattern : s.unmatched_excludes)
            std::fprintf(stderr, "%s: --exclude '%s' left out nothing\n", program, pattern.c_str());
    // Written as it is, so the text has to bring its own line ends; an empty one prints nothing.
    std::fputs(s.unmet_rows.c_str(), stderr);
    // Quoted once for the messages below, and kept in a variable so that its c_str() stays valid
    // in them.
    const std::string report = shown_name(s.report);
    if (s.failed > 0 && !s.report.empty() && !s.check)
        std::fprintf(stderr, "%s: the failed files have rows marked failed in %s\n", program,
                     report.c_str());
    // Where the next step is plain, it is said once.
    if (s.not_writable > 0)
        std::fprintf(stderr,
                     "%s: %zu files could not be opened for writing by this user: check their "
                     "permissions and owner, then resume or run again\n",
                     program, s.not_writable);
    // Each hint depends on its own count, so one run can print several of them.
    if (s.read_only_system > 0)
        std::fprintf(stderr,
                     "%s: %zu files are on a file system mounted read-only: mount it for "
                     "writing, then resume or run again\n",
                     program, s.read_only_system);
    // Their files are somewhere the run did not look, or nowhere: a second run is needed.
    if (s.gone > 0)
        std::fprintf(stderr,
                     "%s: %zu entries vanished during the run, moved or removed meanwhile: resume "
                     "or run again to take them\n",
                     program, s.gone);
    if (s.not_djvu > 0)
        std::fprintf(stderr,
                     "%s: %zu files are not DjVu documents, whatever their names: rename them, or "
                     "leave them out with --exclude\n",
                     program, s.not_djvu);
    // A file that fails before its first write is left as it was, which the user needs to know;
    // a list or a check, which no resume goes on with, is run again.
    if (s.cut_short > 0)
        std::fprintf(stderr,
                     "%s: %zu files are cut short (Premature end of file) and were left as they "
                     "were: restore them from their source, then %s\n",
                     program, s.cut_short, s.list || s.check ? "run again" : "resume or run again");
    // The limits 25 and 1200 are part of the text here and in the next hint, so a change of the
    // range has to reach both.
    if (s.fit_out_of_range > 0)
        std::fprintf(stderr,
                     "%s: %zu files would get a value outside 25 to 1200 from --fit and were left "
                     "as they were: give --fit another size for them, or leave them out with "
                     "--exclude\n",
                     program, s.fit_out_of_range);
    if (s.value_out_of_range > 0)
        std::fprintf(stderr,
                     "%s: %zu files would get a value outside 25 to 1200 from the table and were "
                     "left as they were: give their rows another value, or leave them out with "
                     "--exclude\n",
                     program, s.value_out_of_range);
    if (s.in_use > 0)
        std::fprintf(stderr,
                     "%s: %zu files were in use by another run and were left as they were: once "
                     "it has ended, resume or run again\n",
                     program, s.in_use);
    // A stopped run that changes pages says how to go on.
    if (s.stopped && !s.list && !s.rehearsal) {
        // Resuming is tested first: that command goes on as it stands, even with a report set.
        // Next comes a run with a report, which needs --resume in its place; the last two rely on
        // pages that already hold their value being kept.
        if (s.resumed)
            std::fprintf(stderr, "%s: to go on, run the same command again\n", program);
        else if (!s.report.empty())
            std::fprintf(stderr,
                         "%s: to go on, run the same command with --resume %s in place of "
                         "--report %s\n",
                         program, report.c_str(), report.c_str());
        else if (s.new_dpi > 0)
            std::fprintf(stderr,
                         "%s: to go on, run the same command again: the pages that hold %d "
                         "already are kept (with --report FILE, a run can be resumed)\n",
                         program, static_cast<int>(s.new_dpi));
        else
            std::fprintf(stderr,
                         "%s: to go on, run the same command again: the pages that hold their "
                         "value already are kept (with --report FILE, a run can be resumed)\n",
                         program);
    }

    std::fflush(stderr);
}

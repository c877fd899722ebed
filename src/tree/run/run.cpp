#include "tree/run/run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "chunk_walk.h"
#include "file_run.h"
#include "tree/find/finder.h"
#include "tree/records/journal.h"
#include "tree/records/report.h"
#include "tree/rules/check_rule.h"
#include "tree/rules/paper.h"
#include "tree/rules/settings.h"
#include "tree/rules/value_table.h"
#include "tree/run/job.h"
#include "tree/text/failure.h"
#include "tree/text/messages.h"

namespace
{

// The folder a listed file is counted under with --depth: its PATH and the first depth folders
// below it, or fewer where the file lies higher; for a file named alone, its own folder.
std::string folder_of(const std::string &path, std::size_t below, long depth)
{
    const std::size_t last = path.find_last_of('/');
    if (below == 0 || below > path.size())
        return last == std::string::npos ? "." : path.substr(0, last == 0 ? 1 : last);
    std::size_t end = below - 1; // the end of the PATH
    for (long level = 0; level < depth; ++level) {
        const std::size_t next = path.find('/', end + 1);
        if (next == std::string::npos)
            break;
        end = next;
    }
    return path.substr(0, end);
}

// Whether the file has been taken already; records it when it may be reached again.
bool taken_before(files_taken &taken, const file_identity &identity, std::uint64_t links)
{
    if (!taken.every_file && links < 2)
        return false;
    const std::lock_guard<std::mutex> hold(taken.lock);
    return !taken.identities.emplace(identity.device, identity.inode).second;
}

} // namespace

// No further file is taken; the jobs that wait for one end at once.
void stop_run(run &r)
{
    r.stop.stopping = true;
    r.files.stop_handing_on();
}

namespace
{

// How a file's taking ended; pending: its first record is handed in, and its second pass waits.
enum class outcome { walked, repeat, the_report, done_earlier, pending };

// With --fit, what the rule makes of each page, and the value it gets: its own where it is kept
// or fails.
void fit_pages(file_job &job)
{
    for (field_found &field : job.fields) {
        field.fit = fit_page(job.settings->fit, field.width, field.height, field.old_dpi);
        field.new_dpi =
            field.fit.outcome == fit_outcome::fitted
                ? static_cast<std::int32_t>(std::min<std::int64_t>(field.fit.dpi, INT32_MAX))
                : field.old_dpi;
    }
}

// Why --fit leaves a page as it was and fails its file; empty for a page it keeps or fits. A
// page that no value in range fits fails too.
std::string fit_failure_of(const file_job &job, const field_found &field)
{
    const fit_rule &rule = job.settings->fit;
    if (field.fit.outcome == fit_outcome::ambiguous || field.fit.outcome == fit_outcome::fits_none)
        return fit_failure_text(rule, field.width, field.height, field.old_dpi);
    if (field.fit.outcome == fit_outcome::fitted && (field.new_dpi < 25 || field.new_dpi > 1200))
        return "Resolution for " + rule.sizes[field.fit.size].text +
               " out of range: " + std::to_string(field.new_dpi);
    return "";
}

// Fails the file, before any write, at its first page among those --from chooses that --fit
// cannot give a value: no page of it is written, and a person decides. A page of a book is named.
void fail_unfitted_page(file_job &job)
{
    std::int32_t number = 0;
    for (const field_found &field : job.fields) {
        ++number;
        const std::vector<std::int32_t> &from = job.settings->from;
        if (!from.empty() && std::find(from.begin(), from.end(), field.old_dpi) == from.end())
            continue;
        std::string why = fit_failure_of(job, field);
        if (why.empty())
            continue;
        if (field.fit.outcome != fit_outcome::fitted && job.fields.size() > 1)
            why += " (page " + std::to_string(number) + ")";
        fail_walk(job.walk, why.c_str(), 0);
    }
}

// What --fit makes of a listed page, as its row holds it: the value it would get (its own when
// kept), or the reason it would fail its file.
void fit_seen(const file_job &job, const field_found &field, page_seen *page)
{
    if (field.fit.outcome == fit_outcome::ambiguous || field.fit.outcome == fit_outcome::fits_none)
        page->reason = fit_failure_of(job, field);
    else
        page->new_dpi = field.fit.outcome == fit_outcome::fitted ? field.fit.dpi : field.old_dpi;
}

// The same as the end of the page's line: ", 300 dpi to fit a4", ", kept at 300 dpi, fits a4", or
// the reason.
std::string fit_seen_text(const file_job &job, const field_found &field, const page_seen &page)
{
    if (!page.reason.empty())
        return ", " + page.reason;
    const std::string &size = job.settings->fit.sizes[field.fit.size].text;
    if (field.fit.outcome == fit_outcome::kept)
        return ", kept at " + std::to_string(page.new_dpi) + " dpi, fits " + size;
    return ", " + std::to_string(page.new_dpi) + " dpi to fit " + size;
}

// A row of a file's census: a resolution, the paper its pages measure at it, and its pages.
struct census_row {
    std::int32_t dpi;
    const char *paper;
    long pages;
};

// Counts a page in its file's census.
void count_page(std::vector<census_row> &census, std::int32_t dpi, const char *paper)
{
    if (*paper == '\0')
        paper = "none";
    const auto row = std::find_if(census.begin(), census.end(), [&](const census_row &r) {
        return r.dpi == dpi && std::strcmp(r.paper, paper) == 0;
    });
    if (row != census.end())
        ++row->pages;
    else
        census.push_back({dpi, paper, 1});
}

// Adds a file's census to a table: each row's pages, and the file once in each of its rows.
void add_census(resolution_counts &table, const std::vector<census_row> &census)
{
    for (const census_row &row : census) {
        resolution_count &count = table[{row.dpi, row.paper}];
        count.pages += row.pages;
        ++count.files;
    }
}

// Lists the pages of a file walked whole: one line each, in one write, and their rows.
void list_pages(file_job &job, const std::string &path, std::size_t below)
{
    std::string lines, rows;
    std::int32_t number = 0;
    std::vector<census_row> census;
    for (const field_found &field : job.fields) {
        page_seen page{++number,
                       field.width,
                       field.height,
                       field.old_dpi,
                       0,
                       paper_measured(field.width, field.height, field.old_dpi),
                       ""};
        if (fits_paper(*job.settings))
            fit_seen(job, field, &page);
        else if (takes_values(*job.settings) && !job.no_value && field.new_dpi > 0)
            page.new_dpi = field.new_dpi;
        const std::string w = inches(page.width, page.dpi), h = inches(page.height, page.dpi);
        lines += path;
        lines += ": page " + std::to_string(page.number) + ", " + std::to_string(page.width) + "x" +
                 std::to_string(page.height) + " pixels, " + std::to_string(page.dpi) + " dpi";
        if (w.empty()) {
            lines += ", no size";
        } else {
            lines += ", ";
            lines += w;
            lines += "x";
            lines += h;
            lines += " inches";
            if (*page.paper != '\0')
                lines.append(" (").append(page.paper).append(")");
        }
        if (fits_paper(*job.settings))
            lines += fit_seen_text(job, field, page);
        else if (page.new_dpi > 0)
            lines += ", " + std::to_string(page.new_dpi) + " dpi by the table";
        lines += "\n";
        rows += page_row(path, page, job.owner->report.json());
        count_page(census, page.dpi, page.paper);
    }
    if (!job.settings->quiet && !lines.empty())
        write_line(job, lines, "Cannot write the list");
    if (lines.empty())
        return;
    job.owner->report.write_rows(rows);
    listed_resolutions &listed = job.owner->listed;
    const std::lock_guard<std::mutex> hold(listed.lock);
    add_census(listed.all, census);
    if (job.settings->depth >= 0)
        add_census(listed.by_folder[folder_of(path, below, job.settings->depth)], census);
}

// Adds a file's verdicts to the run's, and with --depth to its folder's.
void add_checked(file_job &job, const std::string &path, std::size_t below,
                 const check_counts &counts)
{
    checked_pages &checked = job.owner->checked;
    const std::lock_guard<std::mutex> hold(checked.lock);
    add_check_counts(checked.all, counts);
    if (job.settings->depth >= 0)
        add_check_counts(checked.by_folder[folder_of(path, below, job.settings->depth)], counts);
}

// Gives each page of a file walked whole its verdict against the file's rule: a line for each
// page that breaks it, unless -q, all in one write; a row for each page; and the counts. A file
// that no rule takes is unchecked, page by page.
void check_pages(file_job &job, const std::string &path, std::size_t below)
{
    if (job.fields.empty())
        return;
    const check_rule *rule = rule_of_file(*job.settings->checks, path, below);
    const bool rows_kept = job.owner->report.kept();
    const std::string pages = std::to_string(job.fields.size());
    std::string lines, rows;
    check_counts counts;
    std::int32_t number = 0;
    for (const field_found &field : job.fields) {
        ++number;
        const std::string why =
            rule != nullptr ? page_breaks(*rule, field.width, field.height, field.old_dpi) : "";
        const char *verdict = rule == nullptr ? "unchecked" : why.empty() ? "pass" : "fail";
        ++(rule == nullptr ? counts.pages_unchecked
           : why.empty()   ? counts.pages_passed
                           : counts.pages_failed);
        // the reason, where the rule does not say it alone
        if (!why.empty() && !job.settings->quiet) {
            lines += path;
            lines += ": page " + std::to_string(number) + " of ";
            lines += pages;
            lines += ", " + std::to_string(field.old_dpi) + " dpi: breaks ";
            lines += rule->text;
            if (why != "not " + rule->text)
                lines += ": " + why;
            lines += "\n";
        }
        if (rows_kept)
            rows += check_row({path, number, field.old_dpi, field.width, field.height,
                               rule != nullptr ? rule->text : "", verdict, why},
                              job.owner->report.json());
    }
    ++(rule == nullptr           ? counts.files_unchecked
       : counts.pages_failed > 0 ? counts.files_failed
                                 : counts.files_passed);
    if (!lines.empty())
        write_line(job, lines, "Cannot write the list");
    job.owner->report.write_rows(rows);
    add_checked(job, path, below, counts);
}

// Each page's value from the table of --values: its page's row, else its file's row; a page that
// neither names keeps its value. A file that no row names is left as it is (no_value). A page
// row beyond the file's pages, or a value out of range, fails the file before any write: the
// table does not describe it.
void give_table_values(file_job &job, const std::string &path)
{
    const value_table::file_rows rows = job.settings->values->rows_of(path);
    job.no_value = rows.count == 0;
    for (field_found &field : job.fields)
        field.new_dpi = -1;
    for (std::size_t i = 0; i < rows.count; ++i) {
        const value_table::row &r = rows.first[i];
        if (r.page == 0) {
            for (field_found &field : job.fields)
                field.new_dpi = r.value;
            continue;
        }
        if (static_cast<std::size_t>(r.page) > job.fields.size()) {
            const std::size_t pages = job.fields.size();
            const std::string message = "The table of values names page " + std::to_string(r.page) +
                                        "; the file has " + std::to_string(pages) +
                                        (pages == 1 ? " page" : " pages");
            fail_walk(job.walk, message.c_str(), 0);
        }
        job.fields[static_cast<std::size_t>(r.page) - 1].new_dpi = r.value;
    }
    for (field_found &field : job.fields) {
        if (field.new_dpi < 0) {
            field.new_dpi = field.old_dpi;
        } else if (field.new_dpi < 25 || field.new_dpi > 1200) {
            const std::string message =
                "Value from the table out of range: " + std::to_string(field.new_dpi);
            fail_walk(job.walk, message.c_str(), 0);
        }
    }
}

// Takes one file in two passes over one open of it. The first walks it whole, recording each
// field; a file that fails there is left wholly as it was. Only a file with a page to change is
// written, in the second pass; a rehearsal asks whether it could be, and writes the lines the
// rewrite would write. A run that may write opens each file for update (which writes nothing by
// itself), or read-only where the user may not write it: that file can still be checked, and
// fails only when it has a page to change.
outcome take_document(file_job &job, const found_file &f)
{
    const bool may_write = job.settings->kind == run_kind::rewrite;
    int update_refused = 0;
    file_facts facts;
    // a check leaves each file's time of access as it was, where the system lets it
    job.walk.descriptor = job.settings->kind == run_kind::check
                              ? open_found_file(f, open_purpose::look, &facts)
                              : open_found_file(f, may_write, &facts);
    if (job.walk.descriptor < 0 && may_write && read_only_will_do(errno)) {
        update_refused = errno;
        job.walk.descriptor = open_found_file(f, false, &facts);
    }
    // A file that its directory's listing named, and that is gone now, vanished during the run.
    if (job.walk.descriptor < 0)
        fail_walk(job.walk,
                  f.dir != nullptr && vanished_error(errno) ? vanished_reason
                                                            : "Cannot open djvu file.",
                  errno);
    // A FIFO is never read: it may never end.
    if ((f.dir != nullptr || facts.fifo) && !facts.regular)
        fail_walk(job.walk, "Not a regular file", 0);
    job.identity = facts.identity;
    // The run's own report and journal, met in a tree, are passed over.
    run &owner = *job.owner;
    const bool own =
        owner.report.is_the_report(facts.identity) || owner.journal.is_the_journal(facts.identity);
    if (own || taken_before(owner.taken, facts.identity, facts.links)) {
        close_after_failure(job);
        return own ? outcome::the_report : outcome::repeat;
    }
    if (facts.links > 1 && owner.report.done_by_earlier_run(facts.identity)) {
        close_after_failure(job);
        return outcome::done_earlier;
    }
    // Two runs never rewrite one file at once: the one that comes second fails it at once, and
    // neither report says what the file does not hold.
    if (may_write && update_refused == 0 && !lock_for_run(job.walk.descriptor))
        fail_walk(job.walk, "File in use by another run", 0);
    // Offsets in the walk are signed 32-bit; a longer file would make them wrap.
    if (facts.size > INT32_MAX)
        fail_walk(job.walk, "File too large", 0);
    job.walk.window_size = 0;
    job.walk.window_reads = 0;
    job.waited = false;
    walk_document(job.walk, static_cast<std::int32_t>(facts.size));
    job.first_pass_done = true;
    if (fits_paper(*job.settings))
        fit_pages(job);
    if (takes_values(*job.settings) && !job.fields.empty())
        give_table_values(job, f.path);

    if (job.settings->kind == run_kind::list) {
        close_file(job);
        list_pages(job, f.path, f.below);
        return outcome::walked;
    }
    if (job.settings->kind == run_kind::check) {
        close_file(job);
        check_pages(job, f.path, f.below);
        return outcome::walked;
    }
    std::vector<field_found> changes;
    std::copy_if(job.fields.begin(), job.fields.end(), std::back_inserter(changes),
                 [&job](const field_found &field) {
                     return page_to_change(*job.settings, field.old_dpi, field.new_dpi);
                 });
    if (fits_paper(*job.settings))
        fail_unfitted_page(job);
    if (changes.empty() || job.settings->kind == run_kind::dry_run)
        close_file(job);
    if (changes.empty())
        return outcome::walked;
    if (job.settings->kind == run_kind::dry_run) {
        if (!could_open_for_writing(f.dir.get(),
                                    f.dir != nullptr ? f.name.c_str() : f.path.c_str()))
            fail_walk(job.walk, "Cannot open djvu file.", errno);
        for (const field_found &field : changes) {
            write_change_line_of(job, field.old_dpi, field.new_dpi);
            ++job.pages;
        }
        return outcome::walked;
    }
    if (update_refused != 0)
        fail_walk(job.walk, "Cannot open djvu file.", update_refused);
    // Known now, it fails the file before its first write rather than after its last.
    if (job.settings->keep_times && !facts.times_settable)
        fail_walk(job.walk, "Cannot give the file its times back", EPERM);
    job.changes = std::move(changes);
    job.times = facts.times;
    if (job.hand_in_first) {
        begin_rewrite(job);
        return outcome::pending;
    }
    rewrite_fields(job, f);
    return outcome::walked;
}

std::string old_values_of_file(const file_job &job)
{
    std::string text;
    for (const field_found &field : job.fields)
        text += (text.empty() ? "" : " ") + std::to_string(field.old_dpi);
    return text;
}

// The report's new column: the run's value, or with --fit or --values the value each page holds
// after the run, in order, blank-separated; a file never walked has none.
std::string new_values_of_file(const file_job &job)
{
    if (!fits_paper(*job.settings) && !takes_values(*job.settings))
        return std::to_string(job.settings->new_dpi);
    if (!job.first_pass_done)
        return "";
    std::string text;
    for (const field_found &field : job.fields) {
        const bool changes = page_to_change(*job.settings, field.old_dpi, field.new_dpi);
        text += (text.empty() ? "" : " ") + std::to_string(changes ? field.new_dpi : field.old_dpi);
    }
    return text;
}

// A file between the two halves of its taking: what its row says so far, how its walk ended, and
// its failure's line; over when nothing further is done with it.
struct taking {
    file_row row;
    const found_file *file = nullptr; // the walk's, held until the file's taking ends
    outcome done = outcome::walked;
    std::string failure_line_text;
    bool over = false;
};

// A file's failure: its row and the counts the summary's hints need.
void note_failure(file_job &job, const found_file &f, taking &t, const file_failure &failure)
{
    // A stop that ended a wait of the file's (a line to a pipe that nobody reads, a terminal held)
    // interrupted the run, not the file: the file, its fields given back, is left for a resume
    // with no row and no line, as are the files the stop left untaken. One whose fields could not
    // all be given back keeps its failure.
    if (failure.error == EINTR && job.owner->stop.signal != 0 && job.pages == 0) {
        close_after_failure(job);
        t.over = true;
        return;
    }
    t.row.failure = failure.text;
    t.row.reason = failure.reason;
    t.failure_line_text = failure.line;
    close_after_failure(job);
    // Out of descriptors, every further file would fail the same way: the run ends here,
    // and this file, left as it was and without a row, is taken again by a resume.
    run_counts &counts = job.owner->counts;
    if (failure.reason == "Not a DjVu file")
        ++counts.not_djvu;
    else if (failure.reason == "Premature end of file")
        ++counts.cut_short;
    else if (failure.reason == "File in use by another run")
        ++counts.in_use;
    else if (failure.reason.rfind("Resolution for ", 0) == 0 &&
             failure.reason.find(" out of range: ") != std::string::npos)
        ++counts.fit_out_of_range;
    else if (failure.reason.rfind("Value from the table out of range: ", 0) == 0)
        ++counts.value_out_of_range;
    else if (failure.reason == "Cannot open djvu file." && failure.error == EROFS)
        ++counts.read_only_system;
    else if (failure.reason == "Cannot open djvu file." &&
             (failure.error == EACCES || failure.error == EPERM))
        ++counts.not_writable;
    if (failure.error == EMFILE || failure.error == ENFILE) {
        write_error_text(
            failure_line("Out of open files: the run stops here", f.path.c_str(), failure.error));
        job.owner->stop.out_of_memory = true;
        stop_run(*job.owner);
        t.over = true;
        return;
    }
}

// The first half of a file's taking: up to its second pass, which it makes too unless the job
// hands its first record in (outcome::pending).
void begin_found_file(file_job &job, const found_file &f, taking &t)
{
    t = taking{};
    t.file = &f;
    // the row's path only for a report: a run without one makes no row
    run &owner = *job.owner;
    t.row = file_row{owner.report.kept() ? f.path : std::string(), "", 0, 0, "", "", "", ""};
    job.pages = 0;
    job.line_refused = false;
    job.journal_refused = false;
    job.first_field_begun = false;
    job.all_fields_begun = false;
    job.fields_written = false;
    job.times_after_kept = false;
    job.no_value = false;
    if (owner.report.done_by_earlier_run(f.path)) {
        if (takes_values(owner.settings))
            owner.settings.values->note_file_elsewhere(f.path);
        ++owner.counts.done_before;
        t.over = true;
        return;
    }
    job.fields.clear();
    job.first_pass_done = false;
    if (f.repeat) {
        t.done = outcome::repeat;
    } else if (!f.failure.empty()) {
        t.row.failure = f.failure;
        t.row.reason = f.reason;
        t.failure_line_text = f.line;
    } else {
        job.walk.path = f.path.c_str();
        job.walk.infos_met = 0;
        try {
            t.done = take_document(job, f);
        } catch (const file_failure &failure) {
            note_failure(job, f, t, failure);
        }
    }
}

// The second pass of a file whose first record was handed in.
void rewrite_pending_file(file_job &job, const found_file &f, taking &t)
{
    t.done = outcome::walked;
    try {
        rewrite_fields(job, f);
    } catch (const file_failure &failure) {
        note_failure(job, f, t, failure);
    }
}

// A file's row: at once, or once the files written before it are on the disk, and it too when
// it was written (with its record of the times it was left with), when the run syncs.
void write_row(file_job &job, const std::string &row, bool written)
{
    run &owner = *job.owner;
    if (!owner.written.started()) {
        owner.report.write_rows(row);
        return;
    }
    owner.written.hand_in(
        written_file{written, job.identity.device, written ? job.walk.path : std::string(), row,
                     written && job.times_after_kept, job.identity, job.times_after});
}

// A file's row of a check: a file that could not be read, holds no page or was taken already,
// with the rule that would have been its own.
std::string check_file_row(const file_job &job, const taking &t)
{
    const check_rule *rule = rule_of_file(*job.settings->checks, t.file->path, t.file->below);
    const std::string result = t.row.result;
    const char *verdict = result == "failed" ? "unreadable" : t.row.result;
    return check_row({t.row.path, 0, 0, 0, 0, rule != nullptr ? rule->text : "", verdict,
                      result == "failed" ? t.row.reason : ""},
                     job.owner->report.json());
}

// A file's row, as the run's kind makes it.
std::string file_row_text(const file_job &job, const taking &t)
{
    const run_kind kind = job.settings->kind;
    const bool json = job.owner->report.json();
    return kind == run_kind::check  ? check_file_row(job, t)
           : kind == run_kind::list ? file_row_of_list(t.row, json)
                                    : report_row(t.row, from_values_text(*job.settings), json);
}

// The second half: the file's row, its line on standard error, and the counts.
void end_found_file(file_job &job, taking &t)
{
    if (t.over)
        return;
    run &owner = *job.owner;
    run_counts &counts = owner.counts;
    // A line or a record that could not be delivered: every further file would fail the same
    // way.
    if (job.line_refused || job.journal_refused) {
        owner.stop.output_refused = true;
        stop_run(owner);
    }
    if (t.done == outcome::the_report) {
        ++counts.passed_over;
        return;
    }
    if (t.done == outcome::done_earlier) {
        if (takes_values(owner.settings))
            owner.settings.values->note_file_elsewhere(job.walk.path);
        ++counts.done_before;
        return;
    }
    const bool check = job.settings->kind == run_kind::check;
    const bool list = job.settings->kind == run_kind::list || check;
    if (t.done == outcome::repeat) {
        t.row.result = "repeat";
        if (owner.report.kept())
            write_row(job, file_row_text(job, t), false);
        ++counts.repeats;
        return;
    }
    const bool failed = !t.row.failure.empty();
    const auto pages_found = static_cast<std::int32_t>(job.fields.size());
    // The first pass ended: every page's value was found, whatever the second did.
    if (job.first_pass_done && owner.report.kept())
        t.row.old_values = old_values_of_file(job);
    t.row.pages = job.pages;
    t.row.kept = failed || list ? 0 : pages_found - job.pages;
    if (!list && owner.report.kept())
        t.row.new_values = new_values_of_file(job);
    // a rehearsal's pages are only ever would-be rewritten
    const char *rewritten = job.settings->kind == run_kind::dry_run ? "would-rewrite" : "rewritten";
    t.row.result = failed             ? "failed"
                   : pages_found == 0 ? "no-pages"
                   : job.no_value     ? "no-value"
                   : job.pages > 0    ? rewritten
                   : list             ? "listed"
                                      : "unchanged";
    if (failed)
        write_error_text(t.failure_line_text);
    const bool no_value = !failed && pages_found > 0 && job.no_value;
    if (no_value) {
        if (!list)
            t.row.reason = "no value";
        write_error_text(std::string(program) + ": " + shown_name(job.walk.path) +
                         ": no value: no row of the table names it; left as it is\n");
        ++counts.no_value;
    }
    // A listed file's pages have their rows already. A file rewritten is named so, in its row and
    // its record of its times after, only once its writes are on the disk, when the run syncs.
    // The rows of the other files wait with them, in the order of the files.
    if ((!list || failed || pages_found == 0) && owner.report.kept())
        write_row(job, file_row_text(job, t), !failed && job.fields_written);
    else if (job.times_after_kept && !failed)
        write_row(job, "", true);
    if (owner.report.refused())
        stop_run(owner);

    counts.pages_rewritten += list ? (failed ? 0 : pages_found) : job.pages;
    counts.pages_kept += t.row.kept;
    if (failed)
        ++counts.failures;
    else
        ++counts.files_done;
    if (failed && check) {
        check_counts unread;
        unread.files_unread = 1;
        add_checked(job, t.file->path, t.file->below, unread);
    }
    if (failed && t.row.reason == vanished_reason)
        ++counts.vanished;
    if (!failed && pages_found == 0)
        ++counts.files_without_pages;
    if (progress_shown())
        draw_progress(progress_counts{counts.files_done + counts.failures,
                                      owner.files.files_found(), counts.pages_rewritten,
                                      counts.failures, owner.files.is_over()},
                      false);
}

void take_found_file(file_job &job, const found_file &f)
{
    taking t;
    begin_found_file(job, f, t);
    if (!t.over && t.done == outcome::pending)
        rewrite_pending_file(job, f, t);
    end_found_file(job, t);
}

// A job's file: the walk hands it the fields, and its failures leave the walk as file_failure.
// Where tessrez walks on and finds no page, a tree run refuses: its report then tells the files
// that are not DjVu, and the pages that cannot be rewritten, from those that hold none.
void prepare_job(file_job &job, run &owner)
{
    job.owner = &owner;
    job.settings = &owner.settings;
    job.walk.strict = true;
    job.walk.on_field = record_field;
    job.walk.on_failure = throw_walk_failure;
    job.walk.front = &job;
}

// A job that takes several files at once: each slot holds one file, its walk and its taking, and
// stays where it is, as the walk's path points into it.
struct slot {
    file_job job;
    found_file f;
    taking t;
};

// A job's files, as the walk hands them on. With a journal and more than one job, the job takes
// a few at once: it walks each, hands in its first record, and waits for their records together
// before it writes their fields, so that the jobs do not queue on the journal's writes once a
// file. A file waits so only for files the walk has ready: the job never waits for the walk with
// a file half taken, and finishes its files before it stops.
void take_found_files(run &owner)
{
    std::vector<slot> slots(files_at_once(owner.settings));
    for (slot &s : slots) {
        prepare_job(s.job, owner);
        s.job.hand_in_first = slots.size() > 1;
    }
    finder::hand hand;
    std::size_t pending = 0; // the slots before it hold files whose first record is handed in
    const auto finish_pending = [&slots, &pending] {
        for (std::size_t i = 0; i < pending; ++i) {
            rewrite_pending_file(slots[i].job, slots[i].f, slots[i].t);
            end_found_file(slots[i].job, slots[i].t);
        }
        pending = 0;
    };
    begin_job_thread();
    struct job_thread_end {
        ~job_thread_end() { end_job_thread(); }
    } ends;
    try {
        while (!owner.stop.stopping) {
            slot &s = slots[pending];
            if (!owner.files.next_file(s.f, pending == 0, &hand)) {
                if (pending == 0)
                    break;
                finish_pending();
                continue;
            }
            begin_found_file(s.job, s.f, s.t);
            if (s.t.over || s.t.done != outcome::pending) {
                end_found_file(s.job, s.t);
            } else if (++pending == slots.size()) {
                finish_pending();
            }
        }
        finish_pending();
    } catch (const std::bad_alloc &) {
        // the files in progress have no row, and are taken again by a resume
        for (slot &s : slots)
            close_after_failure(s.job);
        write_error_text(std::string(program) + ": Out of memory: the run stops here\n");
        owner.stop.out_of_memory = true;
        stop_run(owner);
    }
}

} // namespace

void stop_on_signal(run &r, int signal, const char *name)
{
    r.stop.signal = signal;
    write_error_text(std::string(program) + ": " + name +
                     ": stopping once the files in progress are done; a second signal ends at "
                     "once\n");
    r.files.abandon();
    stop_run(r);
}

void take_file(run &r, const found_file &f)
{
    file_job job;
    prepare_job(job, r);
    take_found_file(job, f);
}

void run_jobs(run &r)
{
    std::vector<std::thread> workers;
    for (long j = 1; j < r.settings.jobs; ++j) {
        try {
            workers.emplace_back(take_found_files, std::ref(r));
        } catch (const std::system_error &) {
            break;
        }
    }
    take_found_files(r);
    for (std::thread &w : workers)
        w.join();
}

bool run_ended_early(const run &r)
{
    return r.stop.out_of_memory || r.stop.output_refused || r.report.refused();
}

run_summary summary_of_run(run &r)
{
    const tree_options &settings = r.settings;
    const run_counts &counts = r.counts;
    run_summary s;
    s.list = settings.kind == run_kind::list;
    s.rehearsal = settings.kind == run_kind::dry_run;
    s.resumed = settings.resume_path != nullptr;
    s.walk_abandoned = r.files.was_abandoned();
    s.taken = counts.files_done + counts.failures;
    // the files done before: those the walk left out as it listed them, and those a job found
    // done (a listed path, a file of many names)
    s.done_before = counts.done_before + r.files.files_done_before();
    s.found = r.files.files_found() - counts.repeats - counts.passed_over - s.done_before;
    s.pages = counts.pages_rewritten;
    s.kept = counts.pages_kept;
    s.without_pages = counts.files_without_pages;
    s.failed = counts.failures;
    s.repeats = counts.repeats;
    s.gone = counts.vanished;
    s.stopped = r.stop.signal != 0;
    s.unmatched_excludes = r.files.excludes_that_matched_nothing();
    s.not_writable = counts.not_writable;
    s.read_only_system = counts.read_only_system;
    s.not_djvu = counts.not_djvu;
    s.cut_short = counts.cut_short;
    s.fit_out_of_range = counts.fit_out_of_range;
    s.value_out_of_range = counts.value_out_of_range;
    s.in_use = counts.in_use;
    s.no_value = counts.no_value;
    if (settings.values != nullptr && !s.stopped && !s.walk_abandoned)
        s.unmet_rows = settings.values->unmet_rows_line();
    s.report = settings.resume_path != nullptr   ? settings.resume_path
               : settings.report_path != nullptr ? settings.report_path
                                                 : "";
    s.new_dpi = settings.new_dpi;
    const std::lock_guard<std::mutex> hold(r.listed.lock);
    s.resolutions = r.listed.all;
    s.resolutions_by_folder = r.listed.by_folder;
    s.tables_on_standard_output = settings.quiet;
    s.check = settings.kind == run_kind::check;
    const std::lock_guard<std::mutex> hold_checked(r.checked.lock);
    s.checks = r.checked.all;
    s.checks_by_folder = r.checked.by_folder;
    return s;
}

// Helpers for the tests of tessrez-tree: trees of documents, and the texts the runner writes.
#ifndef TESSREZ_TREE_SUPPORT_H
#define TESSREZ_TREE_SUPPORT_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "tree/records/csv.h"

// A folder of the test's as the program under test names it: under wine, on drive Z:.
std::string folder_as_the_tool_names_it(std::string folder);

// The start of a run's report: its header, and the row of the folder the run was started in
// (the test's own unless another is named).
// With --fit, the folder row names it ("--fit a4").
std::string report_start(const std::string &folder = "", const std::string &fit = "");
inline const std::string csv_header = report_start();
// The same for a run with a journal, whose folder row also names the journal and the run's PATHs.
std::string report_start_with_journal(const std::vector<std::string> &operands,
                                      const std::string &journal, const std::string &folder = "");

// Every regular file under root, by its path relative to root, with its bytes; links and other
// kinds of entry are named with what they are.
std::map<std::string, std::string> snapshot(const std::string &root);

// Runs tessrez-tree in folder, as a user who changed into it.
run_result run_in(const std::string &folder, const std::vector<std::string> &args);

// The usage text of tessrez-tree, as --help shows it and every refusal of its command line ends.
std::string usage_text();

// The summary line of a run.
std::string summary(std::size_t taken, long pages, std::size_t without_pages, std::size_t failed,
                    std::size_t repeats = 0, long kept = 0);

// The line after the summary of a run with failures and a report, which names the report.
std::string failures_in(const std::string &report_path);

// The lines after the summary that say the next step for files that could not be opened for
// writing, files on a file system mounted read-only, and files that are not DjVu documents.
std::string not_writable_hint(std::size_t files);
std::string read_only_hint(std::size_t files);
std::string not_djvu_hint(std::size_t files);

// The same for files cut short, files another run held, and files that --fit or the table of
// --values would give a value out of range.
// then: what the hint says to do once they are restored; a list or a check is run again.
std::string cut_short_hint(std::size_t files, const std::string &then = "resume or run again");
std::string in_use_hint(std::size_t files);
std::string fit_out_of_range_hint(std::size_t files);
std::string value_out_of_range_hint(std::size_t files);

// The line after the summary of a run that met entries gone between their listing and their open.
std::string vanished_hint(std::size_t entries);

// The line tessrez-tree writes on standard error for a failure: "tessrez-tree: PATH: MESSAGE",
// then ": ERROR" for a system error, and a line end.
std::string failure_line(const std::string &message, const std::string &path, int error = 0);

// The same line, by the name the tests of hostile trees give it.
std::string tree_failure(const std::string &message, const std::string &path, int error = 0);

// The line tessrez-tree writes for a file whose failure tessrez writes as text.
std::string failure_line_of(const std::string &tessrez_text, const std::string &path);

// A report row, as the report writes it. old is every page's resolution before the run,
// blank-separated; new_dpi 0 leaves the new value out, and from with it, as a repeat's row does;
// from is the run's --from. The reason is the report's message, and the report loses its trailing
// line ends.
std::string csv_row(const std::string &path, const std::string &result, long pages,
                    std::string report = "", long kept = 0, const std::string &old = "",
                    int new_dpi = 300, const std::string &from = "");

// The rows of a report after its header, each whole.
std::vector<std::string> rows_of(const std::string &report);

// The path of a report row: its text up to the first comma.
std::string path_of(const std::string &row);

// The old values, blank-separated, of the change lines of path in out, in order.
std::string old_values(const std::string &out, const std::string &path);

// Makes a pipe whose buffer is full, so that a program given its write end is held on its first
// write until the read end is read; returns the bytes that fill it, which the reader gets first.
std::size_t full_pipe(int fds[2]);

// Standard output for a run that must be held on its first line until the test reads it: a full
// pipe, whose write end options give the run (with 60 seconds as a hang guard) and hand_over
// closes once the run is started.
struct held_output {
    int read_end = -1;
    std::size_t filled = 0; // the bytes that fill the pipe, which the reader gets first
    run_options options;
};
held_output held_on_full_pipe();
void hand_over(held_output &held);

// Waits for the event that one of the threads of process pid waits in the kernel in a function
// whose name holds where ("pipe_write": a write to a pipe that has no room; "poll"). A test fails
// when the process ends first, and false is returned.
bool wait_until_waiting_in(int pid, const char *where);
inline bool wait_until_held_on_a_pipe(int pid)
{
    return wait_until_waiting_in(pid, "pipe_write");
}

// Waits for the event that process pid holds path open (a directory its walk is in, say): false
// when its open files can no longer be read, as when it has ended.
bool wait_until_open(int pid, const std::string &path);

// What the run wrote after the bytes that filled the pipe, read to its end; the pipe is closed.
std::string read_what_follows(held_output &held);

// files bundles of pages pages at 600 dpi in dir, named book0000.djvu and on, in walk order.
std::vector<std::string> make_bundles(const scratch_dir &dir, int files, int pages);

// Such a bundle rewritten to 300 dpi: the field of the document form's INFO that is no page's
// stays.
std::string rewritten_bundle(int pages);

// A page of width x height pixels at dpi, alone in its file or bundled with others.
struct page_shape {
    int width, height, dpi;
};
std::string sized_page(const page_shape &p);
std::string sized_bundle(const std::vector<page_shape> &pages);

// A tmpfs of size bytes at a scratch folder, in a mount namespace of this process's own, so that
// nothing is left mounted whatever the test does; why_not says why none could be made (not
// root, or no namespaces). Further ones may be mounted at folders of the test's with mount_at.
struct own_file_system {
    scratch_dir dir;
    std::string why_not;

    explicit own_file_system(const char *size);
    own_file_system(const own_file_system &) = delete;
    own_file_system &operator=(const own_file_system &) = delete;
    ~own_file_system();

    bool mount_at(const std::string &folder, const char *size) const;
    bool read_only() const;
    // Fills what is left of it.
    void fill() const;
};

#endif

/*
 * Builds the fixtures and expected texts that tests of tessrez-tree compare with, and holds a
 * running program at a known point. Some expected texts come from the program's own code, called
 * in the test's process, while the failure lines and hints are spelled out here, so a change of
 * their wording has to be made here too. A held run goes through a fixed order: a full pipe is
 * made, the program is started on its write end, the test gives up its own copy of that end, waits
 * on /proc, and then drains or closes the read end.
 */
#include "tree_support.h"

#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "tree/front/command_line.h"
#include "tree/records/report.h"
#include "tree/text/messages.h"

namespace fs = std::filesystem;

// Every regular file under root, by its path relative to root, with its bytes; links and other
// kinds of entry are named with what they are.
std::map<std::string, std::string> snapshot(const std::string &root)
{
    std::map<std::string, std::string> files;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(e.path(), root).string();
        // The status is that of the entry itself, not of a link's target, so a link to a file is
        // recorded as a link and its target's bytes are not read. Directories get no entry, so an
        // empty one added or removed leaves the snapshot equal.
        const fs::file_status s = e.symlink_status();
        if (fs::is_symlink(s))
            files[name] = "[link to " + fs::read_symlink(e.path()).string() + "]";
        else if (fs::is_regular_file(s))
            files[name] = read_file(e.path().string());
        else if (!fs::is_directory(s))
            files[name] = "[other]";
    }
    return files;
}

std::string usage_text()
{
    // The arguments are strings of their own because argv needs writable characters, which a
    // literal does not give.
    std::string program = "tessrez-tree", help = "--help";
    char *argv[] = {program.data(), help.data(), nullptr};
    tree_options settings;
    return read_command_line(2, argv, settings).out;
}

// Has the program's own write_summary print the counts and catches what it writes to standard
// error. GoogleTest allows one capture of standard error at a time, so a caller must not be
// capturing it already. Found is set equal to taken, as in a run that left no file behind.
std::string summary(std::size_t taken, long pages, std::size_t without_pages, std::size_t failed,
                    std::size_t repeats, long kept)
{
    run_summary s;
    s.taken = s.found = taken;
    s.pages = pages;
    s.kept = kept;
    s.without_pages = without_pages;
    s.failed = failed;
    s.repeats = repeats;
    testing::internal::CaptureStderr();
    write_summary(s);
    return testing::internal::GetCapturedStderr();
}

// Makes the row through the program's report_row, with the reason worked out from the report text.
// A new_dpi of zero or less leaves the new value empty.
std::string csv_row(const std::string &path, const std::string &result, long pages,
                    std::string report, long kept, const std::string &old, int new_dpi,
                    const std::string &from)
{
    while (!report.empty() && report.back() == '\n')
        report.pop_back();
    // "PROGRAM: MESSAGE: PATH..." gives MESSAGE
    std::string reason;
    // With path b.djvu, "tessrez: Premature end of file: b.djvu" has its first ": " at 7 and ":
    // b.djvu" at 30, so the reason is the 21 characters from 9 on. If the path does not follow,
    // the reason runs to the end of the text; with no ": " at all it stays empty.
    const std::size_t start = report.find(": ");
    if (start != std::string::npos) {
        const std::size_t end = report.find(": " + path, start + 2);
        reason = report.substr(start + 2,
                               end == std::string::npos ? std::string::npos : end - start - 2);
    }
    const file_row row{path,
                       result.c_str(),
                       static_cast<std::int32_t>(pages),
                       static_cast<std::int32_t>(kept),
                       old,
                       new_dpi > 0 ? std::to_string(new_dpi) : "",
                       reason,
                       report};
    return report_row(row, from);
}

// Collects the values that the change lines of one path give as old, in the order of the output
// and parted by spaces: two lines with 600 give "600 600". The head is looked for anywhere in the
// text, so path must not also be the tail of another path in it.
std::string old_values(const std::string &out, const std::string &path)
{
    std::string values;
    const std::string head = path + ": converting DPI ";
    for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        const std::size_t from = at + head.size();
        values += (values.empty() ? "" : " ") + out.substr(from, out.find(' ', from) - from);
    }
    return values;
}

std::vector<std::string> make_bundles(const scratch_dir &dir, int files, int pages)
{
    std::vector<std::string> paths;
    std::vector<std::uint16_t> dpis(static_cast<std::size_t>(pages), 600);
    for (int i = 0; i < files; ++i) {
        // The number is padded to four digits, so up to 10000 books sort by name in the order they
        // were made, which is also the order of the paths returned.
        char name[32];
        std::snprintf(name, sizeof name, "book%04d.djvu", i);
        paths.push_back(dir.file(name, bundle(dpis)));
    }
    return paths;
}

// What a book from make_bundles with this many pages holds after a run to 300; the 600 there and
// the 300 here have to stay in step with the tests' commands.
std::string rewritten_bundle(int pages)
{
    return bundle(std::vector<std::uint16_t>(static_cast<std::size_t>(pages), 300));
}

namespace
{

// High byte first: 300 is 0x012C and gives 0x01 0x2C. The string is built from a list of two
// characters, so a zero byte, as in 100, is kept and does not end it.
std::string be16(int value)
{
    return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// A page of width x height pixels at dpi.
std::string page_form(const page_shape &p)
{
    std::string info = be16(p.width) + be16(p.height) + "\x18";
    // The zero is added as a character, since one inside a literal would end the text there.
    info += '\0';
    // The resolution goes low byte first, unlike the width and height: 600 is 0x0258 and gives
    // 0x58 0x02.
    info += static_cast<char>(p.dpi & 0xFF);
    info += static_cast<char>(p.dpi >> 8);
    info += "\x16\x01";
    return form("DJVU", chunk("INFO", info) + chunk("Sjbz", "bitonal image data"));
}

} // namespace

std::string sized_page(const page_shape &p)
{
    return djvu_file(page_form(p));
}

// The pages stand in the file in the order given. The DIRM chunk holds only the word "directory",
// with no offsets or names of the pages.
std::string sized_bundle(const std::vector<page_shape> &pages)
{
    std::string forms;
    for (const page_shape &p : pages)
        forms += page_form(p);
    return djvu_file(form("DJVM", chunk("DIRM", "directory") + forms));
}

// Fills a new pipe until it takes no more and returns the number of filler bytes, which
// read_what_follows later cuts off. The pipe is non-blocking only while it is filled, so that the
// write that finds no room fails and ends the loop instead of hanging the test.
std::size_t full_pipe(int fds[2])
{
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string filler(4096, '.');
    std::size_t filled = 0;
    for (ssize_t n; (n = write(fds[1], filler.data(), filler.size())) > 0;)
        filled += static_cast<std::size_t>(n);
    // Back to blocking: the flag belongs to the open pipe, which the started program shares, and
    // its writes would otherwise fail with EAGAIN instead of waiting.
    EXPECT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
    EXPECT_EQ(fcntl(fds[0], F_SETFL, 0), 0);
    return filled;
}

// The caller starts the program with these options, then calls hand_over, and in the end closes
// the read end or leaves that to read_what_follows.
held_output held_on_full_pipe()
{
    held_output held;
    int fds[2];
    held.filled = full_pipe(fds);
    held.read_end = fds[0];
    held.options.out_fd = fds[1];
    held.options.seconds = 60;
    return held;
}

// To be called after the program is started and before the pipe is read to its end: while the test
// keeps a write end open, a read never meets the end of the file.
void hand_over(held_output &held)
{
    close(held.options.out_fd);
    held.options.out_fd = -1;
}

// Polls the kernel function that each thread sleeps in and returns true as soon as one thread's
// contains the given text. There is no deadline: the wait ends with a match or with the end of the
// process.
bool wait_until_waiting_in(int pid, const char *where_waited)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (;;) {
        std::error_code error;
        for (const std::filesystem::directory_entry &t :
             std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream wchan(t.path() / "wchan");
            std::string where;
            if (std::getline(wchan, where) && where.find(where_waited) != std::string::npos)
                return true;
        }
        // a process that has ended stays a zombie until the test waits for it
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        // The state letter stands two places after the last ')', as in "812 (tessrez-tree) S 1".
        // The search goes from the end because the name in parentheses may itself hold spaces and
        // parentheses.
        std::string fields;
        std::getline(stat, fields);
        const std::size_t state = fields.rfind(')');
        if (error || state == std::string::npos || state + 2 >= fields.size() ||
            fields[state + 2] == 'Z' || fields[state + 2] == 'X') {
            ADD_FAILURE() << "the run ended before it waited in " << where_waited;
            return false;
        }
        std::this_thread::yield();
    }
}

// Draining the pipe also lets the held program write on. The read goes on until every write end is
// closed, so hand_over must come first. With 65536 bytes of filler and a line of 40, the 40 are
// returned.
std::string read_what_follows(held_output &held)
{
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(held.read_end, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(held.read_end);
    held.read_end = -1;
    return out.erase(0, std::min(held.filled, out.size()));
}

std::string folder_as_the_tool_names_it(std::string folder)
{
    // a Windows program under wine sees the test's folder on drive Z:
    if (tool_is_windows()) {
        std::replace(folder.begin(), folder.end(), '/', '\\');
        folder = "Z:" + folder;
    }
    return folder;
}

// The header and the folder row that open a report, with fit in the column "new". An empty folder
// stands for the test's current directory.
std::string report_start(const std::string &folder, const std::string &fit)
{
    const std::string named = folder_as_the_tool_names_it(
        folder.empty() ? std::filesystem::current_path().string() : folder);
    return "path,result,pages,report,kept,old,new,reason,from\r\n" + csv_field(named) +
           ",folder,,,,," + csv_field(fit) + ",,\r\n";
}

// The same start for a run with a journal: the operands, joined by commas, go in the column
// "report" and the journal in "reason".
std::string report_start_with_journal(const std::vector<std::string> &operands,
                                      const std::string &journal, const std::string &folder)
{
    std::string paths;
    for (const std::string &operand : operands)
        paths += (paths.empty() ? "" : ",") + csv_field(operand);
    const std::string start = report_start(folder);
    const std::size_t folder_row = start.find("\r\n") + 2;
    // The folder is cut out of the finished row, so it has been through csv_field already and must
    // not go through it again.
    const std::string named =
        start.substr(folder_row, start.find(",folder,", folder_row) - folder_row);
    return start.substr(0, folder_row) + named + ",folder,," + csv_field(paths) + ",,,," +
           csv_field(journal) + ",\r\n";
}

run_result run_in(const std::string &folder, const std::vector<std::string> &args)
{
    // The second "sh" is the script's $0, the folder its $1, and after the shift "$@" is the
    // program with its arguments, so no path needs quoting. The exec puts the program in the
    // shell's place, and its status is the one returned. The program is looked up after the cd, so
    // a relative path to it would be taken from folder.
    std::vector<std::string> argv{"sh", "-c",   "cd \"$1\" && shift && exec \"$@\"",
                                  "sh", folder, tessrez_tree_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

// One period at the end of the message is dropped: "Cannot open djvu file." with c.djvu and ENOENT
// gives "tessrez-tree: c.djvu: Cannot open djvu file: No such file or directory". An empty path or
// an error of 0 leaves its part out.
std::string failure_line(const std::string &message, const std::string &path, int error)
{
    std::string text = message;
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return "tessrez-tree: " + (path.empty() ? "" : path + ": ") + text +
           (error != 0 ? ": " + std::string(std::strerror(error)) : "") + "\n";
}

std::string tree_failure(const std::string &message, const std::string &path, int error)
{
    return failure_line(message, path, error);
}

// Turns a failure as tessrez words it into the line tessrez-tree gives for it: "tessrez: Premature
// end of file: a.djvu" becomes "tessrez-tree: a.djvu: Premature end of file". Text of another form
// comes back behind "not a failure of", so that the caller's comparison fails and shows it.
std::string failure_line_of(const std::string &tessrez_text, const std::string &path)
{
    // "tessrez: MESSAGE: PATH\n", or with ": : ERROR\n\n" after the path
    const std::string head = "tessrez: ";
    const std::size_t at = tessrez_text.find(": " + path);
    if (tessrez_text.compare(0, head.size(), head) != 0 || at == std::string::npos)
        return "not a failure of " + path + ": " + tessrez_text;
    const std::string message = tessrez_text.substr(head.size(), at - head.size());
    std::string rest = tessrez_text.substr(at + 2 + path.size());
    if (rest == "\n")
        return failure_line(message, path);
    if (rest.compare(0, 4, ": : ") == 0 && rest.size() > 6 &&
        rest.substr(rest.size() - 2) == "\n\n") {
        // The line's newline is taken off to add the error, which is the rest without the ": : "
        // before it and the two newlines after it, six characters in all.
        std::string line = failure_line(message, path);
        return line.substr(0, line.size() - 1) + ": " + rest.substr(4, rest.size() - 6) + "\n";
    }
    return "not a failure of " + path + ": " + tessrez_text;
}

std::string failures_in(const std::string &report_path)
{
    return "tessrez-tree: the failed files have rows marked failed in " + report_path + "\n";
}

std::string not_writable_hint(std::size_t files)
{
    return "tessrez-tree: " + std::to_string(files) +
           " files could not be opened for writing by this user: check their permissions and "
           "owner, then resume or run again\n";
}

std::string read_only_hint(std::size_t files)
{
    return "tessrez-tree: " + std::to_string(files) +
           " files are on a file system mounted read-only: mount it for writing, then resume or "
           "run again\n";
}

std::string not_djvu_hint(std::size_t files)
{
    return "tessrez-tree: " + std::to_string(files) +
           " files are not DjVu documents, whatever their names: rename them, or leave them out "
           "with --exclude\n";
}

// The caller gives the end of the sentence in then, without a period or newline.
std::string cut_short_hint(std::size_t files, const std::string &then)
{
    return "tessrez-tree: " + std::to_string(files) +
           " files are cut short (Premature end of file) and were left as they were: restore "
           "them from their source, then " +
           then + "\n";
}

std::string in_use_hint(std::size_t files)
{
    return "tessrez-tree: " + std::to_string(files) +
           " files were in use by another run and were left as they were: once it has ended, "
           "resume or run again\n";
}

std::string fit_out_of_range_hint(std::size_t files)
{
    return "tessrez-tree: " + std::to_string(files) +
           " files would get a value outside 25 to 1200 from --fit and were left as they were: "
           "give --fit another size for them, or leave them out with --exclude\n";
}

std::string value_out_of_range_hint(std::size_t files)
{
    return "tessrez-tree: " + std::to_string(files) +
           " files would get a value outside 25 to 1200 from the table and were left as they "
           "were: give their rows another value, or leave them out with --exclude\n";
}

// The wording stays plural for a count of one: "1 entries vanished".
std::string vanished_hint(std::size_t entries)
{
    return "tessrez-tree: " + std::to_string(entries) +
           " entries vanished during the run, moved or removed meanwhile: resume or run again to "
           "take them\n";
}

// The path is compared with the link's target as /proc shows it, so it must be absolute and free
// of symbolic links.
bool wait_until_open(int pid, const std::string &path)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (;;) {
        std::error_code error;
        for (const std::filesystem::directory_entry &e :
             std::filesystem::directory_iterator(fds, error)) {
            // A descriptor may be closed between the listing and this read; the error is then
            // ignored and the empty result matches no path.
            std::error_code gone;
            if (std::filesystem::read_symlink(e.path(), gone) == path)
                return true;
        }
        if (error)
            return false;
        std::this_thread::yield();
    }
}

// An empty why_not after this means that the file system is in place; otherwise it says which step
// was refused. The new namespace stays with the calling thread after the object is gone.
own_file_system::own_file_system(const char *size)
{
    if (unshare(CLONE_NEWNS) != 0) {
        why_not = "no mount namespace of the test's own";
        return;
    }
    // The folder is made a mount point of its own and private before the tmpfs goes on it, so
    // that nothing mounted here reaches another namespace, whatever "/" is (in a chroot it is no
    // mount point at all).
    if (mount(dir.path.c_str(), dir.path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, dir.path.c_str(), nullptr, MS_PRIVATE, nullptr) != 0 ||
        !mount_at(dir.path, size))
        why_not = "no tmpfs of the test's own";
}

own_file_system::~own_file_system()
{
    // Both mounts lie on the same path and each call takes off the topmost, hence two calls in the
    // reverse order of mounting. The member dir is destroyed only after this body.
    if (why_not.empty()) {
        umount2(dir.path.c_str(), MNT_DETACH); // the tmpfs
        umount2(dir.path.c_str(), MNT_DETACH); // the folder bound on itself
    }
}

bool own_file_system::mount_at(const std::string &folder, const char *size) const
{
    return mount("tmpfs", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
}

bool own_file_system::read_only() const
{
    // A remount to read-only is refused while a file there is open for writing, so such files have
    // to be closed first.
    return mount(nullptr, dir.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

void own_file_system::fill() const
{
    std::FILE *f = std::fopen((dir.path + "/filler").c_str(), "wb");
    if (f == nullptr)
        return;
    const std::string block(4096, '\0');
    // Each block is flushed at once, so that a full file system shows at the block that meets it.
    // The loop ends only on a failed write, so it is meant for a mount of small size; the filler
    // is left in place to keep it full.
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
}

// The rows of a report after its header, each whole.
std::vector<std::string> rows_of(const std::string &report)
{
    std::vector<std::string> rows;
    EXPECT_EQ(report.compare(0, csv_header.size(), csv_header), 0) << report.substr(0, 200);
    // Rows keep their "\r\n", so they compare equal to what csv_row gives. Quotes are not looked
    // at, so a field must not hold "\r\n" itself.
    for (std::size_t at = csv_header.size(); at < report.size();) {
        const std::size_t end = report.find("\r\n", at);
        EXPECT_NE(end, std::string::npos) << "a row cut short";
        // Without this break, end + 2 would wrap round to 1 and the loop would start over without
        // end.
        if (end == std::string::npos)
            break;
        rows.push_back(report.substr(at, end + 2 - at));
        at = end + 2;
    }
    return rows;
}

std::string path_of(const std::string &row)
{
    // The cut is at the first comma, so this suits only paths that hold no comma and are not
    // quoted in the row.
    return row.substr(0, row.find(','));
}

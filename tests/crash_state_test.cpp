// tessrez-tree against a crash of the machine. A run over a small tree is recorded under strace:
// every write on a file of the run's folder with its bytes and where they went, every sync, and
// each file the run made. From that log the states that a crash may leave on disk are built, at
// points along it: a write that no later sync of its file (fsync, fdatasync) or of its file
// system (syncfs, sync) covers before the crash may be lost, kept, or, where it crosses a
// 4096-byte page of its file, kept in its first page or its last alone. In each state the undo
// must give every document back byte for byte, and a resume must finish every document.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "support.h"
#include "tree_support.h"

namespace
{

// --- The log ---

constexpr std::size_t page_size = 4096;
constexpr std::size_t never = std::numeric_limits<std::size_t>::max();

// One call that changes what a file of the run's folder holds, or makes it lasting: where it
// entered and where it returned, as lines of the log.
struct traced_op {
    enum kind_t { create, write, truncate, sync_file, sync_directory, sync_all } kind = write;
    std::string file;        // below the run's folder, which is ""; empty for a sync of all
    std::int64_t offset = 0; // of a write; the new size of a truncation
    std::string bytes;       // of a write, as far as it went
    std::size_t entered = 0, returned = 0;
    std::size_t lasting_from = never; // the line where a sync covering it has returned
};

struct recording {
    std::vector<traced_op> ops;                       // in the order they entered
    std::size_t lines = 0;                            // of the log
    std::map<std::string, std::string> before, after; // the folder's files, by relative path
    std::vector<std::string> created;                 // the files the run made
    std::string unmodelled; // calls on the folder's files that the states leave out
};

// strace's -xx text: every byte as \xHH.
std::string unescaped(const std::string &text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// A descriptor as -y shows it: its number, and the file's path in angle brackets.
bool read_descriptor(const std::string &text, int *fd, std::string *path)
{
    const std::size_t open = text.find('<');
    if (open == std::string::npos || open == 0 || text.back() != '>')
        return false;
    *fd = std::atoi(text.substr(0, open).c_str());
    *path = unescaped(text.substr(open + 1, text.size() - open - 2));
    return true;
}

std::vector<std::string> arguments_of(const std::string &text)
{
    std::vector<std::string> args;
    std::size_t from = 0;
    for (std::size_t comma; (comma = text.find(", ", from)) != std::string::npos; from = comma + 2)
        args.push_back(text.substr(from, comma - from));
    args.push_back(text.substr(from));
    return args;
}

bool same_device(const std::string &path, const std::string &other)
{
    struct stat a {
    }, b{};
    return stat(path.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev;
}

// One call, whole: its name, the text of its arguments and of what it returned, and its lines.
struct traced_call {
    std::string name, args, returned;
    std::size_t entered = 0, returned_at = 0;
};

// Every call of the log, a call that another thread's line cut in two put together again.
std::vector<traced_call> calls_of(const std::string &log, std::size_t *lines)
{
    std::vector<traced_call> calls;
    std::map<std::string, traced_call> unfinished; // by thread
    std::istringstream in(log);
    std::size_t number = 0;
    const std::regex returns(R"(\) +=  *)");
    for (std::string line; std::getline(in, line); ++number) {
        std::size_t start = 0;
        while (start < line.size() && std::isdigit(static_cast<unsigned char>(line[start])))
            ++start;
        const std::string thread = line.substr(0, start);
        while (start < line.size() && line[start] == ' ')
            ++start;
        std::string text = line.substr(start);
        traced_call call;
        if (text.rfind("<... ", 0) == 0) {
            const std::size_t resumed = text.find(" resumed>");
            if (resumed == std::string::npos || unfinished.count(thread) == 0)
                continue;
            call = unfinished[thread];
            unfinished.erase(thread);
            text = call.args + text.substr(resumed + 9);
        } else {
            const std::size_t paren = text.find('(');
            if (paren == std::string::npos || text[0] == '+' || text[0] == '-')
                continue;
            call.name = text.substr(0, paren);
            call.entered = number;
            text = text.substr(paren + 1);
            const std::string cut = " <unfinished ...>";
            if (text.size() >= cut.size() &&
                text.compare(text.size() - cut.size(), cut.size(), cut) == 0) {
                call.args = text.substr(0, text.size() - cut.size());
                unfinished[thread] = call;
                continue;
            }
        }
        // ") = RESULT", the result aligned to a column when the call is short
        std::smatch end;
        if (!std::regex_search(text, end, returns))
            continue;
        call.args = text.substr(0, static_cast<std::size_t>(end.position(0)));
        call.returned = end.suffix();
        call.returned_at = number;
        calls.push_back(call);
    }
    *lines = number;
    return calls;
}

bool changes(const traced_op &op)
{
    return op.kind == traced_op::create || op.kind == traced_op::write ||
           op.kind == traced_op::truncate;
}

// The operations on the files below folder, each write with its bytes and offset: a descriptor's
// position is followed through its writes and the positions lseek returns.
void read_ops(const std::string &folder, const std::vector<traced_call> &calls, recording &rec)
{
    const std::string prefix = folder + "/";
    std::map<int, std::int64_t> position;
    std::set<int> appending;
    std::map<std::string, std::int64_t> size;
    std::set<std::string> exists;
    for (const auto &[name, bytes] : rec.before) {
        exists.insert(name);
        size[name] = static_cast<std::int64_t>(bytes.size());
    }
    const auto below = [&](const std::string &path, std::string *relative) {
        if (path == folder) {
            relative->clear();
            return true;
        }
        if (path.compare(0, prefix.size(), prefix) != 0)
            return false;
        *relative = path.substr(prefix.size());
        return true;
    };
    for (const traced_call &c : calls) {
        const std::vector<std::string> args = arguments_of(c.args);
        const std::int64_t result = std::atoll(c.returned.c_str());
        int fd = -1;
        std::string path, file;
        traced_op op;
        op.entered = c.entered;
        op.returned = c.returned_at;
        if (c.name == "openat") {
            if (result < 0 || !read_descriptor(c.returned, &fd, &path))
                continue;
            position[fd] = 0;
            const bool append = args.size() > 2 && args[2].find("O_APPEND") != std::string::npos;
            if (append)
                appending.insert(fd);
            else
                appending.erase(fd);
            if (!below(path, &file))
                continue;
            op.file = file;
            const bool creating = args.size() > 2 && args[2].find("O_CREAT") != std::string::npos;
            if (creating && exists.insert(file).second) {
                op.kind = traced_op::create;
                rec.created.push_back(file);
                size[file] = 0;
                rec.ops.push_back(op);
            } else if (args.size() > 2 && args[2].find("O_TRUNC") != std::string::npos) {
                op.kind = traced_op::truncate;
                size[file] = 0;
                rec.ops.push_back(op);
            }
            continue;
        }
        if (c.name == "sync") {
            op.kind = traced_op::sync_all;
            rec.ops.push_back(op);
            continue;
        }
        if (args.empty() || !read_descriptor(args[0], &fd, &path))
            continue;
        if (c.name == "lseek" && result >= 0)
            position[fd] = result;
        if (c.name == "close")
            position.erase(fd);
        // a sync of the file system that holds the folder, which holds all the run's files
        const bool sync_all = c.name == "syncfs" && same_device(path, folder);
        if ((!below(path, &file) && !sync_all) || result < 0)
            continue;
        op.file = file;
        if ((c.name == "write" && args.size() == 3) || (c.name == "pwrite64" && args.size() == 4)) {
            const std::string &text = args[1];
            if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
                rec.unmodelled += "a write whose bytes strace cut short; ";
                continue;
            }
            op.bytes = unescaped(text.substr(1, text.size() - 2))
                           .substr(0, static_cast<std::size_t>(result));
            if (c.name == "pwrite64") {
                op.offset = std::atoll(args[3].c_str());
            } else {
                op.offset = appending.count(fd) != 0 ? size[file] : position[fd];
                position[fd] += result;
            }
            size[file] = std::max(size[file], op.offset + result);
            rec.ops.push_back(op);
        } else if (c.name == "ftruncate" && args.size() == 2) {
            op.kind = traced_op::truncate;
            op.offset = std::atoll(args[1].c_str());
            size[file] = op.offset;
            rec.ops.push_back(op);
        } else if (c.name == "fsync" || c.name == "fdatasync") {
            op.kind = std::filesystem::is_directory(path) ? traced_op::sync_directory
                                                          : traced_op::sync_file;
            rec.ops.push_back(op);
        } else if (sync_all) {
            op.kind = traced_op::sync_all;
            op.file.clear();
            rec.ops.push_back(op);
        } else if (c.name != "close" && c.name != "lseek") {
            rec.unmodelled += c.name + " on " + file + "; ";
        }
    }
    std::stable_sort(rec.ops.begin(), rec.ops.end(),
                     [](const traced_op &a, const traced_op &b) { return a.entered < b.entered; });
    // A change lasts once a sync that entered after it returned has returned: of the file system,
    // or of the file for its bytes and size, or of its directory for its name.
    for (traced_op &op : rec.ops) {
        if (!changes(op))
            continue;
        const std::size_t slash = op.file.rfind('/');
        const std::string directory = slash == std::string::npos ? "" : op.file.substr(0, slash);
        for (const traced_op &sync : rec.ops)
            if (sync.entered > op.returned &&
                (sync.kind == traced_op::sync_all ||
                 (op.kind == traced_op::create
                      ? sync.kind == traced_op::sync_directory && sync.file == directory
                      : sync.kind == traced_op::sync_file && sync.file == op.file)))
                op.lasting_from = std::min(op.lasting_from, sync.returned);
    }
}

// --- The states ---

// How much of a change a state keeps.
enum class kept { none, whole, first_page, last_page };

// Each file of the folder as a crash left it; none for a file that is not there.
using disk_state = std::map<std::string, std::optional<std::string>>;

disk_state state_of(const recording &rec, const std::vector<kept> &keep)
{
    disk_state state;
    for (const auto &[name, bytes] : rec.before)
        state[name] = bytes;
    for (const std::string &name : rec.created)
        state[name] = std::nullopt;
    for (std::size_t i = 0; i < rec.ops.size(); ++i) {
        const traced_op &op = rec.ops[i];
        if (keep[i] == kept::none || !changes(op))
            continue;
        std::optional<std::string> &file = state[op.file];
        if (op.kind == traced_op::create && !file)
            file = "";
        if (!file)
            continue;
        if (op.kind == traced_op::truncate)
            file->resize(static_cast<std::size_t>(op.offset), '\0');
        if (op.kind != traced_op::write || op.bytes.empty())
            continue;
        std::size_t from = static_cast<std::size_t>(op.offset), to = from + op.bytes.size();
        if (keep[i] == kept::first_page)
            to = std::min(to, (from / page_size + 1) * page_size);
        if (keep[i] == kept::last_page)
            from = std::max(from, (to - 1) / page_size * page_size);
        // bytes never written in a file made longer read as NUL
        if (file->size() < to)
            file->resize(to, '\0');
        file->replace(from, to - from, op.bytes, from - static_cast<std::size_t>(op.offset),
                      to - from);
    }
    return state;
}

bool crosses_a_page(const traced_op &op)
{
    const auto from = static_cast<std::size_t>(op.offset);
    return op.kind == traced_op::write && !op.bytes.empty() &&
           from / page_size != (from + op.bytes.size() - 1) / page_size;
}

struct named_state {
    std::string how;
    disk_state files;
};

// The states a crash just before line point may leave: every change that lasts kept, and of the
// others all lost; all kept; for each file, its own kept and the others' lost, and its own lost
// and the others' kept (the file missing, where the run made it and no sync has named it yet,
// and there alone); for each file with more than one, only its last kept; and for each write
// across a page, only its first page's part or only its last's, the rest kept.
std::vector<named_state> states_at(const recording &rec, std::size_t point)
{
    const std::size_t n = rec.ops.size();
    std::vector<bool> open(n, false); // entered before the point, and not lasting by then
    std::vector<kept> lasting(n, kept::none), all(n, kept::none);
    std::set<std::string> files;
    for (std::size_t i = 0; i < n; ++i) {
        const traced_op &op = rec.ops[i];
        if (!changes(op) || op.entered >= point)
            continue;
        all[i] = kept::whole;
        if (op.lasting_from < point) {
            lasting[i] = kept::whole;
        } else {
            open[i] = true;
            files.insert(op.file);
        }
    }
    std::vector<named_state> states;
    const auto add = [&](const std::string &how, const std::vector<kept> &keep) {
        states.push_back({how, state_of(rec, keep)});
    };
    add("all lost", lasting);
    add("all kept", all);
    for (const std::string &file : files) {
        std::vector<kept> own = lasting, others = all, last_only = all, named = all;
        std::size_t last = n, count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!open[i] || rec.ops[i].file != file)
                continue;
            own[i] = kept::whole;
            const bool made = rec.ops[i].kind == traced_op::create;
            others[i] = made ? kept::whole : kept::none;
            named[i] = kept::none;
            last_only[i] = made ? kept::whole : kept::none;
            if (rec.ops[i].kind == traced_op::write) {
                last = i;
                ++count;
            }
        }
        add(file + " kept, the rest lost", own);
        add(file + "'s changes lost, the rest kept", others);
        if (named != others)
            add(file + " missing, the rest kept", named);
        if (count > 1) {
            last_only[last] = kept::whole;
            add(file + "'s last write alone kept of its own, the rest kept", last_only);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!open[i] || !crosses_a_page(rec.ops[i]))
            continue;
        std::vector<kept> torn = all;
        const std::string where =
            rec.ops[i].file + "'s write at " + std::to_string(rec.ops[i].offset);
        torn[i] = kept::first_page;
        add(where + " kept in its first page alone, the rest kept", torn);
        torn[i] = kept::last_page;
        add(where + " kept in its last page alone, the rest kept", torn);
    }
    return states;
}

// The points of the log a crash is tried at: before and after each sync returns, after every
// few writes, and at the end; at most max_points, spread evenly over the log.
std::vector<std::size_t> crash_points(const recording &rec, std::size_t max_points)
{
    std::set<std::size_t> points{rec.lines};
    std::size_t writes = 0;
    for (const traced_op &op : rec.ops) {
        if (!changes(op)) {
            points.insert(op.returned);
            points.insert(op.returned + 1);
        } else if (op.kind == traced_op::write && ++writes % 4 == 0) {
            points.insert(op.returned + 1);
        }
    }
    std::vector<std::size_t> all(points.begin(), points.end());
    if (all.size() <= max_points)
        return all;
    std::vector<std::size_t> chosen;
    for (std::size_t k = 0; k < max_points; ++k)
        chosen.push_back(all[k * (all.size() - 1) / (max_points - 1)]);
    return chosen;
}

// --- The run and the checks ---

const char *const journal_name = "journal.csv";
const char *const report_name = "report.csv";

// A small tree: single pages to rewrite and one already at the value, bundled books, and a book
// cut short, which fails before it is written. Its records take more than a page of the journal.
void make_tree(const scratch_dir &dir)
{
    dir.file("tree/page-a.djvu", single_page(600));
    dir.file("tree/page-b.djvu", single_page(150));
    dir.file("tree/kept.djvu", single_page(300));
    for (int b = 0; b < 6; ++b)
        dir.file("tree/books-of-the-registry-of-deeds-1850-1899/book-" + std::to_string(b) +
                     ".djvu",
                 bundle({600, 150, 1200, 72, 600, 600, 400, 600, 150, 600, 1200, 600}));
    const std::string book = bundle({600, 150, 1200});
    dir.file("tree/cut.djvu", book.substr(0, book.size() - 30));
}

// Records the run in dir, with more arguments before the tree's.
recording record_run(const scratch_dir &dir, const std::vector<std::string> &more)
{
    recording rec;
    make_tree(dir);
    rec.before = snapshot(dir.path);
    scratch_dir logs;
    const std::string log = logs.path + "/run.log";
    // in the folder, as a user who changed into it; -xx and -s give every byte written
    std::vector<std::string> argv{"sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir.path};
    const std::string calls =
        "trace=openat,write,pwrite64,writev,pwritev,pwritev2,lseek,ftruncate,fallocate,fsync,"
        "fdatasync,syncfs,sync,sync_file_range,close,renameat,renameat2,unlinkat,dup,dup3,"
        "?rename,?dup2,?unlink,?creat,?open";
    const std::vector<std::string> traced{"env",     "ASAN_OPTIONS=detect_leaks=0",
                                          "strace",  "-f",
                                          "-y",      "-qq",
                                          "-xx",     "-s",
                                          "1000000", "-e",
                                          calls,     "-o",
                                          log,       tessrez_tree_binary()};
    const std::vector<std::string> run{"-j",        "3",         "--report",
                                       report_name, "--journal", journal_name};
    argv.insert(argv.end(), traced.begin(), traced.end());
    argv.insert(argv.end(), run.begin(), run.end());
    argv.insert(argv.end(), more.begin(), more.end());
    argv.insert(argv.end(), {"tree", "300"});
    const run_result r = run_command(argv, {{}, -1, 60});
    EXPECT_EQ(r.status, 1) << r.err; // the cut book fails
    rec.after = snapshot(dir.path);
    read_ops(dir.path, calls_of(read_file(log), &rec.lines), rec);
    return rec;
}

// Lays a state down in the run's folder: each document keeps its file, and with it its identity,
// which the journal records.
void lay_down(const std::string &folder, const disk_state &state)
{
    for (const auto &[name, bytes] : state) {
        const std::string path = folder + "/" + name;
        if (bytes)
            write_file(path, *bytes);
        else
            std::remove(path.c_str());
    }
}

std::string first_difference(const std::string &want, const std::string &got)
{
    if (want.size() != got.size())
        return "size " + std::to_string(got.size()) + ", not " + std::to_string(want.size());
    const auto at = std::mismatch(want.begin(), want.end(), got.begin()).first - want.begin();
    return "byte " + std::to_string(at);
}

// The documents of the folder that differ from those given: what differs, or nothing.
std::string documents_unlike(const std::string &folder,
                             const std::map<std::string, std::string> &want)
{
    std::string wrong;
    for (const auto &[name, bytes] : want) {
        if (name.rfind("tree/", 0) != 0)
            continue;
        const std::string got = read_file(folder + "/" + name);
        if (got != bytes)
            wrong += name + " (" + first_difference(bytes, got) + "); ";
    }
    return wrong;
}

bool any_document_written(const recording &rec, const disk_state &state)
{
    for (const auto &[name, bytes] : rec.before)
        if (name.rfind("tree/", 0) == 0 && state.at(name) != bytes)
            return true;
    return false;
}

// What the check requires of one state, undone and then, laid down again, resumed:
// - --undo ends 0 or 1 and every document holds its bytes from before the run;
// - --resume ends 0 or 1 and every document holds the bytes of the whole run;
// - either may refuse, with 2, a journal or a report it cannot read only where no document has
//   been written yet, and then it must leave every document as it was.
struct state_checked {
    std::string undo, resume; // what went wrong with each; empty when it held
};

state_checked check_state(const recording &rec, const std::string &folder, const disk_state &state)
{
    state_checked checked;
    const bool written = any_document_written(rec, state);
    const struct {
        std::string *wrong;
        std::vector<std::string> args;
        const std::map<std::string, std::string> &ends_as;
    } recoveries[] = {{&checked.undo, {"--undo", journal_name}, rec.before},
                      {&checked.resume, {"--resume", report_name, "tree", "300"}, rec.after}};
    for (const auto &recovery : recoveries) {
        lay_down(folder, state);
        const run_result r = run_in(folder, recovery.args);
        std::string unlike;
        if (r.status == 2 && !written) {
            unlike = documents_unlike(folder, rec.before);
        } else if (r.status == 0 || r.status == 1) {
            unlike = documents_unlike(folder, recovery.ends_as);
        } else {
            *recovery.wrong = "ended " + std::to_string(r.status) +
                              (written ? " with documents written" : "") + ": " + r.err;
            continue;
        }
        if (!unlike.empty())
            *recovery.wrong =
                "ended " + std::to_string(r.status) + ", leaving " + unlike + "stderr: " + r.err;
    }
    return checked;
}

struct figures {
    std::size_t points = 0, states = 0, torn = 0, failures = 0, undo_failures = 0,
                resume_failures = 0;
    std::vector<std::string> failed; // the first few, said
};

// Records a run with more arguments, then checks every state of at most max_points crash points.
figures check_crash_states(const std::vector<std::string> &more, std::size_t max_points)
{
    figures f;
    scratch_dir dir;
    const recording rec = record_run(dir, more);
    EXPECT_EQ(rec.unmodelled, "");
    // The log holds the run: laid down whole, it gives every file the run left.
    const std::vector<kept> every(rec.ops.size(), kept::whole);
    disk_state whole = state_of(rec, every);
    for (const auto &[name, bytes] : rec.after)
        EXPECT_TRUE(whole.count(name) != 0 && whole[name] == bytes) << name;
    for (const auto &[name, bytes] : whole)
        EXPECT_TRUE(rec.after.count(name) != 0) << name << " is not in the folder";
    // The documents the run rewrote hold 300 in every field but the INFO of shared data (77),
    // and the cut book is as it was; no field of a document lies across a page.
    for (const auto &[name, bytes] : rec.before) {
        if (name.rfind("tree/", 0) != 0)
            continue;
        const std::string &done = rec.after.at(name);
        if (name == "tree/cut.djvu") {
            EXPECT_EQ(done, bytes);
        }
        for (std::size_t o : info_field_offsets(bytes)) {
            EXPECT_EQ(o / page_size, (o + 1) / page_size) << name << " " << o;
            const int value =
                static_cast<unsigned char>(done[o]) + 256 * static_cast<unsigned char>(done[o + 1]);
            if (name != "tree/cut.djvu") {
                EXPECT_TRUE(value == 300 || value == 77) << name << " " << o << ": " << value;
            }
        }
    }
    std::unordered_set<std::size_t> seen;
    for (std::size_t point : crash_points(rec, max_points)) {
        ++f.points;
        for (const named_state &s : states_at(rec, point)) {
            std::string key;
            for (const auto &[name, bytes] : s.files)
                key += name + (bytes ? "=" + std::to_string(bytes->size()) + ":" + *bytes : "-") +
                       "\n";
            if (!seen.insert(std::hash<std::string>()(key)).second)
                continue;
            ++f.states;
            f.torn += s.how.find("page alone") != std::string::npos ? 1U : 0U;
            const state_checked checked = check_state(rec, dir.path, s.files);
            if (checked.undo.empty() && checked.resume.empty())
                continue;
            ++f.failures;
            f.undo_failures += checked.undo.empty() ? 0U : 1U;
            f.resume_failures += checked.resume.empty() ? 0U : 1U;
            if (f.failed.size() < 8)
                f.failed.push_back("crash before line " + std::to_string(point) + " of " +
                                   std::to_string(rec.lines) + ", " + s.how + ":" +
                                   (checked.undo.empty() ? "" : " undo " + checked.undo) +
                                   (checked.resume.empty() ? "" : " resume " + checked.resume));
        }
    }
    return f;
}

void say(const char *run, const figures &f)
{
    std::cout << "crash states, " << run << ": " << f.points << " crash points, " << f.states
              << " states (" << f.torn << " with a write torn at a page), " << f.failures
              << " failed (undo " << f.undo_failures << ", resume " << f.resume_failures << ")\n";
    for (const std::string &failure : f.failed)
        std::cout << "  " << failure << "\n";
}

// At most this many crash points of a run, which has some 200 (two a sync, one each fourth
// write): with at most 2 + 4 a file + 2 a write across a page at each, of which most are alike and
// checked once, a run's check is some 700 states, each an undo and a resume.
constexpr std::size_t max_crash_points = 400;

// The run as it is: every state a crash leaves is undone and resumed whole.
TEST(CrashStates, EveryStateOfARunIsUndoneAndResumedWhole)
{
    LINUX_ONLY("the states are built from strace's log");
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    const figures f = check_crash_states({}, max_crash_points);
    say("the run", f);
    EXPECT_GT(f.states, 0u);
    EXPECT_EQ(f.failures, 0u);
    for (const std::string &failure : f.failed)
        ADD_FAILURE() << failure;
}

// The run without its syncs writes a field before its journal record lasts, and a report row
// before its document does: the check finds states that do not recover.
TEST(CrashStates, ARunWithoutSyncsLeavesStatesThatDoNotRecover)
{
    LINUX_ONLY("the states are built from strace's log");
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    const figures f = check_crash_states({"--no-sync"}, max_crash_points);
    say("the run with --no-sync", f);
    EXPECT_GT(f.failures, 0u);
}

} // namespace

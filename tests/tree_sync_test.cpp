// The order of a run's writes and syncs, as strace sees them, for a crash of the machine: a field
// is written only once the journal write that holds its record is synced, a file is named
// rewritten only once a sync of its file system came after its writes, and a sync that fails
// stops the run with no field written after it. Without a sync, none is made.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "tree_support.h"

namespace
{

// One system call of the traced run: its name, the file its descriptor is open on, the text
// written (as strace escapes it), and whether it succeeded. A call that another thread's cut in
// two is put together again, at the place where it ended.
struct traced_call {
    std::string name, file, text;
    bool succeeded = false;
    bool injected = false;
};

std::vector<traced_call> read_trace(const std::string &log)
{
    static const std::regex whole(R"(^(\d+) +(\w+)\((\d+)<([^>]*)>(.*)$)");
    static const std::regex resumed(R"(^(\d+) +<\.\.\. (\w+) resumed>(.*)$)");
    std::vector<traced_call> calls;
    std::map<std::string, traced_call> unfinished; // by the thread
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        traced_call call;
        std::string rest;
        if (std::regex_match(line, m, whole)) {
            call.name = m[2];
            call.file = m[4];
            rest = m[5];
            if (rest.find("<unfinished ...>") != std::string::npos) {
                call.text = rest;
                unfinished[m[1]] = call;
                continue;
            }
            call.text = rest;
        } else if (std::regex_match(line, m, resumed) && unfinished.count(m[1]) != 0) {
            call = unfinished[m[1]];
            unfinished.erase(m[1]);
            rest = m[3];
        } else {
            continue;
        }
        call.succeeded = rest.find(" = -1 ") == std::string::npos;
        call.injected = rest.find("(INJECTED)") != std::string::npos;
        calls.push_back(call);
    }
    return calls;
}

bool is_document(const std::string &file)
{
    return file.size() > 5 && file.compare(file.size() - 5, 5, ".djvu") == 0;
}

// A tree of single pages and books, one of them damaged.
std::map<std::string, std::string> make_tree(const scratch_dir &dir, int files = 24)
{
    for (int i = 0; i < files; ++i)
        dir.file("t/d" + std::to_string(i % 3) + "/" + std::to_string(i) + ".djvu",
                 i % 3 == 0 ? bundle({600, 150, 600}) : single_page(600));
    dir.file("t/d1/cut.djvu", single_page(600).substr(0, 40));
    return snapshot(dir.path + "/t");
}

std::vector<std::string> traced_options(const std::string &log)
{
    return {"-f", "-y", "-qq", "-s", "65536", "-e", "trace=pwrite64,write,fdatasync,syncfs",
            "-o", log};
}

TEST(TreeSync, EachWriteWaitsForTheSyncOfWhatItDependsOn)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    LINUX_ONLY("syncfs");
    NEED_PROGRAM("strace", "strace");
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("jobs ") + jobs);
        scratch_dir dir;
        make_tree(dir);
        const std::string journal = dir.path + "/j.csv", report_path = dir.path + "/r.csv";
        const std::string log = dir.path + "/calls.log";
        const run_result r = run_traced(tessrez_tree_binary(), traced_options(log),
                                        {"-q", "-j", jobs, "--journal", journal, "--report",
                                         report_path, dir.path + "/t", "300"});
        EXPECT_EQ(r.status, 1) << r.err; // the damaged file
        std::string journal_written, journal_synced;
        std::set<std::string> written, synced; // documents written, and those synced since
        std::size_t rows_named = 0, syncs = 0;
        for (const traced_call &call : read_trace(read_file(log))) {
            if (call.file == journal && call.name == "pwrite64") {
                journal_written += call.text;
            } else if (call.file == journal && call.name == "fdatasync") {
                journal_synced = journal_written;
                ++syncs;
            } else if (is_document(call.file) && call.name == "pwrite64") {
                // its record on the disk before it
                EXPECT_NE(journal_synced.find(call.file + ","), std::string::npos) << call.file;
                written.insert(call.file);
                synced.erase(call.file);
            } else if (call.name == "syncfs" && call.succeeded) {
                synced.insert(written.begin(), written.end());
                ++syncs;
            } else if (call.file == report_path && call.name == "write") {
                for (const std::string &file : written) {
                    if (call.text.find(file + ",rewritten,") == std::string::npos)
                        continue;
                    EXPECT_EQ(synced.count(file), 1u) << file << " named before its sync";
                    ++rows_named;
                }
            }
        }
        EXPECT_EQ(written.size(), 24u);
        EXPECT_EQ(rows_named, 24u);
        EXPECT_GT(syncs, 1u);
    }
}

// A sync that fails proves nothing if asked again: the run stops at once, with status 3 and the
// file and the error named, no field is written after it, and what was written is given back by
// the undo and taken whole by a resume.
TEST(TreeSync, AFailedSyncStopsTheRunWithNoFieldWrittenAfterIt)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    LINUX_ONLY("syncfs");
    NEED_PROGRAM("strace", "strace");
    const struct {
        const char *injection;
        const char *line; // the start of its line, after the path
        bool journal;     // the journal's path is the one named
    } cases[] = {
        // the first sync is the report's header, at its open; then the journal's writes
        {"fdatasync:error=EIO:when=2", "Cannot sync the journal", true},
        {"fdatasync:error=EIO:when=3", "Cannot sync the journal", true},
        {"fdatasync:error=EIO:when=4", "Cannot sync the journal", true},
        {"syncfs:error=EIO:when=1", "Cannot sync", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.injection);
        // more files than one job holds at once, for more than one write of the journal
        scratch_dir dir;
        const auto before = make_tree(dir, 150);
        const std::string journal = dir.path + "/j.csv", report_path = dir.path + "/r.csv";
        const std::string log = dir.path + "/calls.log";
        std::vector<std::string> options = traced_options(log);
        options.insert(options.end(), {"-e", std::string("inject=") + c.injection});
        const run_result r = run_traced(tessrez_tree_binary(), options,
                                        {"-q", "-j", "1", "--journal", journal, "--report",
                                         report_path, dir.path + "/t", "300"});
        EXPECT_EQ(r.status, 3) << r.err;
        const std::string named = c.journal ? "tessrez-tree: " + journal + ": " + c.line + ": "
                                            : ": " + std::string(c.line) + ": ";
        EXPECT_NE(r.err.find(named + std::strerror(EIO) + "\n"), std::string::npos) << r.err;
        // No file is begun after it: the journal's refuses every record; a file system's is
        // learnt of once it returns, and the run says so once it has learnt it. By then the one
        // job may be writing the file in its hands, and may have begun another as the sync
        // returned; after the line, only the one it had begun.
        bool failed = false, said = false;
        std::set<std::string> written_after, begun_after_the_line;
        for (const traced_call &call : read_trace(read_file(log))) {
            if (failed && call.name == "write" && call.text.find(c.line) != std::string::npos)
                said = true;
            if (failed && is_document(call.file) && call.name == "pwrite64") {
                if (said && written_after.count(call.file) == 0)
                    begun_after_the_line.insert(call.file);
                written_after.insert(call.file);
            }
            failed = failed || call.injected;
        }
        EXPECT_TRUE(failed);
        EXPECT_TRUE(said);
        EXPECT_LE(written_after.size(), c.journal ? 0u : 2u);
        EXPECT_LE(begun_after_the_line.size(), c.journal ? 0u : 1u);
        // the files written before the failure: back by the undo, or whole at the new value by a
        // resume, which takes again every file the report does not say is done
        const std::string tree = dir.path + "/t";
        const std::map<std::string, std::string> after_the_run = snapshot(tree);
        const run_result undo = run_tessrez_tree({"-q", "--undo", journal});
        EXPECT_EQ(snapshot(tree), before) << undo.err;
        for (const auto &[name, bytes] : after_the_run)
            dir.file("t/" + name, bytes);
        const run_result resumed = run_tessrez_tree({"-q", "--resume", report_path, tree, "300"});
        EXPECT_EQ(resumed.status, 1) << resumed.err; // the damaged file
        for (const auto &[name, bytes] : snapshot(tree)) {
            const std::string whole = name == "d1/cut.djvu"       ? before.at(name)
                                      : name.rfind("d0/", 0) == 0 ? bundle({300, 300, 300})
                                                                  : single_page(300);
            EXPECT_EQ(bytes, whole) << name;
        }
    }
}

// An undo puts what it gave back on the disk before its summary says so; a rehearsal of it syncs
// nothing.
TEST(TreeSync, AnUndoSyncsWhatItGaveBackBeforeItsSummary)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    LINUX_ONLY("sync");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    const auto before = make_tree(dir);
    const std::string journal = dir.path + "/j.csv";
    ASSERT_EQ(run_tessrez_tree({"-q", "--journal", journal, dir.path + "/t", "300"}).status, 1);
    for (const bool rehearsal : {true, false}) {
        SCOPED_TRACE(rehearsal ? "rehearsed" : "undone");
        const std::string log = dir.path + "/calls.log";
        std::vector<std::string> args{"-q", "--undo", journal};
        if (rehearsal)
            args.insert(args.begin(), "-n");
        const run_result r = run_traced(
            tessrez_tree_binary(),
            {"-f", "-y", "-qq", "-s", "256", "-e", "trace=pwrite64,write,sync", "-o", log}, args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::size_t synced_at = 0, last_field = 0, summary = 0, at = 1; // 0 for none
        std::istringstream calls(read_file(log));
        for (std::string line; std::getline(calls, line); ++at) {
            if (line.find(" sync()") != std::string::npos)
                synced_at = at;
            else if (line.find("pwrite64(") != std::string::npos &&
                     line.find(".djvu>") != std::string::npos)
                last_field = at;
            else if (line.find("write(2<") != std::string::npos &&
                     line.find("given back") != std::string::npos)
                summary = at;
        }
        EXPECT_NE(summary, 0u);
        if (rehearsal) {
            EXPECT_EQ(synced_at, 0u);
        } else {
            EXPECT_GT(synced_at, last_field);
            EXPECT_LT(synced_at, summary);
        }
    }
    EXPECT_EQ(snapshot(dir.path + "/t"), before);
}

// Without a sync (--no-sync, or a rehearsal, which writes nothing) the run makes none, and writes
// the same bytes.
TEST(TreeSync, NoSyncAndRehearsalsMakeNone)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    for (const char *how : {"--no-sync", "-n"}) {
        SCOPED_TRACE(how);
        scratch_dir dir;
        make_tree(dir);
        const std::string log = dir.path + "/calls.log";
        const run_result r =
            run_traced(tessrez_tree_binary(),
                       {"-f", "-qq", "-e", "trace=fsync,fdatasync,syncfs,sync", "-o", log},
                       {"-q", "-j", "4", how, "--journal", dir.path + "/j.csv", "--report",
                        dir.path + "/r.csv", dir.path + "/t", "300"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(read_file(log), "");
    }
}

} // namespace

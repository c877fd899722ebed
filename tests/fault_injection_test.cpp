// The built tool under strace, with failures and kills injected into its system calls on the
// target file. Whatever fails, the file must never be damaged: no size change, no byte outside a
// resolution field written, no field left half old and half new, and no failure reported as
// success.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace
{

TEST(InjectedFaults, SingleFailuresAreReportedWithTheirErrors)
{
    NEED_PROGRAM("strace", "strace");
    const struct {
        const char *name;
        const char *injection;
        const char *message;
        int error;
        bool rewritten;
    } cases[] = {
        // the write reached the file, but a failing close must not end with status 0
        {"failing close", "close:error=EIO", "Cannot write", EIO, true},
        // root may write a read-only file, so a read-only target is made this way
        {"read-only file system", "openat:error=EROFS", "Cannot open djvu file.", EROFS, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string path = dir.file("page.djvu", single_page(600));
        const run_result r = run_tessrez_traced(
            {"-o", "/dev/null", "-P", path, "-e", std::string("inject=") + c.injection},
            {path, "300"});
        EXPECT_EQ(r.status, 10);
        EXPECT_EQ(r.out, c.rewritten ? change_lines(path, {600}, 300) : "");
        EXPECT_EQ(r.err, report(c.message, path, c.error));
        EXPECT_EQ(read_file(path), single_page(c.rewritten ? 300 : 600));
    }
}

// The fault-free run as seen by strace: each system call on the target in order, with the change
// lines written and the fields rewritten before it.
struct target_call {
    std::string name;
    int occurrence;            // 1 for the first call of its name, as strace's when= counts
    std::size_t lines_before;  // change lines written before the call
    std::size_t writes_before; // field writes completed before the call
};
struct fault_free_trace {
    std::vector<target_call> calls;
    std::size_t lines = 0;
};

fault_free_trace trace_fault_free(const scratch_dir &dir, const std::string &doc)
{
    const std::string path = dir.file("count.djvu", doc);
    const std::string log = dir.path + "/calls.log";
    // -y names each descriptor's file, so calls on the target and change lines tell apart.
    const run_result r = run_tessrez_traced({"-y", "-o", log}, {path, "300"});
    EXPECT_TRUE(r.status == 0 || r.status == 10) << r.status;
    fault_free_trace trace;
    std::size_t writes = 0;
    std::map<std::string, int> seen;
    std::istringstream lines(read_file(log));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t paren = line.find('(');
        if (paren == std::string::npos || paren == 0 || line[0] == '+' || line[0] == '-')
            continue;
        const std::string name = line.substr(0, paren);
        if (line.rfind("write(1<", 0) == 0) {
            ++trace.lines;
            continue;
        }
        if (name == "execve" || line.find(path) == std::string::npos)
            continue;
        trace.calls.push_back({name, ++seen[name], trace.lines, writes});
        if (name == "write")
            ++writes;
    }
    return trace;
}

// Checks one faulted run against the document before and after the fault-free run, and against
// where the fault-free run stood at the faulted call. Returns what went wrong, or nothing.
std::string judge(const std::string &before, const std::string &reference, const std::string &after,
                  const run_result &r, bool may_be_killed, const fault_free_trace &trace,
                  const target_call &faulted)
{
    std::ostringstream wrong;
    const bool killed = r.status == 128 + 9;
    if (r.status != 0 && r.status != 10 && !(killed && may_be_killed))
        wrong << "status " << r.status << "; ";
    if (r.status == 10 && r.err.rfind("tessrez: ", 0) != 0)
        wrong << "status 10 without a failure report; ";
    if (r.status == 0 && after != reference)
        wrong << "status 0 with other bytes than the fault-free run; ";
    wrong << damage(before, reference, after);

    std::size_t rewritten = 0;
    for (std::size_t o : info_field_offsets(before))
        if (o + 2 <= after.size() && after.substr(o, 2) != before.substr(o, 2))
            ++rewritten;
    const auto lines = static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    auto expect = [&](const char *what, std::size_t got, std::size_t want) {
        if (got != want)
            wrong << got << " " << what << ", expected " << want << "; ";
    };
    if (r.status == 0) {
        expect("change lines", lines, trace.lines);
        return wrong.str();
    }
    // Every field write is one write call, and its line is out before it. So a fault on the N-th
    // write leaves N - 1 fields rewritten and N lines: a line printed after its field, or left in a
    // buffer, is caught here.
    if (faulted.name == "write") {
        const auto n = static_cast<std::size_t>(faulted.occurrence);
        expect("change lines", lines, n);
        expect("fields rewritten", rewritten, n - 1);
        return wrong.str();
    }
    // A kill stops the run at the faulted call, where the fault-free run stood.
    if (killed) {
        expect("change lines", lines, faulted.lines_before);
        expect("fields rewritten", rewritten, faulted.writes_before);
        return wrong.str();
    }
    // A failure that the C library absorbs (a position asked for, then found in the buffer) lets
    // the run go on to a later failure; it still gets as far as the fault-free run did, and has a
    // line for every rewritten field and at most the one of a field not yet written.
    if (lines < faulted.lines_before || rewritten < faulted.writes_before)
        wrong << lines << " change lines and " << rewritten << " fields rewritten, before "
              << faulted.lines_before << " and " << faulted.writes_before << "; ";
    if (lines != rewritten && lines != rewritten + 1)
        wrong << rewritten << " fields rewritten but " << lines << " change lines; ";
    return wrong.str();
}

TEST(InjectedFaults, EveryFailingCallLeavesAnUndamagedFile)
{
    NEED_PROGRAM("strace", "strace");
    const std::string book = bundle({600, 150, 1200, 72});
    const struct {
        const char *name;
        std::string doc;
    } documents[] = {
        {"single page", single_page(600)},
        {"bundled book", book},
        {"truncated book", book.substr(0, book.size() - 30)}, // cut inside the last page
    };
    int runs = 0;
    int held = 0;
    for (const auto &d : documents) {
        scratch_dir dir;
        const std::string reference_path = dir.file("reference.djvu", d.doc);
        const run_result fault_free = run_tessrez({reference_path, "300"});
        const std::string reference = read_file(reference_path);
        const fault_free_trace trace = trace_fault_free(dir, d.doc);
        ASSERT_TRUE(std::any_of(trace.calls.begin(), trace.calls.end(), [](const target_call &c) {
            return c.name == "write";
        })) << d.name;

        for (const target_call &call : trace.calls) {
            const std::string when = ":when=" + std::to_string(call.occurrence);
            std::vector<std::pair<std::string, bool>> injections = {
                {call.name + ":error=EIO" + when, false},
                {call.name + ":error=EIO" + when + "+", false},
                {call.name + ":signal=SIGKILL" + when, true},
            };
            if (call.name == "write")
                injections.push_back({call.name + ":error=ENOSPC" + when, false});
            for (const auto &[injection, may_be_killed] : injections) {
                SCOPED_TRACE(std::string(d.name) + ", inject=" + injection);
                const std::string path = dir.file("target.djvu", d.doc);
                const run_result r = run_tessrez_traced(
                    {"-o", "/dev/null", "-P", path, "-e", "inject=" + injection}, {path, "300"});
                const std::string wrong =
                    judge(d.doc, reference, read_file(path), r, may_be_killed, trace, call);
                ++runs;
                if (wrong.empty())
                    ++held;
                else
                    ADD_FAILURE() << wrong << "\nstderr: " << r.err;
            }
        }
        // The fault-free run itself, for the record.
        EXPECT_TRUE(fault_free.status == 0 || fault_free.status == 10) << d.name;
    }
    std::cout << "fault injection: " << held << " of " << runs << " runs held\n";
    EXPECT_EQ(held, runs);
}

// tessrez-tree under the same faults, in both its passes over a file: the first reads it whole, the
// second checks and writes each field and gives the written ones their old values back after a
// failure. A fault that fails one call leaves the file wholly as it was, or ends as the fault-free
// run ends; faults from a call on, and kills, leave every field old or new.
TEST(InjectedFaults, TreeRunLeavesAFileThatFailsAsItWas)
{
    NEED_PROGRAM("strace", "strace");
    NATIVE_ONLY("strace would trace the emulator, not the program");
    const std::string book = bundle({600, 150, 1200, 72});
    const struct {
        const char *name;
        std::string doc;
    } documents[] = {
        {"bundled book", book},
        {"truncated book", book.substr(0, book.size() - 30)},
    };
    int runs = 0;
    int held = 0;
    for (const auto &d : documents) {
        scratch_dir dir;
        const std::string reference_path = dir.file("reference.djvu", d.doc);
        ASSERT_EQ(run_tessrez_tree({"-j", "1", reference_path, "300"}).status,
                  d.doc == book ? 0 : 1);
        const std::string reference = read_file(reference_path);
        // every call on the file in the fault-free run, by name and occurrence
        const std::string path = dir.file("target.djvu", d.doc);
        const std::string log = dir.path + "/calls.log";
        ASSERT_EQ(
            run_traced(tessrez_tree_binary(), {"-f", "-y", "-o", log}, {"-j", "1", path, "300"})
                .status,
            d.doc == book ? 0 : 1);
        std::vector<std::pair<std::string, int>> calls;
        std::map<std::string, int> seen;
        std::istringstream lines(read_file(log));
        // "PID  name(...", or a call resumed, which is counted where it began
        const std::regex call(R"(^\d+ +([a-z0-9_]+)\()");
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (line.find(path) == std::string::npos || !std::regex_search(line, m, call) ||
                m[1] == "execve")
                continue;
            calls.emplace_back(m[1], ++seen[m[1]]);
        }
        // the truncated book fails in the first pass, which writes nothing
        ASSERT_EQ(seen["write"] + seen["pwrite64"] > 0, d.doc == book) << d.name;
        for (const auto &[name, occurrence] : calls) {
            const std::string when = ":when=" + std::to_string(occurrence);
            const struct {
                std::string injection;
                bool once;
            } injections[] = {{name + ":error=EIO" + when, true},
                              {name + ":error=EIO" + when + "+", false},
                              {name + ":signal=SIGKILL" + when, false}};
            for (const auto &inj : injections) {
                SCOPED_TRACE(std::string(d.name) + ", inject=" + inj.injection);
                write_file(path, d.doc);
                const run_result r = run_traced(
                    tessrez_tree_binary(),
                    {"-f", "-o", "/dev/null", "-P", path, "-e", "inject=" + inj.injection},
                    {"-j", "1", path, "300"});
                const std::string after = read_file(path);
                std::string wrong = damage(d.doc, reference, after);
                if (r.status == 0 && after != reference)
                    wrong += "status 0 with other bytes than the fault-free run; ";
                else if (r.status == 1 &&
                         r.err.find("tessrez-tree: " + path + ": ") == std::string::npos)
                    wrong += "status 1 without a failure report; ";
                else if (r.status != 0 && r.status != 1 && r.status != 128 + 9)
                    wrong += "status " + std::to_string(r.status) + "; ";
                if (inj.once && r.status == 1 && after != d.doc && after != reference)
                    wrong += "a file that failed is half converted; ";
                ++runs;
                if (wrong.empty())
                    ++held;
                else
                    ADD_FAILURE() << wrong << "\nstderr: " << r.err;
            }
        }
    }
    std::cout << "tree fault injection: " << held << " of " << runs << " runs held\n";
    EXPECT_EQ(held, runs);
}

} // namespace

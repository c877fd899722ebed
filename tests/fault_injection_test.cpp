// The built tool under strace, with failures and kills injected into its system calls on the
// target file. Whatever fails, the file must never be damaged: no size change, no byte outside a
// resolution field written, no field left half old and half new, and no failure reported as
// success.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <map>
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

// How often the fault-free run makes each system call on the target.
std::map<std::string, int> calls_on_target(const scratch_dir &dir, const std::string &doc)
{
    const std::string path = dir.file("count.djvu", doc);
    const std::string log = dir.path + "/calls.log";
    const run_result r = run_tessrez_traced({"-o", log, "-P", path}, {path, "300"});
    EXPECT_TRUE(r.status == 0 || r.status == 10) << r.status;
    std::map<std::string, int> counts;
    std::istringstream lines(read_file(log));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t paren = line.find('(');
        if (paren != std::string::npos && paren > 0 && line[0] != '+' && line[0] != '-')
            ++counts[line.substr(0, paren)];
    }
    return counts;
}

// Checks one faulted run against the document before and after the fault-free run. Returns what
// went wrong, or nothing.
std::string judge(const std::string &before, const std::string &reference, const std::string &after,
                  const run_result &r, bool may_be_killed)
{
    std::ostringstream wrong;
    const bool killed = r.status == 128 + 9;
    if (r.status != 0 && r.status != 10 && !(killed && may_be_killed))
        wrong << "status " << r.status << "; ";
    if (r.status == 10 && r.err.rfind("tessrez: ", 0) != 0)
        wrong << "status 10 without a failure report; ";
    if (r.status == 0 && after != reference)
        wrong << "status 0 with other bytes than the fault-free run; ";
    // Each change line is out before its field is written, also when the run is killed.
    std::size_t rewritten = 0;
    for (std::size_t o : info_field_offsets(before))
        if (o + 2 <= after.size() && after.substr(o, 2) != before.substr(o, 2))
            ++rewritten;
    const auto lines = static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    if (lines < rewritten || lines > rewritten + 1)
        wrong << rewritten << " fields rewritten but " << lines << " change lines; ";
    wrong << damage(before, reference, after);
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
        const std::map<std::string, int> calls = calls_on_target(dir, d.doc);
        ASSERT_GT(calls.count("write"), 0u) << d.name;

        for (const auto &[call, count] : calls) {
            for (int n = 1; n <= count; ++n) {
                const std::string when = ":when=" + std::to_string(n);
                std::vector<std::pair<std::string, bool>> injections = {
                    {call + ":error=EIO" + when, false},
                    {call + ":error=EIO" + when + "+", false},
                    {call + ":signal=SIGKILL" + when, true},
                };
                if (call == "write")
                    injections.push_back({call + ":error=ENOSPC" + when, false});
                for (const auto &[injection, may_be_killed] : injections) {
                    SCOPED_TRACE(std::string(d.name) + ", inject=" + injection);
                    const std::string path = dir.file("target.djvu", d.doc);
                    const run_result r = run_tessrez_traced(
                        {"-o", "/dev/null", "-P", path, "-e", "inject=" + injection},
                        {path, "300"});
                    const std::string wrong =
                        judge(d.doc, reference, read_file(path), r, may_be_killed);
                    ++runs;
                    if (wrong.empty())
                        ++held;
                    else
                        ADD_FAILURE() << wrong << "\nstderr: " << r.err;
                }
            }
        }
        // The fault-free run itself, for the record.
        EXPECT_TRUE(fault_free.status == 0 || fault_free.status == 10) << d.name;
    }
    std::cout << "fault injection: " << held << " of " << runs << " runs held\n";
    EXPECT_EQ(held, runs);
}

} // namespace

// tessrez-tree's messages inside the test process: the progress line on a terminal, and the summary
// of a run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "tree/text/messages.h"

namespace
{

// The progress line on a terminal: while the walk goes on it counts the files found so far and
// gives no time left; once the walk is over it gives the time left, and a line shorter than the
// one before is padded with blanks over the rest of it; at the end it is cleared.
TEST(Messages, AShorterLineCoversTheOneBeforeAndTheTimeLeftWaitsForTheWalk)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    std::fflush(stderr);
    const int saved = dup(2);
    ASSERT_EQ(dup2(terminal, 2), 2);
    enable_progress();
    draw_progress({1, 3, 0, 0, false}, true); // the walk goes on
    draw_progress({2, 3, 4, 1, true}, true);  // the walk is over: the time left
    draw_progress({3, 3, 6, 1, true}, true);  // all done: shorter
    clear_progress();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(terminal);
    std::string shown;
    char buffer[4096];
    // until the clearing's last carriage return; the timeout is a hang guard only
    pollfd ready{master, POLLIN, 0};
    while (std::count(shown.begin(), shown.end(), '\r') < 5 && poll(&ready, 1, 30000) > 0) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0)
            break;
        shown.append(buffer, static_cast<std::size_t>(got));
    }
    close(master);
    // "\rLINE1\rLINE2\rLINE3\r<blanks>\r"
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= shown.size();) {
        const std::size_t end = std::min(shown.find('\r', at), shown.size());
        parts.push_back(shown.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(parts.size(), 6u) << shown;
    EXPECT_EQ(parts[0], "");
    EXPECT_EQ(parts[1].rfind("1 of 3 files found so far, 0 pages, 0 failed, ", 0), 0u) << parts[1];
    EXPECT_EQ(parts[1].find("left"), std::string::npos) << parts[1];
    EXPECT_EQ(parts[2].rfind("2 of 3 files, 4 pages, 1 failed, ", 0), 0u) << parts[2];
    EXPECT_NE(parts[2].find(" files/s, about "), std::string::npos) << parts[2];
    EXPECT_EQ(parts[2].substr(parts[2].size() - 7), " s left") << parts[2];
    // the shorter line, then blanks to the end of the longest shown
    const std::string last = parts[3];
    const std::size_t text_end = last.find_last_not_of(' ') + 1;
    EXPECT_EQ(last.rfind("3 of 3 files, 6 pages, 1 failed, ", 0), 0u) << last;
    EXPECT_EQ(last.find("left"), std::string::npos) << last;
    EXPECT_GE(last.size(), std::max(parts[1].size(), parts[2].size())) << shown;
    EXPECT_LT(text_end, parts[1].size()) << shown;
    EXPECT_EQ(parts[4], std::string(last.size(), ' '));
    EXPECT_EQ(parts[5], "");
}

// The summary of a run as write_summary gives it on standard error: the counts of a run that
// changes pages or of a list, with what else it did, each in its place on the line.
TEST(Messages, TheSummaryLine)
{
    const auto counts = [](std::size_t taken, long pages, long kept, std::size_t without,
                           std::size_t failed) {
        run_summary s;
        s.taken = s.found = taken;
        s.pages = pages;
        s.kept = kept;
        s.without_pages = without;
        s.failed = failed;
        return s;
    };
    run_summary repeats = counts(3, 5, 2, 1, 0);
    repeats.repeats = 2;
    run_summary rehearsal = counts(1, 4, 0, 0, 0);
    rehearsal.rehearsal = true;
    run_summary resumed = counts(0, 0, 0, 0, 0);
    resumed.resumed = true;
    resumed.done_before = 7;
    run_summary gone = counts(2, 2, 0, 0, 1);
    gone.gone = 1;
    gone.repeats = 1;
    gone.report = "r.csv";
    run_summary stopped = counts(2, 1, 0, 0, 1);
    stopped.found = 5;
    run_summary list = counts(2, 3, 0, 1, 0);
    list.list = true;
    list.resolutions = {{{72, "none"}, {1, 1}}, {{600, "a4"}, {2, 1}}};
    const struct {
        const char *name;
        run_summary summary;
        std::string text;
    } cases[] = {
        {"counts alone", counts(3, 5, 2, 1, 1),
         "tessrez-tree: 3 files taken, 5 pages rewritten, 2 kept, 1 without pages, 1 failed\n"},
        {"repeats", repeats,
         "tessrez-tree: 3 files taken, 5 pages rewritten, 2 kept, 1 without pages, 0 failed, 2 "
         "repeats left out\n"},
        {"a rehearsal", rehearsal,
         "tessrez-tree: 1 files taken, 4 pages rewritten, 0 kept, 0 without pages, 0 failed (dry "
         "run: nothing written)\n"},
        {"a resume", resumed,
         "tessrez-tree: 0 files taken, 0 pages rewritten, 0 kept, 0 without pages, 0 failed, 7 "
         "done before\n"},
        {"entries gone", gone,
         "tessrez-tree: 2 files taken, 2 pages rewritten, 0 kept, 0 without pages, 1 failed, 1 "
         "repeats left out\n"
         "tessrez-tree: the failed files have rows marked failed in r.csv\n"
         "tessrez-tree: 1 entries vanished during the run, moved or removed meanwhile: resume or "
         "run again to take them\n"},
        {"files not taken", stopped,
         "tessrez-tree: stopped with 3 of 5 files not taken\n"
         "tessrez-tree: 2 files taken, 1 pages rewritten, 0 kept, 0 without pages, 1 failed\n"},
        {"a list", list,
         "tessrez-tree: 2 files listed, 3 pages, 1 without pages, 0 failed\n"
         "     dpi  paper        pages      files\n"
         "     600  a4               2          1\n"
         "      72  none             1          1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        write_summary(c.summary);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
    }
}

} // namespace

// tessrez-tree's messages inside the test process: the progress line on a terminal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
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

} // namespace

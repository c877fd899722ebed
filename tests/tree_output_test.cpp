// tessrez-tree's change lines: each whole, with many jobs side by side.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support.h"
#include "tree_in_process.h"
#include "tree_support.h"

namespace
{

// Lines of many files side by side: each whole, and the widest values whole.
TEST(TreeOutput, EveryLineWholeWithManyJobs)
{
    scratch_dir dir;
    std::vector<std::string> paths;
    // Five pages a file, none already at 1000, so 200 files give 1000 changed pages and none kept;
    // the 1000 given to the run is the new value, not that count.
    for (int i = 0; i < 200; ++i)
        paths.push_back(dir.file("f" + std::to_string(1000 + i) + ".djvu",
                                 bundle({60000, 10000, 600, 150, 72})));
    const tree_run_result r = run_tree({"-j", "8", dir.path, "1000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, summary(200, 1000, 0, 0));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 200u);
        EXPECT_EQ(r.summary.pages, 1000);
        EXPECT_EQ(r.summary.kept, 0);
        EXPECT_EQ(r.summary.new_dpi, 1000);
    }
    std::vector<std::string> lines, expected;
    // Each piece keeps its line end, to compare equal with change_lines; output that stops partway
    // through a line fails the assertion.
    for (std::size_t at = 0; at < r.out.size();) {
        const std::size_t end = r.out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(r.out.substr(at, end + 1 - at));
        at = end + 1;
    }
    for (const std::string &p : paths) {
        for (int old : {60000, 10000, 600, 150, 72})
            expected.push_back(change_lines(p, {old}, 1000));
        EXPECT_EQ(read_file(p), bundle({1000, 1000, 1000, 1000, 1000}));
    }
    // Eight jobs may finish files in any order, so both lists are sorted; a line torn or mixed
    // with another still matches nothing expected, but the order of lines goes unchecked.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

} // namespace

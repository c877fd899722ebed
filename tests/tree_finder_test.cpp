// tessrez-tree's finder inside the test process: the walk of the operands, alone or shared by
// jobs, as a value of its own.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tree/find/finder.h"
#include "tree/rules/settings.h"

// Each finder is a walk of its own: two in one process, one walked alone and one shared by
// jobs, find the same files, neither takes the other's directories for ones met again, and each
// tells its own --exclude patterns that left out nothing.
TEST(Finder, EachFinderWalksOnItsOwn)
{
    char made[] = "/tmp/tessrez-finder-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string dir = made;
    const std::vector<std::string> folders{"/s", "/s/t", "/e"};
    const std::vector<std::string> files{"/a.djvu", "/s/b.djvu", "/s/t/c.djvu", "/s/x.txt",
                                         "/e/d.djvu"};
    for (const std::string &folder : folders)
        ASSERT_EQ(mkdir((dir + folder).c_str(), 0755), 0);
    for (const std::string &name : files) {
        std::FILE *f = std::fopen((dir + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    tree_options settings;
    settings.kind = run_kind::list;
    settings.operands = {dir};
    settings.excludes = {"e/", "nothing*"};

    for (const long jobs : {1L, 3L}) {
        SCOPED_TRACE(jobs);
        settings.jobs = jobs;
        finder walk;
        walk.start(settings);
        std::vector<std::string> found;
        finder::hand hand;
        found_file file;
        while (walk.next_file(file, true, &hand)) {
            EXPECT_FALSE(file.repeat) << file.path;
            EXPECT_EQ(file.failure, "") << file.path;
            found.push_back(file.path);
        }
        walk.stop_handing_on();
        walk.finish();
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<std::string>{dir + "/a.djvu", dir + "/s/b.djvu",
                                                   dir + "/s/t/c.djvu"}));
        EXPECT_EQ(walk.files_found(), 3u);
        EXPECT_TRUE(walk.is_over());
        EXPECT_FALSE(walk.was_abandoned());
        EXPECT_EQ(walk.entries_gone(), 0u);
        EXPECT_EQ(walk.excludes_that_matched_nothing(), std::vector<std::string>{"nothing*"});
    }

    for (auto name = files.rbegin(); name != files.rend(); ++name)
        std::remove((dir + *name).c_str());
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        rmdir((dir + *folder).c_str());
    rmdir(dir.c_str());
}

// tessrez-tree's finder inside the test process: the walk of the operands, alone or shared by
// jobs, as a value of its own.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A directory that its folder's listing named and that is gone when the walk comes to open it,
// moved away or removed, is handed on as a failure of its own, vanished during the run, and
// counted: never passed over in silence. The walk is held where it lists t without opening b:
// alone, by a queue of two files that a's three fill until the test takes one more; shared, by
// the test, the only job, which opens each directory as it comes to it.
TEST(Finder, ADirectoryGoneBeforeItsOpenIsHandedOnAsVanished)
{
    const struct {
        const char *name;
        long jobs;
        bool removed; // else moved out of the tree
    } cases[] = {{"alone, moved", 1, false},
                 {"alone, removed", 1, true},
                 {"shared, moved", 3, false},
                 {"shared, removed", 3, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char made[] = "/tmp/tessrez-finder-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        const std::string dir = made;
        const std::vector<std::string> folders{"/t", "/t/a", "/t/a2", "/t/b"};
        const std::vector<std::string> files{"/t/a/1.djvu", "/t/a/2.djvu", "/t/a/3.djvu",
                                             "/t/a2/x.djvu", "/t/b/y.djvu"};
        for (const std::string &folder : folders)
            ASSERT_EQ(mkdir((dir + folder).c_str(), 0755), 0);
        for (const std::string &name : files) {
            std::FILE *f = std::fopen((dir + name).c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
        }
        tree_options settings;
        settings.operands = {dir + "/t"};
        settings.jobs = c.jobs;
        finder walk;
        // a limit of open files that leaves the walk alone a queue of two files
        walk.start(settings, nullptr, 26);
        finder::hand hand;
        found_file file;
        ASSERT_TRUE(walk.next_file(file, true, &hand));
        std::vector<std::string> found{file.path};
        if (c.removed) {
            ASSERT_EQ(std::remove((dir + "/t/b/y.djvu").c_str()), 0);
            ASSERT_EQ(rmdir((dir + "/t/b").c_str()), 0);
        } else {
            ASSERT_EQ(std::rename((dir + "/t/b").c_str(), (dir + "/b").c_str()), 0);
        }
        std::vector<found_file> failures;
        while (walk.next_file(file, true, &hand)) {
            if (file.failure.empty())
                found.push_back(file.path);
            else
                failures.push_back(file);
        }
        walk.stop_handing_on();
        walk.finish();
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<std::string>{dir + "/t/a/1.djvu", dir + "/t/a/2.djvu",
                                                   dir + "/t/a/3.djvu", dir + "/t/a2/x.djvu"}));
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].path, dir + "/t/b");
        EXPECT_EQ(failures[0].reason, "Vanished during the run");
        EXPECT_EQ(failures[0].line, "tessrez-tree: " + dir + "/t/b: Vanished during the run: " +
                                        std::strerror(ENOENT) + "\n");
        EXPECT_EQ(walk.entries_gone(), 1u);
        EXPECT_EQ(walk.files_found(), 5u);

        std::remove((dir + "/b/y.djvu").c_str());
        rmdir((dir + "/b").c_str());
        for (auto name = files.rbegin(); name != files.rend(); ++name)
            std::remove((dir + *name).c_str());
        for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
            rmdir((dir + *folder).c_str());
        rmdir(dir.c_str());
    }
}

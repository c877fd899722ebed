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
#include <functional>
#include <set>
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

namespace
{

// A folder of its own under /tmp holding the files and folders named (folders end in a slash),
// each file empty; removed with its contents at the end of the test.
struct made_tree {
    std::string dir;
    std::vector<std::string> made; // in the order made, removed the other way
    explicit made_tree(const std::vector<std::string> &names)
    {
        char path[] = "/tmp/tessrez-finder-XXXXXX";
        if (mkdtemp(path) != nullptr)
            dir = path;
        for (const std::string &name : names) {
            const std::string full = dir + "/" + name;
            if (name.back() == '/') {
                EXPECT_EQ(mkdir(full.c_str(), 0755), 0) << full;
            } else {
                std::FILE *f = std::fopen(full.c_str(), "wb");
                EXPECT_NE(f, nullptr) << full;
                if (f != nullptr)
                    std::fclose(f);
            }
            made.push_back(full);
        }
    }
    ~made_tree()
    {
        for (auto name = made.rbegin(); name != made.rend(); ++name)
            std::remove(name->c_str());
        rmdir(dir.c_str());
    }
};

// The paths a finder hands on, in its order, and how many it found and left out as done.
struct walked {
    std::vector<std::string> paths;
    std::size_t found, done_before;
};

walked walk_of(const tree_options &settings,
               const std::function<bool(const std::string &)> &done = nullptr)
{
    finder walk;
    if (done)
        walk.leave_out_done(done);
    walk.start(settings);
    walked w;
    finder::hand hand;
    found_file file;
    while (walk.next_file(file, true, &hand)) {
        EXPECT_EQ(file.failure, "") << file.path;
        w.paths.push_back(file.path);
    }
    walk.stop_handing_on();
    walk.finish();
    w.found = walk.files_found();
    w.done_before = walk.files_done_before();
    return w;
}

} // namespace

// A directory of thousands of entries, with names long and short, of bytes above 127 and of both
// letter cases, is walked in the byte order of its names, none lost or cut where the listing's
// storage fills; the jobs' walk finds the same files.
TEST(Finder, AHugeDirectoryIsWalkedInTheByteOrderOfItsNames)
{
    std::vector<std::string> names{
        "sub/",       "sub/inside.djvu",        "Zeta.djvu",
        "alpha.djvu", "\xc3\xa9t\xc3\xa9.djvu", std::string(200, 'n') + ".djvu",
        "b.txt"};
    for (int i = 2999; i >= 0; --i)
        names.push_back("page-" + std::to_string(i) +
                        std::string(static_cast<std::size_t>(i % 37), 'x') + ".djvu");
    const made_tree tree(names);
    ASSERT_FALSE(tree.dir.empty());
    std::vector<std::string> expected;
    for (const std::string &name : names)
        if (name.back() != '/' && name != "b.txt")
            expected.push_back(tree.dir + "/" + name);
    // "sub" sorts between the pages and "été": its file comes in its place
    std::sort(expected.begin(), expected.end());

    tree_options settings;
    settings.kind = run_kind::list;
    settings.operands = {tree.dir};
    for (const long jobs : {1L, 3L}) {
        SCOPED_TRACE(jobs);
        settings.jobs = jobs;
        walked w = walk_of(settings);
        EXPECT_EQ(w.found, expected.size());
        if (jobs > 1)
            std::sort(w.paths.begin(), w.paths.end());
        EXPECT_EQ(w.paths, expected);
    }
}

// On a resume, the documents an earlier run did are left out as their directory is listed and
// counted as found and done before; one left out by --exclude, or of another shard, is neither. A
// file that is no document is never left out.
// Whatever else is found is handed on as before.
TEST(Finder, TheFilesDoneBeforeAreLeftOutAsTheirDirectoryIsListed)
{
    const made_tree tree({"a.djvu", "b.djvu", "c.djvu", "d.djvu", "e.djvu", "f.djvu", "x.txt", "s/",
                          "s/g.djvu", "s/h.djvu"});
    ASSERT_FALSE(tree.dir.empty());
    const std::string t = tree.dir + "/";
    const std::set<std::string> done{t + "a.djvu", t + "c.djvu", t + "e.djvu", t + "s/g.djvu",
                                     t + "x.txt"};
    const auto is_done = [&done](const std::string &path) { return done.count(path) > 0; };
    const std::vector<std::string> all{t + "a.djvu", t + "b.djvu", t + "c.djvu",   t + "d.djvu",
                                       t + "e.djvu", t + "f.djvu", t + "s/g.djvu", t + "s/h.djvu"};
    // each shard of two, so that some file done before is of the other shard in one of them
    struct walk_case {
        const char *name;
        std::vector<std::string> excludes;
        std::uint64_t shard, shards;
    };
    const std::vector<walk_case> cases{{"the whole tree", {}, 0, 1},
                                       {"e excluded", {"e.djvu"}, 0, 1},
                                       {"shard 0 of 2", {}, 0, 2},
                                       {"shard 1 of 2", {}, 1, 2}};
    for (const walk_case &c : cases) {
        for (const long jobs : {1L, 3L}) {
            SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs));
            tree_options settings;
            settings.kind = run_kind::list;
            settings.operands = {tree.dir};
            settings.excludes = c.excludes;
            settings.shard = c.shard;
            settings.shards = c.shards;
            settings.jobs = jobs;
            std::vector<std::string> handed;
            std::size_t found = 0, done_before = 0;
            for (const std::string &path : all) {
                if ((!c.excludes.empty() && path == t + c.excludes[0]) || !in_shard(settings, path))
                    continue;
                ++found;
                if (is_done(path))
                    ++done_before;
                else
                    handed.push_back(path);
            }
            walked w = walk_of(settings, is_done);
            std::sort(w.paths.begin(), w.paths.end());
            EXPECT_EQ(w.paths, handed);
            EXPECT_EQ(w.found, found);
            EXPECT_EQ(w.done_before, done_before);
        }
    }
}

// tessrez-tree's resources: no descriptor left behind by failures, and no document opened when
// standard output is closed and cannot be replaced.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support.h"
#include "tree_support.h"

namespace
{

// Many damaged files in one run: no descriptor is left open by a failure, so the last files are
// still opened and taken.
TEST(TreeResources, ManyFailuresLeaveNoDescriptorBehind)
{
    LINUX_ONLY("a descriptor limit set for the run");
    NATIVE_ONLY("the shell that sets the limit starts the program itself");
    scratch_dir dir;
    for (int i = 0; i < 1100; ++i)
        dir.file("f" + std::to_string(10000 + i) + ".djvu", single_page(600).substr(0, 20));
    const std::string last = dir.file("z.djvu", single_page(600));
    const run_result r = run_command({"sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\"",
                                      tessrez_tree_binary(), "-j", "4", dir.path, "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines(last, {600}, 300));
    EXPECT_NE(r.err.find(summary(1101, 1, 0, 1100)), std::string::npos) << r.err.substr(0, 400);
    EXPECT_EQ(read_file(last), single_page(300));
}

// With standard output closed and /dev/null not to be had, nothing is opened: a change line could
// otherwise land in the document that took descriptor 1.
TEST(TreeResources, ClosedOutputThatCannotBeReplacedStopsBeforeAnyDocument)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    LINUX_ONLY("closed descriptors and /dev/null");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    const std::vector<std::string> paths = make_bundles(dir, 2, 2);
    const std::string out = dir.path + "/out";
    const run_result r = run_command({"sh", "-c",
                                      "ASAN_OPTIONS=detect_leaks=0 exec strace -qq -f -o /dev/null "
                                      "-e trace=openat -e inject=openat:error=EACCES -P "
                                      "/dev/null \"$0\" \"$@\" >&-",
                                      tessrez_tree_binary(), "-j", "1", dir.path, "300"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, failure_line("Cannot open /dev/null", "", EACCES));
    for (const std::string &p : paths)
        EXPECT_EQ(read_file(p), bundle({600, 600}));
}

} // namespace

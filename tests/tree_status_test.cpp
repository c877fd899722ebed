// tessrez-tree --status as a process: the tally of reports on standard output, and why not on
// standard error.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support.h"
#include "tree_support.h"

namespace
{

// --status as a process: the tally on standard output and nothing on standard error, 1 when a
// file's last row is failed; a file that is not a report, 2 with why on standard error and nothing
// on standard output; standard output that refuses the tally, 3.
TEST(TreeStatus, TheTallyOnStandardOutputAndWhyNotOnStandardError)
{
    scratch_dir dir;
    const std::string first = dir.path + "/shard-0.csv", resumed = dir.path + "/shard-1.csv";
    write_file(
        first,
        csv_header + csv_row("a.djvu", "rewritten", 1, "", 0, "600") +
            csv_row("b.djvu", "failed", 0, report("Premature end of file", "b.djvu")) +
            csv_row("c.djvu", "failed", 0, report("Cannot open djvu file.", "c.djvu", ENOENT)) +
            csv_row("d.djvu", "repeat", 0, "", 0, "", 0));
    write_file(resumed,
               csv_header + csv_row("b.djvu", "rewritten", 1, "", 0, "600") +
                   csv_row("e.djvu", "failed", 0, report("Premature end of file", "e.djvu")));

    run_result r = run_tessrez_tree({"--status", first, resumed});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "done 2\n"
                     "failed 2\n"
                     "  1 Cannot open djvu file: No such file or directory\n"
                     "    c.djvu\n"
                     "  1 Premature end of file\n"
                     "    e.djvu\n"
                     "repeat 1\n");
    EXPECT_EQ(r.err, "");
    // a file that is not a report
    const std::string notes = dir.file("notes.txt", "notes\n");
    r = run_tessrez_tree({"--status", resumed, notes});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failure_line("Not a report", notes));
    EXPECT_EQ(read_file(notes), "notes\n");

    LINUX_ONLY("/dev/full");
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    run_options options;
    options.out_fd = full;
    r = run_tessrez_tree({"--status", resumed}, options);
    close(full);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, failure_line("Cannot write to standard output", "", ENOSPC));
}

} // namespace

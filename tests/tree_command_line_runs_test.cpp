// tessrez-tree's command line as the program takes it: the edges of every value. The command
// line's parser in the test's process is in tree_command_line_test.cpp.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "support.h"
#include "tree_support.h"

namespace
{

TEST(TreeCommandLine, EdgesOfEveryValue)
{
    scratch_dir dir;
    const std::string page = dir.path + "/page.djvu";
    const run_result help = run_tessrez_tree({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage_text());
    EXPECT_EQ(help.err, "");
    // each value at its edge, taken: the refusals one past each edge are the command line's, and
    // tested in process
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out, err;
        int dpi_before, dpi_after;
    } cases[] = {
        {"1024 jobs",
         {"-j", "1024", page, "300"},
         0,
         change_lines(page, {600}, 300),
         summary(1, 1, 0, 0),
         600,
         300},
        {"resolution 25",
         {page, "25"},
         0,
         change_lines(page, {300}, 25),
         summary(1, 1, 0, 0),
         300,
         25},
        {"resolution 1200",
         {page, "1200"},
         0,
         change_lines(page, {25}, 1200),
         summary(1, 1, 0, 0),
         25,
         1200},
        {"options after the operands",
         {page, "--from", "1,1200", "-q", "72", "-j1"},
         0,
         "",
         summary(1, 1, 0, 0),
         1200,
         72},
        // a lone dash is a file name like any other
        {"a lone dash",
         {"-", "300"},
         1,
         "",
         failure_line("Cannot open djvu file.", "-", ENOENT) + summary(1, 0, 0, 1),
         72,
         72},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // each row with a file of its own, whatever the rows before did to theirs
        write_file(page, single_page(static_cast<std::uint16_t>(c.dpi_before)));
        const run_result r = run_tessrez_tree(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(page), single_page(static_cast<std::uint16_t>(c.dpi_after)));
    }

    LINUX_ONLY("/dev/full");
    for (const char *option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        run_options options;
        options.out_fd = full;
        const run_result r = run_tessrez_tree({option}, options);
        close(full);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, failure_line("Cannot write to standard output", "", ENOSPC));
    }
}

} // namespace

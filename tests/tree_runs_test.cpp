// tessrez-tree's runs as a whole: files cut or replaced between the passes, a run out of open files
// or threads, two runs at once over one tree, rehearsals, and reports cut short. Where the subject
// is what a run takes and records, the runs are made in the test's own process; where it is the
// process (its limits, faults the system is made to give it, two of it at once), the program is
// run.

#include <gtest/gtest.h>

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "tree/records/csv.h"
#include "tree/records/record_check.h"
#include "tree/rules/settings.h"
#include "tree_in_process.h"
#include "tree_read_back.h"
#include "tree_support.h"

namespace
{

// A file cut short between the passes: the second field's read right before its write finds the
// file's end, `Cannot read`, not `File changed`, and the first field goes back.
TEST(TreeRuns, AFileCutBetweenThePassesFailsWithCannotRead)
{
    LINUX_ONLY("pipes of POSIX systems");
    scratch_dir dir;
    const std::string before = bundle({600, 600});
    const std::string book = dir.file("book.djvu", before);
    const std::vector<std::size_t> fields = info_field_offsets(before);
    // room for the first field's line: the run waits on the second's, the first field written
    const std::string line = change_lines(book, {600}, 300);
    held_run run({"-j", "1", book, "300"}, line.size());
    ASSERT_TRUE(run.wait_until_written(line.size()));
    // cut inside the second page's INFO, the first page's whole
    ASSERT_EQ(truncate(book.c_str(), static_cast<off_t>(fields[2])), 0);
    const tree_run_result r = run.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, line + line + change_lines(book, {300}, 600));
    EXPECT_EQ(r.err, failure_line("Cannot read", book) + summary(1, 0, 0, 1)) << r.err;
    EXPECT_EQ(read_file(book), before.substr(0, fields[2]));
}

// A file saved in place by another program between the passes, with the same values: the run's
// writes went to the file it opened, which no name holds any more. The row does not say that the
// file at the path was rewritten, and that file is left as it is.
TEST(TreeRuns, AFileReplacedBetweenThePassesIsNotReportedRewritten)
{
    LINUX_ONLY("pipes of POSIX systems");
    scratch_dir dir;
    const std::string before = bundle({600, 600});
    const std::string book = dir.file("book.djvu", before);
    // room for the first field's line: the run waits on the second's, the first field written
    const std::string line = change_lines(book, {600}, 300);
    held_run run({"-j", "1", book, "300"}, line.size());
    ASSERT_TRUE(run.wait_until_written(line.size()));
    const std::string saved = dir.file("saved.djvu", before);
    ASSERT_EQ(rename(saved.c_str(), book.c_str()), 0);
    const tree_run_result r = run.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, line + line + change_lines(book, {300}, 600) + change_lines(book, {300}, 600));
    EXPECT_EQ(r.err, failure_line("File replaced during the run", book) + summary(1, 0, 0, 1))
        << r.err;
    EXPECT_EQ(read_file(book), before);
}

// The same for a single page, read in one call before its line: the line is what the run waits
// on, so the file is still looked at after its write.
TEST(TreeRuns, ASinglePageReplacedWhileItsLineWaitsIsNotReportedRewritten)
{
    LINUX_ONLY("a pipe held full, and the run's threads read from /proc");
    NATIVE_ONLY("the run's threads are read from /proc");
    scratch_dir dir;
    const std::string before = single_page(600);
    const std::string page = dir.file("page.djvu", before);
    held_run held({"-j", "1", page, "300"});
    ASSERT_TRUE(held.wait_until_waiting_in("pipe_write"));
    const std::string saved = dir.file("saved.djvu", before);
    ASSERT_EQ(rename(saved.c_str(), page.c_str()), 0);
    const tree_run_result r = held.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines(page, {600}, 300) + change_lines(page, {300}, 600));
    EXPECT_EQ(r.err, failure_line("File replaced during the run", page) + summary(1, 0, 0, 1))
        << r.err;
    EXPECT_EQ(read_file(page), before);
    if (r.in_process) {
        EXPECT_EQ(r.summary.failed, 1u);
    }
}

// A field's journal record comes after its change line: a line that standard output refuses
// leaves no record, and the field as it is.
TEST(TreeRuns, AFieldsRecordComesOnlyAfterItsLine)
{
    LINUX_ONLY("/dev/full");
    scratch_dir dir;
    const std::string a = dir.file("a.djvu", single_page(600));
    const std::string journal = dir.path + "/j.csv";
    const tree_run_result r = run_tree({"--journal", journal, a, "300"}, "", "/dev/full");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind(failure_line("Cannot write the change line", a, ENOSPC), 0), 0u) << r.err;
    EXPECT_EQ(read_file(a), single_page(600));
    EXPECT_EQ(read_file(journal),
              "path,offset,old,new,device,inode,check\r\n" +
                  checked_record(csv_field(std::filesystem::current_path().string()) + ",0,,,,"));
}

// Out of descriptors, the run ends: the file it could not open has no row and is taken again by a
// resume, no further file is taken, and the status says the run ended early.
TEST(TreeRuns, RunningOutOfOpenFilesEndsTheRunResumably)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", single_page(600));
    const std::string report_path = dir.path + "/r.csv";
    const run_result r =
        run_traced(tessrez_tree_binary(),
                   {"-f", "-o", "/dev/null", "-P", a, "-e", "inject=openat:error=EMFILE:when=1"},
                   {"-j", "1", "--report", report_path, a, b, "300"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(failure_line("Out of open files: the run stops here", a, EMFILE)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(summary(0, 0, 0, 0)), std::string::npos) << r.err;
    EXPECT_EQ(read_file(report_path), csv_header);
    EXPECT_EQ(read_file(a), single_page(600));
    EXPECT_EQ(read_file(b), single_page(600));
    const run_result resumed = run_tessrez_tree({"-q", "--resume", report_path, a, b, "300"});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(read_file(a), single_page(300));
    EXPECT_EQ(read_file(b), single_page(300));
}

// Two runs over one tree at once, as a resubmitted task or a second shell makes them: every book
// ends wholly at the new value, none is given back half way, and both reports are true: each book
// is rewritten by one run, and the other finds it done already or in the first one's hands.
TEST(TreeRuns, TwoRunsAtOnceLeaveEveryBookWholeAndBothReportsTrue)
{
    LINUX_ONLY("flock, and two processes started side by side");
    const int books = 40, pages = 20;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        scratch_dir dir;
        const std::vector<std::string> paths = make_bundles(dir, books, pages);
        const std::string reports[] = {dir.path + ".r1.csv", dir.path + ".r2.csv"};
        run_options options;
        options.seconds = 120;
        const started_command first =
            start_tessrez_tree({"-q", "-j", "4", "--report", reports[0], dir.path, "300"}, options);
        const started_command second =
            start_tessrez_tree({"-q", "-j", "4", "--report", reports[1], dir.path, "300"}, options);
        const run_result a = finish_tessrez(first);
        const run_result b = finish_tessrez(second);
        for (const run_result *r : {&a, &b})
            EXPECT_TRUE(r->status == 0 || r->status == 1) << r->err;
        std::map<std::string, std::vector<std::string>> results;
        for (const std::string &report : reports) {
            for (const std::string &row : rows_of(read_file(report))) {
                const std::string rest = row.substr(row.find(',') + 1);
                results[path_of(row)].push_back(rest.substr(0, rest.find(',')));
                if (rest.compare(0, 6, "failed") == 0) {
                    EXPECT_NE(row.find("File in use by another run"), std::string::npos) << row;
                }
            }
            std::remove(report.c_str());
        }
        for (const std::string &p : paths) {
            EXPECT_EQ(read_file(p), rewritten_bundle(pages)) << p;
            std::vector<std::string> seen = results[p];
            std::sort(seen.begin(), seen.end());
            ASSERT_EQ(seen.size(), 2u) << p;
            EXPECT_TRUE(seen == (std::vector<std::string>{"failed", "rewritten"}) ||
                        seen == (std::vector<std::string>{"rewritten", "unchanged"}))
                << p << ": " << seen[0] << ", " << seen[1];
        }
    }
}

// A rehearsal says it is one, and its report is never taken as the run's: resuming it does every
// file that it would have rewritten, and leaves out only those that needed nothing.
TEST(TreeRuns, ARehearsalsReportIsResumedAsNothingDone)
{
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", bundle({600, 600}));
    const std::string b = dir.file("t/b.djvu", single_page(300));
    const std::string c = dir.file("t/c.djvu", single_page(150));
    const std::string t = dir.path + "/t", report_path = dir.path + "/r.csv";
    tree_run_result r = run_tree({"-n", "-j", "1", "--report", report_path, t, "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(a, {600, 600}, 300) + change_lines(c, {150}, 300));
    EXPECT_EQ(r.err, "tessrez-tree: 3 files taken, 3 pages rewritten, 1 kept, 0 without pages, 0 "
                     "failed (dry run: nothing written)\n");
    EXPECT_EQ(read_file(report_path), std::string(csv_header) +
                                          csv_row(a, "would-rewrite", 2, "", 0, "600 600") +
                                          csv_row(b, "unchanged", 0, "", 1, "300") +
                                          csv_row(c, "would-rewrite", 1, "", 0, "150"));
    EXPECT_EQ(read_file(a), bundle({600, 600}));
    if (r.in_process) {
        EXPECT_TRUE(r.summary.rehearsal);
        EXPECT_EQ(r.summary.taken, 3u);
        EXPECT_EQ(r.summary.pages, 3);
        EXPECT_EQ(r.summary.kept, 1);
    }
    EXPECT_EQ(column_of(file_rows(report_path), "result"),
              (std::vector<std::string>{"would-rewrite", "unchanged", "would-rewrite"}));

    r = run_tree({"-j", "1", "--resume", report_path, t, "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(a, {600, 600}, 300) + change_lines(c, {150}, 300));
    EXPECT_EQ(r.err, "tessrez-tree: 2 files taken, 3 pages rewritten, 0 kept, 0 without pages, 0 "
                     "failed, 1 done before\n");
    if (r.in_process) {
        EXPECT_TRUE(r.summary.resumed);
        EXPECT_FALSE(r.summary.rehearsal);
        EXPECT_EQ(r.summary.taken, 2u);
        EXPECT_EQ(r.summary.done_before, 1u);
    }
    EXPECT_EQ(column_of(file_rows(report_path), "result"),
              (std::vector<std::string>{"would-rewrite", "unchanged", "would-rewrite", "rewritten",
                                        "rewritten"}));
    EXPECT_EQ(read_file(a), bundle({300, 300}));
    EXPECT_EQ(read_file(c), single_page(300));
}

// A report whose last row the end of the file cuts short: a resume takes every whole row as done,
// cuts the cut row off and takes its file again.
TEST(TreeRuns, AReportsCutLastRowCostsOnlyItself)
{
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", single_page(600));
    const std::string t = dir.path + "/t", report_path = dir.path + "/r.csv";
    ASSERT_EQ(run_tree({"-q", "-j", "1", "--report", report_path, t, "300"}).status, 0);
    const std::string whole = read_file(report_path);
    const std::size_t last = whole.rfind(csv_field(b));
    ASSERT_NE(last, std::string::npos);
    for (std::size_t cut = last + 1; cut < whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
        write_file(report_path, whole.substr(0, cut));
        write_file(b, single_page(600));
        const tree_run_result r = run_tree({"-j", "1", "--resume", report_path, t, "300"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, change_lines(b, {600}, 300));
        if (r.in_process) {
            EXPECT_EQ(r.summary.taken, 1u);
            EXPECT_EQ(r.summary.done_before, 1u);
        }
        EXPECT_EQ(r.err, "tessrez-tree: " + report_path +
                             ": the last row was cut short; it is cut off, and its file taken "
                             "again\ntessrez-tree: 1 files taken, 1 pages rewritten, 0 kept, 0 "
                             "without pages, 0 failed, 1 done before\n");
        EXPECT_EQ(read_file(report_path), whole);
        EXPECT_EQ(column_of(file_rows(report_path), "path"), (std::vector<std::string>{a, b}));
        EXPECT_EQ(read_file(b), single_page(300));
    }
}

// More that the suite let through: a report of the four columns of earlier versions is replaced
// with --force and refused without it; a path with a quote is resumed as done; a sharded run's
// summary counts its shard's files alone; a rehearsal of a file on a read-only file system fails
// it with the system's reason.
TEST(TreeRuns, EdgesOfReportsShardsAndRehearsals)
{
    LINUX_ONLY("a file name with a quote");
    scratch_dir dir;
    const std::string t = dir.path + "/t";
    const std::string quoted = dir.file("t/say \"hi\", then.djvu", single_page(600));
    const std::string plain = dir.file("t/plain.djvu", single_page(600));
    const std::string report_path = dir.path + "/r.csv";

    write_file(report_path, "path,result,pages,report\r\nold.djvu,rewritten,1,\r\n");
    tree_run_result r = run_tree({"-q", "-j", "1", "--report", report_path, t, "300"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, failure_line("The report holds an earlier run; --resume goes on with it, "
                                  "--force replaces it",
                                  report_path));
    EXPECT_EQ(read_file(quoted), single_page(600));
    r = run_tree({"-q", "-j", "1", "--force", "--report", report_path, t, "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(report_path), std::string(csv_header) +
                                          csv_row(plain, "rewritten", 1, "", 0, "600") +
                                          csv_row(quoted, "rewritten", 1, "", 0, "600"));
    EXPECT_EQ(column_of(file_rows(report_path), "path"), (std::vector<std::string>{plain, quoted}));

    // the quoted path is read back from the report as done
    write_file(plain, single_page(600));
    write_file(report_path,
               std::string(csv_header) + csv_row(quoted, "rewritten", 1, "", 0, "600"));
    write_file(quoted, single_page(600)); // would be taken again, were it not done
    r = run_tree({"-j", "1", "--resume", report_path, t, "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(plain, {600}, 300));
    EXPECT_EQ(read_file(quoted), single_page(600));
    EXPECT_NE(r.err.find(", 1 done before\n"), std::string::npos) << r.err;
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.done_before, 1u);
    }

    // a shard's summary counts its own files
    for (int i = 0; i < 20; ++i)
        dir.file("s/" + std::to_string(i) + ".djvu", single_page(600));
    std::size_t taken = 0;
    for (int k = 0; k < 3; ++k) {
        r = run_tree(
            {"-q", "-j", "2", "--shard", std::to_string(k) + "/3", dir.path + "/s", "300"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::size_t n = 0;
        for (int i = 0; i < 20; ++i)
            n += path_hash(dir.path + "/s/" + std::to_string(i) + ".djvu") % 3 ==
                 static_cast<std::uint64_t>(k);
        EXPECT_EQ(r.err, summary(n, static_cast<long>(n), 0, 0));
        if (r.in_process) {
            EXPECT_EQ(r.summary.found, n);
            EXPECT_EQ(r.summary.taken, n);
        }
        taken += n;
    }
    EXPECT_EQ(taken, 20u);
}

TEST(TreeRuns, ARehearsalOnAReadOnlyFileSystemFailsTheFile)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    const std::string page = dir.file("page.djvu", single_page(600));
    // the file system refuses writing: the check a rehearsal makes says so
    const run_result r = run_traced(tessrez_tree_binary(),
                                    {"-f", "-o", "/dev/null", "-e", "trace=faccessat,faccessat2",
                                     "-e", "inject=faccessat,faccessat2:error=EROFS"},
                                    {"-n", "-j", "1", page, "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failure_line("Cannot open djvu file.", page, EROFS) +
                         "tessrez-tree: 1 files taken, 0 pages rewritten, 0 kept, 0 without "
                         "pages, 1 failed (dry run: nothing written)\n" +
                         read_only_hint(1));
    EXPECT_EQ(read_file(page), single_page(600));
}

// A run that no thread can be started for ends with a line that says so, not with an abort: the
// report holds its header, whole, and the files are as they were.
TEST(TreeRuns, ThreadsThatCannotBeStartedEndTheRunWithAReason)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    const std::string page = dir.file("t/a.djvu", single_page(600));
    const std::string report_path = dir.path + "/r.csv";
    // the system refuses every new thread, as it does when memory or its limits run out
    const run_result r = run_traced(tessrez_tree_binary(),
                                    {"-f", "-o", "/dev/null", "-e", "trace=clone,clone3", "-e",
                                     "inject=clone,clone3:error=EAGAIN"},
                                    {"-j", "4", "--report", report_path, dir.path + "/t", "300"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failure_line("Cannot start a thread", "", EAGAIN));
    EXPECT_EQ(read_file(report_path), csv_header);
    EXPECT_EQ(read_file(page), single_page(600));
}

} // namespace

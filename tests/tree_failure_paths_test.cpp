// The ways one file's taking fails after its first pass, and what each leaves: the file as it was,
// its row, the counts and the summary's hint, and whether the run goes on. The runs are made in
// the test's process over file systems of the test's own (a tmpfs that is full or mounted
// read-only, in a mount namespace that ends with the test), except where a fault is injected into
// the program's calls of the system.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "tree_in_process.h"
#include "tree_read_back.h"
#include "tree_support.h"

// On a file system mounted read-only a file with a page to change fails, in a run and in its
// rehearsal alike, and one that needs no change is still read and kept; the summary counts them
// for its hint.
TEST(TreeFailurePaths, ReadOnlyFileSystemFailsOnlyTheFilesToChange)
{
    for (const bool rehearsal : {false, true}) {
        SCOPED_TRACE(rehearsal ? "-n" : "a run");
        own_file_system fs("1m");
        NEED_OWN_FILE_SYSTEM(fs);
        const std::string book = fs.dir.file("book.djvu", bundle({600, 150}));
        const std::string kept = fs.dir.file("kept.djvu", single_page(300));
        ASSERT_TRUE(fs.read_only());
        std::vector<std::string> args{"-j", "1", fs.dir.path, "300"};
        if (rehearsal)
            args.insert(args.begin(), "-n");
        const tree_run_result r = run_tree(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
                  failure_line("Cannot open djvu file.", book, EROFS));
        EXPECT_NE(r.err.find(read_only_hint(1)), std::string::npos) << r.err;
        EXPECT_EQ(read_file(book), bundle({600, 150}));
        EXPECT_EQ(read_file(kept), single_page(300));
        ASSERT_TRUE(r.in_process);
        EXPECT_EQ(r.summary.failed, 1u);
        EXPECT_EQ(r.summary.taken, 2u);
        EXPECT_EQ(r.summary.read_only_system, 1u);
        EXPECT_EQ(r.summary.not_writable, 0u);
    }
}

namespace
{

// Makes journal on fs with its header alone, by a run over an empty folder, then fills fs: each
// record after the header fits the journal's first block until one does not. The run's status.
int journal_with_its_first_block_left(const own_file_system &fs, const std::string &journal,
                                      const std::string &empty_folder)
{
    const int status =
        run_tree({"-q", "-j", "1", "--journal", journal, empty_folder, "300"}).status;
    fs.fill();
    return status;
}

} // namespace

// A journal that refuses a record (its file system full) fails the file whose field it was for,
// before that field is written, and stops the run: the files after it are not taken, and have no
// row, so that a resume takes them.
TEST(TreeFailurePaths, JournalThatRefusesARecordStopsTheRunBeforeTheField)
{
    own_file_system fs("64k");
    NEED_OWN_FILE_SYSTEM(fs);
    const std::string journal = fs.dir.path + "/j.csv";
    scratch_dir empty, dir;
    ASSERT_EQ(journal_with_its_first_block_left(fs, journal, empty.path), 0);
    const std::vector<std::uint16_t> pages(50, 600);
    const std::string a = dir.file("a.djvu", bundle(pages));
    const std::string b = dir.file("b.djvu", bundle(pages));
    const std::string c = dir.file("c.djvu", bundle(pages));
    const std::string report = empty.path + "/r.csv";
    // one file at a time, as a run takes them without a sync (a synced journal takes the records
    // of many files in one write)
    const tree_run_result r = run_tree(
        {"-q", "-j", "1", "--no-sync", "--report", report, "--journal", journal, dir.path, "300"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              failure_line("Cannot write the journal", b, ENOSPC));
    // compared whole, not printed: each is 50 pages long
    EXPECT_TRUE(read_file(a) == rewritten_bundle(50));
    EXPECT_TRUE(read_file(b) == bundle(pages));
    EXPECT_TRUE(read_file(c) == bundle(pages));
    const auto records = csv_records(report);
    ASSERT_EQ(records.size(), 4u); // the header, the folder, a and b
    EXPECT_EQ(records[2][0], a);
    EXPECT_EQ(records[2][1], "rewritten");
    EXPECT_EQ(records[3][0], b);
    EXPECT_EQ(records[3][1], "failed");
    EXPECT_EQ(records[3][2], "0");
    ASSERT_TRUE(r.in_process);
    EXPECT_EQ(r.summary.taken, 2u);
    EXPECT_EQ(r.summary.failed, 1u);
    EXPECT_EQ(r.summary.pages, 50);
}

// -P that cannot give a file its times back after its fields are written fails the file: each
// field goes back, with a change line that says so, and its row counts no page rewritten.
TEST(TreeFailurePaths, TimesThatCannotBeGivenBackAfterTheWritesGiveTheFieldsBack)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    const std::string book = dir.file("book.djvu", bundle({600, 150}));
    const std::string report = dir.path + "/r.csv";
    const run_result r = run_traced(
        tessrez_tree_binary(),
        {"-f", "-o", "/dev/null", "-e", "trace=utimensat", "-e", "inject=utimensat:error=EPERM"},
        {"-P", "-j", "1", "--report", report, book, "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines(book, {600, 150}, 300) + book + ": converting DPI 300 to 150\n" +
                         book + ": converting DPI 300 to 600\n");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              failure_line("Cannot give the file its times back", book, EPERM));
    EXPECT_EQ(read_file(book), bundle({600, 150}));
    const auto records = csv_records(report);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2][1], "failed");
    EXPECT_EQ(records[2][2], "0");
    EXPECT_EQ(records[2][7], "Cannot give the file its times back");
}

// A journal that refuses a record while several jobs each hold files in hand stops the run: the
// files in hand, taken from the walk and not begun, are neither taken nor counted as taken, get no
// row and stay as they were, and a resume takes them and every other file not done.
TEST(TreeFailurePaths, FilesInHandWhenAJournalStopsManyJobsAreLeftForAResume)
{
    own_file_system fs("64k");
    NEED_OWN_FILE_SYSTEM(fs);
    const std::string journal = fs.dir.path + "/j.csv";
    scratch_dir empty, dir;
    ASSERT_EQ(journal_with_its_first_block_left(fs, journal, empty.path), 0);
    // far more books than the jobs hold at once (64 each, with a synced journal), whose records
    // far outgrow the journal's block
    const std::vector<std::uint16_t> pages(4, 600);
    std::vector<std::string> books;
    for (int i = 0; i < 1000; ++i)
        books.push_back(dir.file("t/" + std::to_string(1000 + i) + ".djvu", bundle(pages)));
    const std::string report = empty.path + "/r.csv";
    const tree_run_result r = run_tree(
        {"-q", "-j", "4", "--report", report, "--journal", journal, dir.path + "/t", "300"});
    EXPECT_EQ(r.status, 3) << r.err;
    std::map<std::string, std::string> rows; // each file's result
    for (const std::vector<std::string> &fields : csv_records(report)) {
        if (fields.size() > 1 && fields[1] != "result" && fields[1] != "folder") {
            EXPECT_TRUE(rows.emplace(fields[0], fields[1]).second) << fields[0];
        }
    }
    EXPECT_LT(rows.size(), books.size());
    for (const std::string &book : books) {
        SCOPED_TRACE(book);
        const auto row = rows.find(book);
        const bool rewritten = row != rows.end() && row->second == "rewritten";
        if (row != rows.end() && !rewritten) {
            EXPECT_EQ(row->second, "failed");
        }
        // compared whole, not printed
        EXPECT_TRUE(read_file(book) == (rewritten ? rewritten_bundle(4) : bundle(pages)));
    }
    const std::string stopped = "tessrez-tree: stopped with " +
                                std::to_string(books.size() - rows.size()) + " of " +
                                std::to_string(books.size()) + " files not taken\n";
    EXPECT_EQ(r.err.find(stopped) != std::string::npos, true) << r.err;
    ASSERT_TRUE(r.in_process);
    EXPECT_EQ(r.summary.taken, rows.size());
    EXPECT_EQ(r.summary.found, books.size());

    const tree_run_result resumed = run_tree({"-q", "-j", "4", "--resume", report, "--journal",
                                              empty.path + "/j2.csv", dir.path + "/t", "300"});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    for (const std::string &book : books)
        EXPECT_TRUE(read_file(book) == rewritten_bundle(4)) << book;
    std::size_t done_before = 0;
    for (const auto &row : rows)
        done_before += row.second == "rewritten";
    EXPECT_EQ(resumed.summary.done_before, done_before);
    EXPECT_EQ(resumed.summary.taken, books.size() - done_before);
}

// A rehearsal whose first change line standard output refuses fails its file with that line's
// reason: its row counts no page, as no line of it was written, and the run ends early.
TEST(TreeFailurePaths, RefusedRehearsalLineCountsNoPage)
{
    LINUX_ONLY("/dev/full");
    scratch_dir dir;
    const std::string book = dir.file("book.djvu", bundle({600, 150}));
    const std::string report = dir.path + "/r.csv";
    const tree_run_result r =
        run_tree({"-n", "-j", "1", "--report", report, book, "300"}, "", "/dev/full");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              failure_line("Cannot write the change line", book, ENOSPC));
    EXPECT_EQ(read_file(book), bundle({600, 150}));
    const auto records = csv_records(report);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2][1], "failed");
    EXPECT_EQ(records[2][2], "0"); // pages
    EXPECT_EQ(records[2][4], "0"); // kept
    if (r.in_process) {
        EXPECT_EQ(r.summary.pages, 0);
        EXPECT_EQ(r.summary.failed, 1u);
    }
}

// A file that needed no change, and was only read, whose close fails: the close's failure is the
// file's, as tessrez's is, since the system may have lost what it held for the file. The close
// that fails is linked into this test, and fails the first close of the file it is named.
TEST(TreeFailurePaths, AFailedCloseOfAFileOnlyReadFailsIt)
{
#ifndef CLOSE_FAILS_LINKED
    GTEST_SKIP() << "a close that fails is linked into the test on Linux alone";
#else
    if (!runs_in_process())
        GTEST_SKIP() << "the close that fails is this process's";
    scratch_dir dir;
    const std::string page = dir.file("page.djvu", single_page(300));
    const std::string report = dir.path + "/r.csv";
    ASSERT_EQ(setenv("TESSREZ_CLOSE_FAILS", std::filesystem::canonical(page).c_str(), 1), 0);
    const tree_run_result r = run_tree({"-j", "1", "--report", report, page, "300"});
    ASSERT_EQ(unsetenv("TESSREZ_CLOSE_FAILS"), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), failure_line("Cannot write", page, EIO));
    EXPECT_EQ(read_file(page), single_page(300));
    const auto records = csv_records(report);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2][1], "failed");
    EXPECT_EQ(records[2][7], "Cannot write");
    EXPECT_EQ(r.summary.failed, 1u);
#endif
}

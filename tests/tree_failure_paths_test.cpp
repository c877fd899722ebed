// The ways one file's taking fails after its first pass, and what each leaves: the file as it was,
// its row, the counts and the summary's hint, and whether the run goes on. The runs are made in
// the test's process over file systems of the test's own (a tmpfs that is full or mounted
// read-only, in a mount namespace that ends with the test), except where a fault is injected into
// the program's calls of the system.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "support.h"
#include "tree_in_process.h"
#include "tree_support.h"

namespace
{

// A tmpfs of size bytes at a scratch folder, in a mount namespace of this process's own, so that
// nothing is left mounted whatever the test does. False, with the reason, where this process may
// not make one (not root, or no namespaces).
struct own_file_system {
    scratch_dir dir;
    std::string why_not;

    explicit own_file_system(const char *size)
    {
        if (unshare(CLONE_NEWNS) != 0) {
            why_not = "no mount namespace of the test's own";
            return;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) !=
                0)
            why_not = "no tmpfs of the test's own";
    }
    own_file_system(const own_file_system &) = delete;
    own_file_system &operator=(const own_file_system &) = delete;
    ~own_file_system()
    {
        if (why_not.empty())
            umount2(dir.path.c_str(), MNT_DETACH);
    }

    bool read_only()
    {
        return mount(nullptr, dir.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

    // Fills what is left of it.
    void fill() const
    {
        std::FILE *f = std::fopen((dir.path + "/filler").c_str(), "wb");
        if (f == nullptr)
            return;
        const std::string block(4096, '\0');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
               std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
};

#define NEED_OWN_FILE_SYSTEM(fs)                                                                   \
    do {                                                                                           \
        LINUX_ONLY("mount namespaces");                                                            \
        if (!runs_in_process())                                                                    \
            GTEST_SKIP() << "the runs are made in the test's process";                             \
        if (!(fs).why_not.empty()) {                                                               \
            if (running_in_ci() && geteuid() == 0)                                                 \
                FAIL() << (fs).why_not;                                                            \
            GTEST_SKIP() << (fs).why_not;                                                          \
        }                                                                                          \
    } while (0)

} // namespace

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

// A journal that refuses a record (its file system full) fails the file whose field it was for,
// before that field is written, and stops the run: the files after it are not taken, and have no
// row, so that a resume takes them.
TEST(TreeFailurePaths, JournalThatRefusesARecordStopsTheRunBeforeTheField)
{
    own_file_system fs("64k");
    NEED_OWN_FILE_SYSTEM(fs);
    const std::string journal = fs.dir.path + "/j.csv";
    scratch_dir empty, dir;
    // the journal's header first, then nothing left: each record after it fits the journal's
    // first block until one does not
    ASSERT_EQ(run_tree({"-q", "-j", "1", "--journal", journal, empty.path, "300"}).status, 0);
    fs.fill();
    const std::vector<std::uint16_t> pages(60, 600);
    const std::string a = dir.file("a.djvu", bundle(pages));
    const std::string b = dir.file("b.djvu", bundle(pages));
    const std::string c = dir.file("c.djvu", bundle(pages));
    const std::string report = empty.path + "/r.csv";
    const tree_run_result r =
        run_tree({"-q", "-j", "1", "--report", report, "--journal", journal, dir.path, "300"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              failure_line("Cannot write the journal", b, ENOSPC));
    // compared whole, not printed: each is 60 pages long
    EXPECT_TRUE(read_file(a) == rewritten_bundle(60));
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
    EXPECT_EQ(r.summary.pages, 60);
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

// tessrez-tree's report against what a careless user or an attacker makes of it: a report that
// names a document, FIFOs, a report inside the tree, fields that need quoting, long rows, and a
// report that refuses a row or its close.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tree_in_process.h"
#include "tree_read_back.h"
#include "tree_support.h"

namespace
{

namespace fs = std::filesystem;

TEST(TreeReport, NamingAnythingButAnEarlierReportIsRefusedBeforeAnyDocumentIsOpened)
{
    scratch_dir dir;
    const std::string doc = single_page(600);
    const std::string a = dir.file("t/a.djvu", doc);
    const std::string b = dir.file("t/b.djvu", doc);
    const std::string notes = dir.file("notes.txt", "my notes\n");
    const std::string earlier = dir.file("t/earlier.djvu", std::string(csv_header) + "x,y\r\n");
    const std::string fresh = dir.path + "/t/fresh.djvu";
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string err;
        bool made; // the report path exists afterwards
    } cases[] = {
        // a user who reads --report as a flag
        {"a document",
         {"--report", a, b, "300"},
         tree_failure("Not a report, left as it is", a),
         true},
        {"a text file",
         {"--report", notes, b, "300"},
         tree_failure("Not a report, left as it is", notes),
         true},
        {"an earlier report that is an operand",
         {"--report", earlier, earlier, b, "300"},
         tree_failure("The report is a file to be taken", earlier),
         true},
        {"a new file that is an operand",
         {"--report", fresh, fresh, "300"},
         tree_failure("The report is a file to be taken", fresh),
         false},
        // The Windows runtime refuses to open a directory as a file with "access denied".
        {"a directory",
         {"--report", dir.path, b, "300"},
         tree_failure("Cannot open the report", dir.path, tool_is_windows() ? EACCES : EISDIR),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string notes_before = read_file(notes), earlier_before = read_file(earlier);
        const tree_run_result r = run_tree(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(a), doc);
        EXPECT_EQ(read_file(b), doc);
        EXPECT_EQ(read_file(notes), notes_before);
        EXPECT_EQ(read_file(earlier), earlier_before);
        EXPECT_EQ(fs::exists(c.args[1]), c.made);
    }
}

TEST(TreeReport, FifoWithoutAReaderFailsAtOnce)
{
    LINUX_ONLY("Windows has no FIFOs in the file system");
    scratch_dir dir;
    const std::string page = dir.file("page.djvu", single_page(600));
    const std::string fifo = dir.path + "/report.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const tree_run_result r = run_tree({"--report", fifo, page, "300"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, tree_failure("Cannot open the report", fifo, ENXIO));
    EXPECT_EQ(read_file(page), single_page(600));
}

// A FIFO report whose reader takes a byte at a time: the jobs wait on it, and every row comes
// through whole, once, in full.
TEST(TreeReport, FifoWhoseReaderIsSlowGetsEveryRowWhole)
{
    LINUX_ONLY("Windows has no FIFOs in the file system");
    scratch_dir dir;
    const std::vector<std::string> paths = make_bundles(dir, 120, 3);
    const std::string fifo = dir.path + "/report.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // a buffer of one page, which the rows overflow, so that the jobs wait on the reader
    ASSERT_GT(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    run_options options;
    options.seconds = 120;
    const started_command c =
        start_tessrez_tree({"-q", "-j", "8", "--report", fifo, dir.path, "300"}, options);
    // the run holds the FIFO open from its start to its end; the reader waits for it to end
    ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
    std::string got;
    char byte = 0;
    bool opened = false;
    for (;;) {
        const ssize_t n = read(reader, &byte, 1);
        if (n == 1) {
            got += byte;
            opened = true;
        } else if (n == 0 && opened) {
            break;
        } else if (n == 0) {
            std::this_thread::yield(); // no writer yet
        } else if (errno != EINTR) {
            break;
        }
    }
    close(reader);
    const run_result r = finish_tessrez(c);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rows;
    ASSERT_EQ(got.rfind(csv_header, 0), 0u) << got.substr(0, 200);
    for (std::size_t at = csv_header.size(); at < got.size();) {
        const std::size_t end = got.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a row cut short: " << got.substr(at);
        rows.push_back(got.substr(at, end + 2 - at));
        at = end + 2;
    }
    std::vector<std::string> expected;
    for (const std::string &p : paths) {
        expected.push_back(csv_row(p, "rewritten", 3, "", 0, "600 600 600"));
        EXPECT_EQ(read_file(p), rewritten_bundle(3)) << p;
    }
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
}

// A report inside the tree it reports on, with a DjVu suffix: the walk meets it, and leaves it.
TEST(TreeReport, ReportInsideTheTreeIsNeverTakenAsADocument)
{
    scratch_dir dir;
    const std::string page = dir.file("page.djvu", single_page(600));
    const std::string report_path = dir.path + "/report.djvu";
    const tree_run_result r = run_tree({"-j", "1", "--report", report_path, dir.path, "300"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, change_lines(page, {600}, 300));
    EXPECT_EQ(r.err, summary(1, 1, 0, 0));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.found, 1u);
        EXPECT_EQ(r.summary.pages, 1);
        EXPECT_EQ(r.summary.failed, 0u);
        EXPECT_EQ(r.summary.not_djvu, 0u);
    }
    EXPECT_EQ(read_file(page), single_page(300));
    EXPECT_EQ(read_file(report_path),
              std::string(csv_header) + csv_row(page, "rewritten", 1, "", 0, "600"));
    // read back: the folder's row and the page's, none for the report
    const auto rows = named_records(report_path);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("result"), "folder");
    EXPECT_EQ(rows[1].at("path"), page);
    EXPECT_EQ(rows[1].at("result"), "rewritten");
}

// Names that need quoting, and a failure whose report holds the name: each row reads back as
// its fields.
TEST(TreeReport, FieldsThatHoldCommasQuotesAndLineEndsAreQuoted)
{
    scratch_dir dir;
    std::vector<std::string> names = {"a,b.djvu"};
    if (!tool_is_windows()) { // Windows names hold no quote and no line end
        names.push_back("say \"hi\".djvu");
        names.push_back("cr\rlf.djvu");
    }
    std::string rows = csv_header;
    std::string out;
    for (const std::string &n : names) {
        const std::string p = dir.file(n, single_page(600));
        out += change_lines(p, {600}, 300);
        rows += csv_row(p, "rewritten", 1, "", 0, "600");
    }
    const std::string cut = dir.file("z,cut.djvu", single_page(600).substr(0, 20));
    rows += "\"" + cut + "\",failed,0,\"tessrez: Premature end of file: " + cut +
            "\",0,,300,Premature end of file,\r\n";
    const std::string report_path = dir.path + "/r.csv";
    std::vector<std::string> args{"-j", "1", "--report", report_path};
    for (const std::string &n : names)
        args.push_back(dir.path + "/" + n);
    args.push_back(cut);
    args.push_back("300");
    const tree_run_result r = run_tree(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, failure_line("Premature end of file", cut) +
                         summary(names.size() + 1, static_cast<long>(names.size()), 0, 1) +
                         failures_in(report_path) + cut_short_hint(1));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, names.size() + 1);
        EXPECT_EQ(r.summary.pages, static_cast<long>(names.size()));
        EXPECT_EQ(r.summary.failed, 1u);
    }
    EXPECT_EQ(read_file(report_path), rows);
    // each row reads back as its fields: the names, and the failure's text and reason, as they
    // were
    const auto read = named_records(report_path);
    ASSERT_EQ(read.size(), names.size() + 2);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(read[i + 1].at("path"), dir.path + "/" + names[i]);
        EXPECT_EQ(read[i + 1].at("result"), "rewritten");
        EXPECT_EQ(read[i + 1].at("report"), "");
    }
    const auto &failed = read.back();
    EXPECT_EQ(failed.at("path"), cut);
    EXPECT_EQ(failed.at("result"), "failed");
    EXPECT_EQ(failed.at("report"), "tessrez: Premature end of file: " + cut);
    EXPECT_EQ(failed.at("reason"), "Premature end of file");
}

// A row far longer than a pipe's or a disk block's unit goes to the report in one write, so that a
// kill leaves whole rows: a file that cannot be opened, at a path of 4,000 bytes that the row holds
// twice.
TEST(TreeReport, LongRowInOneWrite)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    std::string deep = dir.path;
    while (deep.size() < 3800) {
        deep += "/" + std::string(200, static_cast<char>('a' + deep.size() % 26));
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    const std::string missing = deep + "/missing.djvu";
    const std::string report_path = dir.path + "/r.csv";
    const std::string trace = dir.path + "/trace";
    const run_result r = run_traced(tessrez_tree_binary(),
                                    {"-f", "-P", report_path, "-e", "trace=write", "-o", trace},
                                    {"-j", "1", "--report", report_path, missing, "300"});
    const std::string failure = report("Cannot open djvu file.", missing, ENOENT);
    ASSERT_EQ(r.status, 1) << r.err;
    const std::string row = csv_row(missing, "failed", 0, failure);
    ASSERT_GT(row.size(), 4096u);
    EXPECT_EQ(read_file(report_path), std::string(csv_header) + row);
    const std::regex write_call(R"(write\(\d+, .*, \d+\) = (\d+))");
    std::vector<std::size_t> sizes;
    const std::string text = read_file(trace);
    for (std::sregex_iterator it(text.begin(), text.end(), write_call), end; it != end; ++it)
        sizes.push_back(std::stoul((*it)[1]));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{csv_header.size(), row.size()})) << text;
}

// The report refuses a row: nothing more is written to it, whichever job's row comes next, and
// the run stops. A close that fails is a failure too.
TEST(TreeReport, RefusedRowOrCloseIsAFailure)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("jobs ") + jobs);
        scratch_dir dir;
        const std::vector<std::string> paths = make_bundles(dir, 40, 2);
        const std::string report_path = dir.path + "/report.csv";
        const std::string log = dir.path + "/writes.log";
        // each row as its file ends, as a run writes them without a sync
        const run_result r =
            run_traced(tessrez_tree_binary(),
                       {"-f", "-P", report_path, "-e", "trace=write", "-e",
                        "inject=write:error=EIO:when=3", "-o", log},
                       {"-j", jobs, "--no-sync", "--report", report_path, dir.path, "300"});
        EXPECT_EQ(r.status, 3);
        // after the refused write, none: not by the job that met it, nor by the others as they
        // finish their files
        std::istringstream writes(read_file(log));
        bool refused = false;
        for (std::string line; std::getline(writes, line);) {
            EXPECT_FALSE(refused && line.find("write(") != std::string::npos) << line;
            refused = refused || line.find("INJECTED") != std::string::npos;
        }
        EXPECT_TRUE(refused);
        // Each thread's third write is refused. With one job: the header with the folder's row,
        // and the first row, which went before the refused one; with more, whole rows of files
        // done.
        std::string rows = read_file(report_path);
        if (std::string(jobs) == "1") {
            EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 3) << rows;
        }
        ASSERT_EQ(rows.rfind(csv_header, 0), 0u);
        rows.erase(0, csv_header.size());
        for (std::size_t at = 0; at < rows.size();) {
            const std::size_t end = rows.find("\r\n", at);
            ASSERT_NE(end, std::string::npos) << "a row cut short: " << rows.substr(at);
            const std::string path = rows.substr(at, rows.find(',', at) - at);
            EXPECT_EQ(rows.substr(at, end + 2 - at),
                      csv_row(path, "rewritten", 2, "", 0, "600 600"));
            EXPECT_EQ(read_file(path), rewritten_bundle(2));
            at = end + 2;
        }
        EXPECT_EQ(r.err.rfind(tree_failure("Cannot write the report", report_path, EIO), 0), 0u)
            << r.err;
        EXPECT_NE(r.err.find("files not taken\n"), std::string::npos) << r.err;
        for (const std::string &p : paths) {
            const std::string after = read_file(p);
            EXPECT_TRUE(after == bundle({600, 600}) || after == rewritten_bundle(2)) << p;
        }
    }
    scratch_dir dir;
    const std::string page = dir.file("page.djvu", single_page(600));
    const std::string report_path = dir.path + "/report.csv";
    const run_result r = run_traced(tessrez_tree_binary(),
                                    {"-f", "-P", report_path, "-e", "trace=close", "-e",
                                     "inject=close:error=EIO", "-o", "/dev/null"},
                                    {"--report", report_path, page, "300"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, change_lines(page, {600}, 300));
    EXPECT_EQ(r.err,
              tree_failure("Cannot write the report", report_path, EIO) + summary(1, 1, 0, 0));
    EXPECT_EQ(read_file(page), single_page(300));
}

} // namespace

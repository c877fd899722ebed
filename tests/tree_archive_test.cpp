// tessrez-tree as an archivist uses it: a list of what an archive holds, a rehearsal, changes of
// only the pages that are wrong, files that need no change left alone to their times, and damaged
// files left wholly as they were.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tree/records/csv.h"
#include "tree_in_process.h"
#include "tree_read_back.h"
#include "tree_support.h"

namespace
{

namespace fs = std::filesystem;

const char list_header[] =
    "path,result,page,width,height,dpi,width_inches,height_inches,reason,report,new,paper\r\n";

// A file's modification time, to the nanosecond.
struct timespec modified(const std::string &path)
{
    struct stat s {
    };
    EXPECT_EQ(stat(path.c_str(), &s), 0) << path;
    return s.st_mtim;
}

bool operator==(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Sets a file's access and modification times to a whole second of 2010.
void date_back(const std::string &path)
{
    struct timespec t[2] = {{1262347200, 0}, {1262347200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The list line of a page, as tessrez-tree prints it.
std::string list_line(const std::string &path, int page, int width, int height, int dpi)
{
    char size[64];
    std::snprintf(size, sizeof size, "%.2fx%.2f inches", static_cast<double>(width) / dpi,
                  static_cast<double>(height) / dpi);
    return path + ": page " + std::to_string(page) + ", " + std::to_string(width) + "x" +
           std::to_string(height) + " pixels, " + std::to_string(dpi) + " dpi, " + size + "\n";
}

// Documents made by the reference encoders in dir: single pages, a bundled book whose cover is at
// 300 dpi and whose pages are at 600, and that book cut in half. The text page is a tenth of a
// letter page's size, which shows the same as a whole one at a hundredth of the encoder's time;
// the encoders get as long as a loaded machine needs, as a hang guard only.
void make_real_documents(const std::string &dir)
{
    run_options patient;
    patient.seconds = 600;
    const run_result r = run_command({"sh", "-c", "cd '" + dir + "' && " + R"(
        mkdir -p made t/books &&
        pbmmake -gray 255 330 > made/text.pbm && ppmmake rgb:80/a0/c0 640 480 > made/cover.ppm &&
        pgmramp -lr 300 200 > made/plate.pgm &&
        cjb2 -dpi 600 made/text.pbm made/p1.djvu && cp made/p1.djvu made/p2.djvu &&
        c44 -dpi 300 made/cover.ppm made/cover.djvu && c44 -dpi 150 made/plate.pgm t/plate.djvu &&
        cjb2 -dpi 400 made/text.pbm t/letter.djvu &&
        (cd made && djvm -c ../t/books/mixed.djvu cover.djvu p1.djvu p2.djvu) &&
        head -c $(($(wc -c < t/books/mixed.djvu) / 2)) t/books/mixed.djvu > t/books/cut.djvu)"},
                                     patient);
    ASSERT_EQ(r.status, 0) << r.err;
}

// What the reference dumper says of each page of a file: width, height and resolution.
std::vector<std::vector<int>> dumped_pages(const std::string &path)
{
    const run_result r = run_command({"djvudump", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<int>> pages;
    const std::regex info(R"(INFO \[\d+\] +DjVu (\d+)x(\d+), v\d+, (\d+) dpi)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), info), end; it != end; ++it)
        pages.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3])});
    return pages;
}

TEST(TreeArchive, ListShowsEveryPageAsTheReferenceDumperReadsItAndWritesNothing)
{
    NEED_REFERENCE_TOOLS();
    scratch_dir dir;
    make_real_documents(dir.path);
    const std::string t = dir.path + "/t";
    const std::string index = dir.file("t/index.djvu", djvu_file(form("DJVM", chunk("DIRM", "d"))));
    // tessrez's report of the cut book, after which the book gets its bytes back
    const std::string cut = t + "/books/cut.djvu";
    const std::string cut_bytes = read_file(cut);
    const run_result tessrez_says = run_tessrez({cut, "300"});
    write_file(cut, cut_bytes);
    const auto before = snapshot(t);
    std::map<std::string, struct timespec> times;
    for (const auto &[name, bytes] : before)
        times[name] = modified(t + "/" + name);
    const std::string report_path = dir.path + "/list.csv";

    const tree_run_result r = run_tree({"--list", "-j", "1", t, "--report", report_path});
    EXPECT_EQ(r.status, 1); // the cut book
    std::string out, rows = list_header;
    // each page's row read back: the dumper's width, height and resolution; and the resolutions
    // the run counted, each with its pages and the files that hold it
    const auto read = named_records(report_path);
    std::size_t next_row = 0;
    resolution_counts counted;
    for (const char *name :
         {"books/cut.djvu", "books/mixed.djvu", "index.djvu", "letter.djvu", "plate.djvu"}) {
        const std::string path = t + "/" + name;
        if (path == cut) {
            std::string report_text = tessrez_says.err;
            while (!report_text.empty() && report_text.back() == '\n')
                report_text.pop_back();
            rows += csv_field(path) + ",failed,,,,,,," +
                    csv_field(report_text.substr(9, report_text.find(": " + path) - 9)) + "," +
                    csv_field(report_text) + ",,\r\n";
            EXPECT_NE(r.err.find(failure_line_of(tessrez_says.err, path)), std::string::npos)
                << r.err;
            if (next_row < read.size()) {
                EXPECT_EQ(read[next_row].at("path"), path);
                EXPECT_EQ(read[next_row].at("result"), "failed");
                EXPECT_EQ(read[next_row].at("report"), report_text);
            }
            ++next_row;
            continue;
        }
        if (path == index) {
            rows += csv_field(path) + ",no-pages,,,,,,,,,,\r\n";
            if (next_row < read.size()) {
                EXPECT_EQ(read[next_row].at("path"), path);
                EXPECT_EQ(read[next_row].at("result"), "no-pages");
            }
            ++next_row;
            continue;
        }
        std::set<int> values;
        int n = 0;
        for (const std::vector<int> &p : dumped_pages(path)) {
            SCOPED_TRACE(path + ", page " + std::to_string(n + 1));
            // inches with two decimals, rounded either way at a half
            const double half_a_hundredth = 0.005 + 1e-9;
            ++counted[{p[2], "none"}].pages;
            values.insert(p[2]);
            if (next_row < read.size()) {
                const auto &row = read[next_row];
                EXPECT_EQ(row.at("path"), path);
                EXPECT_EQ(row.at("result"), "page");
                EXPECT_EQ(row.at("page"), std::to_string(n + 1));
                EXPECT_EQ(row.at("width"), std::to_string(p[0]));
                EXPECT_EQ(row.at("height"), std::to_string(p[1]));
                EXPECT_EQ(row.at("dpi"), std::to_string(p[2]));
                EXPECT_NEAR(std::stod(row.at("width_inches")), static_cast<double>(p[0]) / p[2],
                            half_a_hundredth);
                EXPECT_NEAR(std::stod(row.at("height_inches")), static_cast<double>(p[1]) / p[2],
                            half_a_hundredth);
            }
            ++next_row;
            out += list_line(path, ++n, p[0], p[1], p[2]);
            char inches[64];
            std::snprintf(inches, sizeof inches, "%.2f,%.2f", static_cast<double>(p[0]) / p[2],
                          static_cast<double>(p[1]) / p[2]);
            rows += path + ",page," + std::to_string(n) + "," + std::to_string(p[0]) + "," +
                    std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + inches + ",,,,\r\n";
        }
        for (const int v : values)
            ++counted[{v, "none"}].files;
    }
    EXPECT_EQ(read.size(), next_row);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(read_file(report_path), rows);
    if (r.in_process) {
        EXPECT_TRUE(r.summary.list);
        EXPECT_EQ(r.summary.taken, 5u);
        EXPECT_EQ(r.summary.pages, 5);
        EXPECT_EQ(r.summary.without_pages, 1u);
        EXPECT_EQ(r.summary.failed, 1u);
        ASSERT_EQ(r.summary.resolutions.size(), counted.size());
        for (const auto &[row, count] : counted) {
            SCOPED_TRACE(std::to_string(row.first) + " dpi");
            ASSERT_EQ(r.summary.resolutions.count(row), 1u);
            EXPECT_EQ(r.summary.resolutions.at(row).pages, count.pages);
            EXPECT_EQ(r.summary.resolutions.at(row).files, count.files);
        }
    }
    // the summary, and the table of the resolutions found: each value's pages and files
    const std::string end = std::string("tessrez-tree: 5 files listed, 5 pages, 1 without pages, "
                                        "1 failed\n"
                                        "     dpi  paper        pages      files\n"
                                        "     600  none             2          1\n"
                                        "     150  none             1          1\n"
                                        "     300  none             1          1\n"
                                        "     400  none             1          1\n") +
                            failures_in(report_path) + cut_short_hint(1, "run again");
    ASSERT_GE(r.err.size(), end.size());
    EXPECT_EQ(r.err.substr(r.err.size() - end.size()), end) << r.err;
    EXPECT_EQ(snapshot(t), before);
    for (const auto &[name, time] : times)
        EXPECT_TRUE(modified(t + "/" + name) == time) << name;
}

TEST(TreeArchive, FromChangesOnlyThePagesThatHoldTheListedValues)
{
    NEED_REFERENCE_TOOLS();
    scratch_dir dir;
    make_real_documents(dir.path);
    const std::string book = dir.path + "/t/books/mixed.djvu";
    const std::string original = read_file(book);
    // The text pages go from 600 to 400; the cover keeps its 300.
    tree_run_result r = run_tree({"--from", "600,72", book, "400"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, change_lines(book, {600, 600}, 400));
    EXPECT_EQ(r.err, summary(1, 2, 0, 0, 0, 1));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.pages, 2);
        EXPECT_EQ(r.summary.kept, 1);
        EXPECT_EQ(r.summary.new_dpi, 400);
    }
    EXPECT_EQ(dumped_pages(book),
              (std::vector<std::vector<int>>{{640, 480, 300}, {255, 330, 400}, {255, 330, 400}}));
    const std::string after = read_file(book);
    const std::vector<std::size_t> fields = info_field_offsets(original);
    ASSERT_EQ(fields.size(), 3u);
    std::string expected = original;
    for (std::size_t i = 1; i < 3; ++i) {
        expected[fields[i]] = static_cast<char>(400 & 0xFF);
        expected[fields[i] + 1] = static_cast<char>(400 >> 8);
    }
    EXPECT_EQ(after, expected);

    // Values that no page holds change nothing, and the file is not written.
    date_back(book);
    const struct timespec dated = modified(book);
    r = run_tree({"--from", "150", book, "400"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, summary(1, 0, 0, 0, 0, 3));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.pages, 0);
        EXPECT_EQ(r.summary.kept, 3);
    }
    EXPECT_EQ(read_file(book), expected);
    EXPECT_TRUE(modified(book) == dated);
}

// A second run of the same command finds nothing to change: no line, the summary says so, and no
// file is written, so every modification time stays; -P gives a rewritten file its times back.
TEST(TreeArchive, RerunChangesNothingAndKeepTimesGivesTheTimesBack)
{
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", bundle({300, 600, 300}));
    const std::string c = dir.file("t/c.djvu", single_page(300));
    const std::string report_path = dir.path + "/r.csv";
    for (const std::string &p : {a, b, c})
        date_back(p);
    const struct timespec dated = modified(c);

    tree_run_result r = run_tree({"-j", "1", dir.path + "/t", "300", "--report", report_path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, change_lines(a, {600}, 300) + change_lines(b, {600}, 300));
    EXPECT_EQ(r.err, summary(3, 2, 0, 0, 0, 3));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 3u);
        EXPECT_EQ(r.summary.pages, 2);
        EXPECT_EQ(r.summary.kept, 3);
    }
    EXPECT_EQ(read_file(report_path), std::string(csv_header) +
                                          csv_row(a, "rewritten", 1, "", 0, "600") +
                                          csv_row(b, "rewritten", 1, "", 2, "300 600 300") +
                                          csv_row(c, "unchanged", 0, "", 1, "300"));
    // read back: each file's result, and its pages rewritten and kept
    const auto first = named_records(report_path);
    ASSERT_EQ(first.size(), 4u);
    const std::vector<std::vector<std::string>> first_values{
        {a, "rewritten", "1", "0"}, {b, "rewritten", "1", "2"}, {c, "unchanged", "0", "1"}};
    for (std::size_t i = 0; i < first_values.size(); ++i)
        EXPECT_EQ((std::vector<std::string>{first[i + 1].at("path"), first[i + 1].at("result"),
                                            first[i + 1].at("pages"), first[i + 1].at("kept")}),
                  first_values[i]);
    EXPECT_FALSE(modified(a) == dated);
    EXPECT_FALSE(modified(b) == dated);
    EXPECT_TRUE(modified(c) == dated);

    for (const std::string &p : {a, b, c})
        date_back(p);
    r = run_tree({"-j", "1", dir.path + "/t", "300", "--force", "--report", report_path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, summary(3, 0, 0, 0, 0, 5));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 3u);
        EXPECT_EQ(r.summary.pages, 0);
        EXPECT_EQ(r.summary.kept, 5);
    }
    for (const auto &row : named_records(report_path)) {
        if (row.at("result") != "folder") {
            EXPECT_EQ(row.at("result"), "unchanged") << row.at("path");
            EXPECT_EQ(row.at("pages"), "0") << row.at("path");
        }
    }
    EXPECT_EQ(read_file(report_path), std::string(csv_header) +
                                          csv_row(a, "unchanged", 0, "", 1, "300") +
                                          csv_row(b, "unchanged", 0, "", 3, "300 300 300") +
                                          csv_row(c, "unchanged", 0, "", 1, "300"));
    EXPECT_EQ(read_file(a), single_page(300));
    EXPECT_EQ(read_file(b), rewritten_bundle(3));
    for (const std::string &p : {a, b, c})
        EXPECT_TRUE(modified(p) == dated) << p;

    // -P: rewritten, and dated as before; the access time too.
    for (const std::string &p : {a, b, c})
        date_back(p);
    r = run_tree({"-P", "-q", "-j", "1", dir.path + "/t", "150"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, summary(3, 5, 0, 0));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 3u);
        EXPECT_EQ(r.summary.pages, 5);
        EXPECT_EQ(r.summary.kept, 0);
        EXPECT_EQ(r.summary.failed, 0u);
    }
    for (const std::string &p : {a, b, c}) {
        EXPECT_TRUE(modified(p) == dated) << p;
        struct stat s {
        };
        ASSERT_EQ(stat(p.c_str(), &s), 0);
        // wine keeps a Windows program's access times to itself
        if (!tool_is_windows()) {
            EXPECT_EQ(s.st_atim.tv_sec, dated.tv_sec) << p;
        }
    }
    // read after the times are looked at: a read may set the access time
    EXPECT_EQ(read_file(a), single_page(150));
}

// Each file is opened once: for update in a run, which writes only the files with a page to
// change, and read-only in a rehearsal. Seen in the system calls, where a write that changes no
// byte would leave no trace in the file; the files without a page to change keep their times.
TEST(TreeArchive, EachFileIsOpenedOnceAndOnlyFilesWithAPageToChangeAreWritten)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", bundle({300, 150}));
    const std::string c = dir.file("t/c.djvu", single_page(300));
    date_back(b);
    date_back(c);
    const struct timespec b_time = modified(b), c_time = modified(c);
    const std::string trace = dir.path + "/trace";
    for (const bool dry : {true, false}) {
        SCOPED_TRACE(dry ? "dry run" : "run");
        std::vector<std::string> args{"-j", "1", "--from", "600,72", dir.path + "/t", "300"};
        if (dry)
            args.push_back("-n");
        const run_result r =
            run_traced(tessrez_tree_binary(),
                       {"-f", "-y", "-e", "trace=openat,pwrite64,write", "-o", trace}, args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::vector<std::string>> modes;
        std::map<std::string, int> writes;
        const std::regex open_call(R"re(openat\(\d+<[^>]*>, "([^"]*)", (O_[A-Z_|]+))re");
        const std::regex write_call(R"re(write(?:64)?\(\d+<[^>]*/t/([^/>]*)>)re");
        const std::string text = read_file(trace);
        for (std::sregex_iterator it(text.begin(), text.end(), open_call), end; it != end; ++it) {
            const std::string flags = (*it)[2];
            modes[(*it)[1]].push_back(flags.substr(0, flags.find('|')));
        }
        for (std::sregex_iterator it(text.begin(), text.end(), write_call), end; it != end; ++it)
            ++writes[(*it)[1]];
        const std::vector<std::string> once{dry ? "O_RDONLY" : "O_RDWR"};
        EXPECT_EQ(modes["a.djvu"], once) << text;
        EXPECT_EQ(modes["b.djvu"], once) << text;
        EXPECT_EQ(modes["c.djvu"], once) << text;
        EXPECT_EQ(writes["a.djvu"], dry ? 0 : 1) << text;
        EXPECT_EQ(writes["b.djvu"], 0) << text;
        EXPECT_EQ(writes["c.djvu"], 0) << text;
    }
    EXPECT_EQ(read_file(a), single_page(300));
    EXPECT_EQ(read_file(b), bundle({300, 150}));
    EXPECT_EQ(read_file(c), single_page(300));
    EXPECT_TRUE(modified(b) == b_time);
    EXPECT_TRUE(modified(c) == c_time);
}

// A file that may not be opened for update is opened read-only instead: it is still checked and
// found to need nothing, and only a page to change makes the refusal its failure, with the
// system's error of the open for update and not one byte written.
TEST(TreeArchive, FileThatMayNotBeWrittenIsStillCheckedAndFailsOnlyWithAPageToChange)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    const struct {
        const char *name;
        std::string doc;
        int status;
    } cases[] = {
        {"nothing to change", bundle({300, 300}), 0},
        {"a page to change", bundle({300, 600}), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string path = dir.file("book.djvu", c.doc);
        // the first open of the book, the one for update, is refused
        const run_result r = run_traced(
            tessrez_tree_binary(),
            {"-f", "-o", "/dev/null", "-P", path, "-e", "inject=openat:error=EACCES:when=1"},
            {"-j", "1", path, "300"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        if (c.status == 0)
            EXPECT_EQ(r.err, summary(1, 0, 0, 0, 0, 2));
        else
            EXPECT_EQ(r.err, failure_line("Cannot open djvu file.", path, EACCES) +
                                 summary(1, 0, 0, 1) + not_writable_hint(1));
        EXPECT_EQ(read_file(path), c.doc);
    }
}

// A rehearsal gives exactly what the run gives, over a copy of the same tree, and writes nothing.
TEST(TreeArchive, DryRunSaysExactlyWhatTheRunDoesAndWritesNothing)
{
    scratch_dir dir;
    // Two trees whose paths have the same length, so that one run's texts name the other's.
    for (const char *t : {"/rehearsed", "/rewritten"}) {
        dir.file(std::string(t) + "/a.djvu", single_page(600));
        dir.file(std::string(t) + "/b/book.djvu", bundle({300, 600, 150}));
        dir.file(std::string(t) + "/b/cut.djvu", bundle({600, 600}).substr(0, 90));
        dir.file(std::string(t) + "/c.djvu", single_page(300));
        dir.file(std::string(t) + "/d, \"quoted\".djvu", single_page(72));
        dir.file(std::string(t) + "/picture.djvu", "\x89PNG\r\n\x1a\n");
        dir.file(std::string(t) + "/index.djvu", djvu_file(form("DJVM", chunk("DIRM", "d"))));
    }
    const std::string rehearsed = dir.path + "/rehearsed", rewritten = dir.path + "/rewritten";
    const auto before = snapshot(rehearsed);
    std::map<std::string, struct timespec> times;
    for (const auto &[name, bytes] : before)
        times[name] = modified(rehearsed + "/" + name);

    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"-j", "1"},
          std::vector<std::string>{"-j", "1", "--from", "600"}}) {
        SCOPED_TRACE(options.size() == 2 ? "every value" : "--from 600");
        ASSERT_EQ(run_command({"rm", "-rf", rewritten}).status, 0);
        ASSERT_EQ(run_command({"cp", "-a", rehearsed, rewritten}).status, 0);
        auto args = [&](const std::string &tree, bool dry) {
            std::vector<std::string> a = options;
            if (dry)
                a.push_back("--dry-run");
            a.insert(a.end(), {"--force", "--report", tree + ".csv", tree, "300"});
            return a;
        };
        const tree_run_result dry = run_tree(args(rehearsed, true));
        const tree_run_result real = run_tree(args(rewritten, false));
        EXPECT_EQ(dry.status, real.status);
        EXPECT_EQ(real.status, 1);
        if (dry.in_process) {
            // the same counts: the rehearsal is marked as one, and writes nothing
            EXPECT_TRUE(dry.summary.rehearsal);
            EXPECT_FALSE(real.summary.rehearsal);
            EXPECT_EQ(dry.summary.taken, real.summary.taken);
            EXPECT_EQ(dry.summary.pages, real.summary.pages);
            EXPECT_EQ(dry.summary.kept, real.summary.kept);
            EXPECT_EQ(dry.summary.without_pages, real.summary.without_pages);
            EXPECT_EQ(dry.summary.failed, real.summary.failed);
            EXPECT_EQ(dry.summary.not_djvu, real.summary.not_djvu);
            EXPECT_EQ(real.summary.taken, 7u);
            EXPECT_EQ(real.summary.failed, 2u); // the cut book and the picture
            EXPECT_EQ(real.summary.not_djvu, 1u);
            EXPECT_EQ(real.summary.without_pages, 1u);
        }
        // read back: the rehearsal's rows are the run's, would-rewrite for rewritten
        const auto dry_rows = named_records(rehearsed + ".csv");
        const auto real_rows = named_records(rewritten + ".csv");
        ASSERT_EQ(dry_rows.size(), real_rows.size());
        for (std::size_t i = 1; i < dry_rows.size(); ++i) {
            SCOPED_TRACE(real_rows[i].at("path"));
            EXPECT_EQ(replaced(dry_rows[i].at("path"), rehearsed, rewritten),
                      real_rows[i].at("path"));
            EXPECT_EQ(dry_rows[i].at("result"), real_rows[i].at("result") == "rewritten"
                                                    ? "would-rewrite"
                                                    : real_rows[i].at("result"));
            EXPECT_EQ(dry_rows[i].at("pages"), real_rows[i].at("pages"));
            EXPECT_EQ(dry_rows[i].at("kept"), real_rows[i].at("kept"));
            EXPECT_EQ(dry_rows[i].at("old"), real_rows[i].at("old"));
        }
        // The same lines; the summary and the rows say it was a rehearsal.
        EXPECT_EQ(replaced(dry.out, rehearsed, rewritten), real.out);
        // the rehearsal's summary line ends with its mark; the line naming the report follows
        const std::size_t summary_end = real.err.find('\n', real.err.rfind("files taken, "));
        ASSERT_NE(summary_end, std::string::npos) << real.err;
        std::string marked = real.err;
        marked.insert(summary_end, " (dry run: nothing written)");
        EXPECT_EQ(replaced(dry.err, rehearsed, rewritten), marked);
        EXPECT_EQ(replaced(replaced(read_file(rehearsed + ".csv"), rehearsed, rewritten),
                           ",would-rewrite,", ",rewritten,"),
                  read_file(rewritten + ".csv"));
        EXPECT_NE(read_file(rehearsed + ".csv").find(",would-rewrite,"), std::string::npos);
        EXPECT_NE(real.out, "");
        EXPECT_NE(snapshot(rewritten), before);
        EXPECT_EQ(snapshot(rehearsed), before);
        for (const auto &[name, time] : times)
            EXPECT_TRUE(modified(rehearsed + "/" + name) == time) << name;
    }
    // -n is --dry-run
    const tree_run_result n = run_tree({"-n", "-j", "1", rehearsed + "/a.djvu", "150"});
    EXPECT_EQ(n.out, change_lines(rehearsed + "/a.djvu", {600}, 150));
    if (n.in_process) {
        EXPECT_TRUE(n.summary.rehearsal);
        EXPECT_EQ(n.summary.pages, 1);
    }
    EXPECT_EQ(snapshot(rehearsed), before);
}

// A file that tessrez would walk only in part, or that is no DjVu document, is left wholly as it
// was: no page rewritten, a failure with its reason, status 10. A DjVu file that holds no page is
// no failure.
TEST(TreeArchive, DamagedFilesAreLeftWholeAndFail)
{
    const std::string page = single_page(600);
    const std::string book = bundle({600, 600, 600, 600, 600, 600, 600, 600});
    const auto damaged = [](std::string bytes, const std::string &what, int nth,
                            const std::string &into) {
        std::size_t at = std::string::npos;
        for (int i = 0; i < nth; ++i)
            at = bytes.find(what, at + 1);
        bytes.replace(at, what.size(), into);
        return bytes;
    };
    // the nth form's length set to length
    const auto longer = [](std::string bytes, int nth, std::uint32_t length) {
        std::size_t at = std::string::npos;
        for (int i = 0; i < nth; ++i)
            at = bytes.find("FORM", at + 1);
        bytes.replace(at + 4, 4, be32(length));
        return bytes;
    };
    const struct {
        const char *name;
        std::string bytes;
        const char *message; // null: tessrez's own failure, or no failure for the index
    } cases[] = {
        {"a page whose INFO id is damaged", damaged(page, "INFO", 1, "INFP"), "Page without INFO"},
        {"a book whose second page's INFO id is damaged", damaged(book, "INFO", 3, "INFP"),
         "Page without INFO"},
        {"a damaged marker", damaged(page, "AT&T", 1, "AT&V"), "Not a DjVu file"},
        {"a damaged form", damaged(page, "FORM", 1, "FORL"), "Not a DjVu file"},
        {"an empty file", "", "Not a DjVu file"},
        {"the marker alone", "AT&T", "Not a DjVu file"},
        {"a picture", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR", "Not a DjVu file"},
        {"a book cut in its seventh page", book.substr(0, book.size() * 3 / 4), nullptr},
        {"a book whose seventh page runs past it", longer(book, 9, 0x1000), "Invalid chunk length"},
        // cut files whose fields are all there: tessrez rewrites them, and the reference decoder
        // says the file ends too soon
        {"a page whose form runs past the end of the file",
         longer(page, 1, static_cast<std::uint32_t>(page.size() + 271)), "Premature end of file"},
        {"a book whose document form runs past the end of the file",
         longer(book, 1, static_cast<std::uint32_t>(book.size())), "Premature end of file"},
        {"a book cut inside its last page's last chunk", book.substr(0, book.size() - 3),
         "Premature end of file"},
        {"an index of an indirect document", djvu_file(form("DJVM", chunk("DIRM", "d"))), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string path = dir.file("f.djvu", c.bytes);
        const std::string report_path = dir.path + "/r.csv";
        const tree_run_result r = run_tree({"-j", "1", "--report", report_path, path, "300"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(path), c.bytes);
        const auto rows = named_records(report_path);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].at("path"), path);
        EXPECT_EQ(rows[1].at("pages"), "0");
        if (std::string(c.name).find("index") != std::string::npos) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, summary(1, 0, 1, 0));
            EXPECT_EQ(rows[1].at("result"), "no-pages");
            if (r.in_process) {
                EXPECT_EQ(r.summary.without_pages, 1u);
                EXPECT_EQ(r.summary.failed, 0u);
            }
            EXPECT_EQ(read_file(report_path),
                      std::string(csv_header) + csv_row(path, "no-pages", 0));
            continue;
        }
        // tessrez's own text where tessrez fails, after pages it has rewritten
        std::string failure;
        if (c.message != nullptr) {
            failure = report(c.message, path);
        } else {
            const run_result tessrez = run_tessrez({path, "300"});
            EXPECT_EQ(tessrez.status, 10);
            EXPECT_NE(tessrez.out, "");
            write_file(path, c.bytes);
            failure = tessrez.err;
        }
        EXPECT_EQ(r.status, 1);
        const bool not_djvu =
            std::string(c.message != nullptr ? c.message : "") == "Not a DjVu file";
        const bool cut = failure.find(": Premature end of file: ") != std::string::npos;
        EXPECT_EQ(r.err, failure_line_of(failure, path) + summary(1, 0, 0, 1) +
                             failures_in(report_path) + (not_djvu ? not_djvu_hint(1) : "") +
                             (cut ? cut_short_hint(1) : ""));
        if (r.in_process) {
            EXPECT_EQ(r.summary.taken, 1u);
            EXPECT_EQ(r.summary.pages, 0);
            EXPECT_EQ(r.summary.failed, 1u);
            EXPECT_EQ(r.summary.not_djvu, not_djvu ? 1u : 0u);
        }
        // read back: failed with the failure's text, and the old values left out
        EXPECT_EQ(rows[1].at("result"), "failed");
        EXPECT_EQ(rows[1].at("old"), "");
        std::string text = failure;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        EXPECT_EQ(rows[1].at("report"), text);
        EXPECT_EQ(read_file(report_path),
                  std::string(csv_header) + csv_row(path, "failed", 0, failure));
    }
    // tessrez keeps its rule: it walks a cut file until a read fails, and here none does, as the
    // last chunk's length takes the walk past the end of every form
    scratch_dir dir;
    const std::string path = dir.file("cut.djvu", book.substr(0, book.size() - 3));
    const run_result r = run_tessrez({path, "300"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, change_lines(path, std::vector<int>(8, 600), 300));
    EXPECT_EQ(read_file(path),
              bundle(std::vector<std::uint16_t>(8, 300)).substr(0, book.size() - 3));
}

// The second pass checks each field right before it writes it: a field that another program
// changed since the first pass read it is left as that program left it, and the fields written
// before it get their old values back. The run is held on its first change line by a full pipe
// while a field changes: the second page's of a book, or a single page's, whose one read of the
// file came before the line.
TEST(TreeArchive, FieldChangedSinceTheFirstPassIsNotWritten)
{
    LINUX_ONLY("a pipe held full, and the program's threads read from /proc");
    NATIVE_ONLY("the program's threads are read from /proc");
    const struct {
        const char *name;
        std::string doc;
        std::size_t changed;        // which of the document's fields another program sets to 72
        std::vector<int> lines_out; // the old values of the change lines out before the failure
    } cases[] = {
        {"the second page of a book", bundle({600, 600, 600}), 2, {600, 600}},
        {"a single page", single_page(600), 0, {600}},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        scratch_dir dir;
        const std::string book = dir.file("book.djvu", t.doc);
        const std::vector<std::size_t> fields = info_field_offsets(t.doc);
        held_run held({"-j", "1", book, "300"});
        held.wait_until_waiting_in("pipe_write");
        const int other = open(book.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(pwrite(other, "\x48\x00", 2, static_cast<off_t>(fields[t.changed])), 2);
        close(other);

        const tree_run_result r = held.finish();
        const std::string &out = r.out;
        EXPECT_EQ(r.status, 1);
        // The pages before it were rewritten after their lines. The changed page's line is out
        // when its field, checked right before its write, shows the change: it is not written.
        // The pages before it then get their old values back, each with its line.
        const std::vector<int> back(t.lines_out.size() - 1, 300);
        EXPECT_EQ(out, change_lines(book, t.lines_out, 300) + change_lines(book, back, 600));
        EXPECT_EQ(r.err, failure_line("File changed during the run", book) + summary(1, 0, 0, 1));
        std::string expected = t.doc;
        expected.replace(fields[t.changed], 2, std::string("\x48\x00", 2));
        EXPECT_EQ(read_file(book), expected);
    }
}

} // namespace

namespace
{

// Cases the other tests let through: a page at 0 dpi in a list, a pattern whose * crosses a
// slash, a path listed twice, a list whose last path has no line end, a list that cannot be
// read, and -P on a file whose two times differ.
TEST(TreeArchive, EdgesOfListsPatternsAndTimes)
{
    LINUX_ONLY("nanosecond times, and the system's texts for a directory read as a list");
    scratch_dir dir;
    const std::string t = dir.path + "/t";
    // a page at 0 dpi has no physical size: its line says so and its row leaves the inches empty
    const std::string zero = dir.file("t/zero.djvu", single_page(0));
    tree_run_result r = run_tree({"--list", "-j", "1", "--report", dir.path + "/l.csv", zero});
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.in_process) {
        ASSERT_EQ(r.summary.resolutions.count({0, "none"}), 1u);
        EXPECT_EQ(r.summary.resolutions.at({0, "none"}).pages, 1);
    }
    EXPECT_EQ(r.out, zero + ": page 1, 200x100 pixels, 0 dpi, no size\n");
    EXPECT_EQ(read_file(dir.path + "/l.csv"),
              std::string(list_header) + zero + ",page,1,200,100,0,,,,,,\r\n");
    const auto listed = named_records(dir.path + "/l.csv");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("dpi"), "0");
    EXPECT_EQ(listed[0].at("width_inches"), "");
    EXPECT_EQ(listed[0].at("height_inches"), "");
    std::remove(zero.c_str());

    // a pattern with a slash is matched against the path below PATH, its * across slashes
    const std::string deep = dir.file("t/a/b/c.djvu", single_page(600));
    const std::string near = dir.file("t/a/d.djvu", single_page(600));
    const std::string kept = dir.file("t/e.djvu", single_page(600));
    r = run_tree({"-j", "1", "--exclude", "a/*.djvu", t, "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(kept, {600}, 300));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.found, 1u);
        EXPECT_TRUE(r.summary.unmatched_excludes.empty());
    }
    EXPECT_EQ(read_file(deep), single_page(600));
    EXPECT_EQ(read_file(near), single_page(600));

    // a list: a path twice is taken once, a last path without a line end is taken
    write_file(dir.path + "/list", deep + "\n" + near + "\n" + deep);
    r = run_tree({"-j", "1", "--files-from", dir.path + "/list", "150"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(deep, {600}, 150) + change_lines(near, {600}, 150));
    EXPECT_EQ(r.err, summary(2, 2, 0, 0, 1));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 2u);
        EXPECT_EQ(r.summary.repeats, 1u);
    }

    // a list that cannot be read: a directory
    r = run_tree({"-j", "1", "--files-from", t, "150"});
    EXPECT_EQ(r.status, 1);
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.failed, 1u);
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failure_line("Cannot read the file list", t, EISDIR) + summary(1, 0, 0, 1));

    // -P gives back both times, different from each other, to the nanosecond
    const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, kept.c_str(), times, 0), 0);
    r = run_tree({"-P", "-j", "1", kept, "150"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.pages, 1);
    }
    struct stat s {
    };
    ASSERT_EQ(stat(kept.c_str(), &s), 0);
    EXPECT_EQ(s.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(s.st_atim.tv_nsec, times[0].tv_nsec);
    EXPECT_EQ(s.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(s.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_EQ(read_file(kept), single_page(150));
}

} // namespace

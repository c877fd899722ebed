// tessrez-tree over trees built here. The oracle is tessrez itself: run once per file, in walk
// order, on the same tree, it gives the bytes, the change lines and the reports that tessrez-tree
// must give for that file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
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

const char range_text[] = "The new DPI value must be between 25 and 1200\n";

std::string missing_resolution(const std::string &last)
{
    return "tessrez-tree: the new resolution is missing: the last operand, '" + last +
           "', is not a whole number\n";
}

long count_lines(const std::string &out)
{
    long n = 0;
    for (std::size_t at = out.find(": converting DPI "); at != std::string::npos;
         at = out.find(": converting DPI ", at + 1))
        ++n;
    return n;
}

// What tessrez does to one file, and what tessrez-tree must do to it instead: the same bytes when
// tessrez walks the whole file, and none changed when it fails; the lines of the pages that do not
// hold the new value already; tessrez's report; and, for a file that is no DjVu document, a
// failure where tessrez finds no page.
struct oracle_run {
    std::string path;
    run_result result; // what tessrez-tree must write for the file
    long pages = 0;
    long kept = 0;
    bool failed = false;
    std::string row;
    std::string row_result; // the row's result
};

bool is_djvu(const std::string &bytes)
{
    return bytes.compare(0, 8, "AT&TFORM") == 0;
}

oracle_run run_oracle(const std::string &path, int dpi = 300)
{
    oracle_run o;
    o.path = path;
    const bool exists = access(path.c_str(), F_OK) == 0;
    const std::string before = exists ? read_file(path) : "";
    const run_result tessrez = run_tessrez({path, std::to_string(dpi)});
    const std::string old = old_values(tessrez.out, path);
    o.result.status = tessrez.status;
    // the report's row holds tessrez's text; standard error, the runner's line
    std::string report_text;
    if (tessrez.status != 0) {
        // a file that fails is left wholly as it was
        if (exists)
            write_file(path, before);
        report_text = tessrez.err;
    } else if (!is_djvu(before)) {
        o.result.status = 10;
        report_text = report("Not a DjVu file", path);
    } else {
        // a path may hold a line end; a line ends at the first one after its head
        const std::string head = path + ": converting DPI ";
        const std::string unchanged = head + std::to_string(dpi) + " to ";
        for (std::size_t at = 0; at < tessrez.out.size();) {
            const std::size_t end = tessrez.out.find('\n', at + head.size());
            const std::string line = tessrez.out.substr(at, end + 1 - at);
            at = end + 1;
            if (line.compare(0, unchanged.size(), unchanged) == 0)
                ++o.kept;
            else
                o.result.out += line;
        }
    }
    o.failed = o.result.status != 0;
    o.pages = count_lines(o.result.out);
    const long found = count_lines(tessrez.out);
    const char *result = o.failed      ? "failed"
                         : found == 0  ? "no-pages"
                         : o.pages > 0 ? "rewritten"
                                       : "unchanged";
    if (o.failed)
        o.result.err = failure_line_of(report_text, path);
    o.row = csv_row(path, result, o.pages, report_text, o.kept, o.failed ? "" : old, dpi);
    o.row_result = result;
    return o;
}

// Takes text apart into the given pieces, each list in its own order and the lists interleaved
// in any way; says what is wrong, or nothing when the text is exactly those pieces.
std::string interleaving_error(std::string text, std::vector<std::vector<std::string>> lists)
{
    std::vector<std::size_t> next(lists.size(), 0);
    while (!text.empty()) {
        bool found = false;
        for (std::size_t l = 0; l < lists.size() && !found; ++l) {
            if (next[l] < lists[l].size() &&
                text.compare(0, lists[l][next[l]].size(), lists[l][next[l]]) == 0) {
                text.erase(0, lists[l][next[l]].size());
                ++next[l];
                found = true;
            }
        }
        if (!found)
            return "unexpected text: " + text.substr(0, 200);
    }
    for (std::size_t l = 0; l < lists.size(); ++l)
        if (next[l] != lists[l].size())
            return "missing: " + lists[l][next[l]];
    return "";
}

std::vector<std::string> lines_of(const std::string &text, const std::string &path)
{
    std::vector<std::string> lines;
    const std::string head = path + ": converting DPI ";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at + head.size());
        lines.push_back(text.substr(at, end + 1 - at));
        at = end + 1;
    }
    return lines;
}

// The mixed tree: real pages and bundles from the reference encoders, an indirect document,
// damaged documents, files that are not DjVu documents, odd names and entries to leave alone.
// Returns the paths that the walk of root must take, in walk order. Symbolic links, a FIFO, a new
// line in a name and names that are not UTF-8 exist only in a POSIX tree.
std::vector<std::string> make_mixed_tree(const std::string &root, bool posix)
{
    const std::string overlapping = djvu_file(
        form("DJVM", chunk("DIRM", "dirm") +
                         raw_chunk("FORM", 4 + 8 + 4,
                                   "DJVU" + raw_chunk("INFO", 10, info_data(600).substr(0, 4))) +
                         form("DJVU", info(150) + chunk("Sjbz", "xy"))));
    write_file(root + ".overlap", overlapping);
    const run_result r = sh(fs::path(root).parent_path().string(), R"(
        t=')" + fs::path(root).filename().string() + R"(' && mkdir -p made "$t/x.djvu" &&
        pbmmake -gray 300 200 > made/g.pbm && ppmmake rgb:80/a0/c0 64 48 > made/c.ppm &&
        pgmramp -lr 50 40 > made/r.pgm && pnmtopng made/r.pgm > "$t/picture.djvu" &&
        cjb2 -dpi 600 made/g.pbm made/bitonal.djvu && c44 -dpi 150 made/c.ppm made/colour.djvu &&
        c44 -dpi 300 made/r.pgm made/grey.djvu &&
        (cd made && djvm -c book.djvu bitonal.djvu colour.djvu grey.djvu) &&
        mkdir "$t/ind" && djvmcvt -i made/book.djvu "$t/ind" index.djvu &&
        cp made/bitonal.djvu "$t/-dash.djvu" && cp made/colour.djvu "$t/UPPER.DJVU" &&
        cp made/book.djvu "$t/book.djvu" && head -c $(($(wc -c < made/book.djvu) / 2)) made/book.djvu > "$t/cut.djvu" &&
        : > "$t/empty.djvu" && echo notes > "$t/notes.txt" && mv "$t.overlap" "$t/overlap.djvu" &&
        cp made/grey.djvu "$t/page.djvu.bak" && cp made/grey.djvu "$t/short.djv" &&
        cp made/colour.djvu "$t/with space.djvu" && cp made/bitonal.djvu "$t/x.djvu/inner.djvu")" +
                                                                       (!posix ? "" : R"( &&
        mkfifo "$t/fifo.djvu" && ln -s book.djvu "$t/link.djvu" && ln -s . "$t/loop" &&
        cp made/bitonal.djvu "$t/new
line.djvu" && cp made/book.djvu "$t/$(printf '\377\376').djvu")"));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> taken;
    for (const char *name :
         {"-dash.djvu", "UPPER.DJVU", "book.djvu", "cut.djvu", "empty.djvu", "ind/bitonal.djvu",
          "ind/colour.djvu", "ind/grey.djvu", "ind/index.djvu", "new\nline.djvu", "overlap.djvu",
          "picture.djvu", "short.djv", "with space.djvu", "x.djvu/inner.djvu", "\xff\xfe.djvu"}) {
        const std::string n = name;
        if (posix || (n.find('\n') == std::string::npos && n[0] != '\xff'))
            taken.push_back(root + "/" + n);
    }
    return taken;
}

struct mixed_tree {
    scratch_dir dir;
    std::string root, pristine;
    std::vector<std::string> taken;
    mixed_tree()
    {
        root = dir.path + "/t";
        pristine = dir.path + "/pristine";
        taken = make_mixed_tree(root, !tool_is_windows());
        EXPECT_EQ(run_command({"cp", "-a", root, pristine}).status, 0);
    }
    void restore() const
    {
        EXPECT_EQ(run_command({"rm", "-rf", root}).status, 0);
        EXPECT_EQ(run_command({"cp", "-a", pristine, root}).status, 0);
    }
};

TEST(Tree, DoesToEveryFileWhatTessrezDoesToIt)
{
    NEED_REFERENCE_TOOLS();
    const mixed_tree tree;
    const std::string missing = tree.dir.path + "/missing.djvu";
    const std::string link = tree.root + "/link.djvu"; // a link named as an operand is followed

    for (const int jobs : {1, 4}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        // The link names book.djvu, which the tree holds: it is taken once, and the repeat named.
        // Side by side, which of the two names is taken is a race.
        std::vector<std::string> operands{tree.root, missing};
        const bool repeat = jobs == 1 && !tool_is_windows();
        if (repeat)
            operands.insert(operands.begin() + 1, link);
        std::vector<std::string> paths = tree.taken;
        paths.insert(paths.end(), operands.begin() + 1, operands.end());

        tree.restore();
        std::vector<oracle_run> oracle;
        std::string out, err, csv = csv_header;
        long pages = 0, kept = 0;
        std::size_t without_pages = 0, failed = 0;
        for (const std::string &p : paths) {
            if (p == link) {
                oracle.push_back(
                    {p, {0, "", ""}, 0, 0, false, csv_row(p, "repeat", 0, "", 0, "", 0), "repeat"});
                csv += oracle.back().row;
                continue;
            }
            oracle.push_back(run_oracle(p));
            const oracle_run &o = oracle.back();
            out += o.result.out;
            err += o.result.err;
            csv += o.row;
            pages += o.pages;
            kept += o.kept;
            failed += o.failed;
            without_pages += !o.failed && o.pages + o.kept == 0;
        }
        // the oracle's own results, as the tree holds them
        ASSERT_EQ(failed, 5u);        // cut, overlap, the missing file, empty, picture
        ASSERT_EQ(without_pages, 1u); // index.djvu
        ASSERT_GT(kept, 0);           // grey.djvu's 300 dpi page, in the book and its pieces
        const auto expected_files = snapshot(tree.root);

        tree.restore();
        const std::string report_path = tree.dir.path + "/report.csv";
        std::vector<std::string> args{"-j", std::to_string(jobs), "--force", "--report",
                                      report_path};
        args.insert(args.end(), operands.begin(), operands.end());
        args.push_back("300");
        const tree_run_result r = run_tree(args);
        EXPECT_EQ(r.status, 1);
        // empty.djvu and picture.djvu are no DjVu documents
        const std::string end =
            summary(paths.size() - repeat, pages, without_pages, failed, repeat ? 1 : 0, kept) +
            failures_in(report_path) + not_djvu_hint(2) + cut_short_hint(1);
        EXPECT_EQ(snapshot(tree.root), expected_files);
        if (r.in_process) {
            EXPECT_EQ(r.summary.taken, paths.size() - repeat);
            EXPECT_EQ(r.summary.pages, pages);
            EXPECT_EQ(r.summary.kept, kept);
            EXPECT_EQ(r.summary.without_pages, without_pages);
            EXPECT_EQ(r.summary.failed, failed);
            EXPECT_EQ(r.summary.repeats, repeat ? 1u : 0u);
            EXPECT_EQ(r.summary.not_djvu, 2u);
            EXPECT_EQ(r.summary.not_writable, 0u);
            EXPECT_EQ(r.summary.report, report_path);
        }
        // read back, whatever the order of the jobs: a row for each path, with the oracle's
        // result, pages and kept pages
        std::map<std::string, const oracle_run *> by_path;
        for (const oracle_run &o : oracle)
            by_path[o.path] = &o;
        const auto read = named_records(report_path);
        ASSERT_EQ(read.size(), oracle.size() + 1);
        EXPECT_EQ(read[0].at("result"), "folder");
        for (std::size_t i = 1; i < read.size(); ++i) {
            SCOPED_TRACE(read[i].at("path"));
            const auto o = by_path.find(read[i].at("path"));
            ASSERT_NE(o, by_path.end());
            EXPECT_EQ(read[i].at("result"), o->second->row_result);
            EXPECT_EQ(read[i].at("pages"), std::to_string(o->second->pages));
            EXPECT_EQ(read[i].at("kept"), std::to_string(o->second->kept));
            by_path.erase(o);
        }
        if (jobs == 1) {
            EXPECT_EQ(r.out, out);
            EXPECT_EQ(r.err, err + end);
            EXPECT_EQ(read_file(report_path), csv);
            continue;
        }
        std::vector<std::vector<std::string>> lines, reports, rows;
        for (const oracle_run &o : oracle) {
            lines.push_back(lines_of(o.result.out, o.path));
            reports.push_back({o.result.err});
            rows.push_back({o.row});
        }
        reports.push_back({end});
        EXPECT_EQ(interleaving_error(r.out, lines), "");
        ASSERT_GE(r.err.size(), end.size());
        EXPECT_EQ(r.err.substr(r.err.size() - end.size()), end);
        EXPECT_EQ(interleaving_error(r.err, reports), "");
        const std::string written = read_file(report_path);
        ASSERT_EQ(written.compare(0, csv_header.size(), csv_header), 0) << written;
        EXPECT_EQ(interleaving_error(written.substr(csv_header.size()), rows), "");
    }
}

TEST(Tree, StatusIsZeroWhenNoFileFailsAndTheReportIsMadeAnew)
{
    scratch_dir dir;
    const std::string page = dir.file("page.djvu", single_page(600));
    const std::string report_path =
        dir.file("report.csv", std::string(csv_header) + "rows of an earlier run\r\n");
    // an indirect document's index: a DjVu file that holds no page
    const std::string index = dir.file("index.djvu", djvu_file(form("DJVM", chunk("DIRM", "d"))));
    // An earlier report is replaced only when asked.
    const tree_run_result refused = run_tree({"-j", "1", "--report", report_path, dir.path, "300"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              failure_line("The report holds an earlier run; --resume goes on with it, --force "
                           "replaces it",
                           report_path));
    EXPECT_EQ(read_file(page), single_page(600));
    const tree_run_result r =
        run_tree({"-j", "1", "--report", report_path, "--force", dir.path, "300"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, change_lines(page, {600}, 300));
    EXPECT_EQ(r.err, summary(2, 1, 1, 0));
    EXPECT_EQ(read_file(page), single_page(300));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 2u);
        EXPECT_EQ(r.summary.pages, 1);
        EXPECT_EQ(r.summary.without_pages, 1u);
    }
    EXPECT_EQ(read_file(report_path), std::string(csv_header) + csv_row(index, "no-pages", 0) +
                                          csv_row(page, "rewritten", 1, "", 0, "600"));
}

// The path of a refusal of the command line as the program takes it: its status, its reason and
// the usage on standard error, nothing on standard output, and no file opened or changed, even
// those the line names. Every reason is the command line's, and each is tested in process.
TEST(Tree, CommandLine)
{
    scratch_dir dir;
    const std::string doc = single_page(600);
    const std::string page = dir.file("page.djvu", doc);
    const std::string report_path = dir.path + "/report.csv";
    const run_result help = run_tessrez_tree({"--help"});
    const std::string usage = usage_text();
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage);
    EXPECT_EQ(usage.rfind("Usage: tessrez-tree [OPTION]... PATH... <n>\n", 0), 0u) << usage;
    EXPECT_EQ(help.err, "");
    const run_result version = run_tessrez_tree({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tessrez-tree 1.0.0\n");
    EXPECT_EQ(version.err, "");

    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"options but one operand",
         {"-j", "2", "--report", report_path, page},
         2,
         missing_resolution(page) + usage},
        {"resolution out of range", {"--report", report_path, page, "3000"}, 255, range_text},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = run_tessrez_tree(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(page), doc);
        EXPECT_FALSE(fs::exists(report_path)) << "nothing may be opened";
    }

    // Options may stand anywhere before --, and after it everything is an operand.
    run_result r = run_tessrez_tree({page, "--report", report_path, "300"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, change_lines(page, {600}, 300));
    EXPECT_EQ(r.err, summary(1, 1, 0, 0));
    EXPECT_EQ(read_file(report_path),
              std::string(csv_header) + csv_row(page, "rewritten", 1, "", 0, "600"));
    r = run_tessrez_tree(
        {"--jobs=1", "--force", "--report=" + report_path, "--", "-x.djvu", page, "150"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines(page, {300}, 150));
    EXPECT_EQ(r.err, failure_line("Cannot open djvu file.", "-x.djvu", ENOENT) +
                         summary(2, 1, 0, 1) + failures_in(report_path));
    EXPECT_TRUE(fs::exists(report_path));
}

TEST(Tree, OutputThatRefusesALineStopsTheRun)
{
    const struct {
        const char *name;
        int jobs;
        bool full;
    } cases[] = {{"a full device", 1, true},
                 {"a pipe whose reader has gone", 1, false},
                 {"a full device, 32 jobs", 32, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::vector<std::string> paths = make_bundles(dir, c.jobs == 1 ? 6 : 100, 3);
        const std::string report_path = dir.path + "/report.csv";
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        close(fds[0]);
        const int out_fd = c.full ? open("/dev/full", O_WRONLY | O_CLOEXEC) : fds[1];
        run_options options;
        options.out_fd = out_fd;
        const run_result r = run_tessrez_tree(
            {"-j", std::to_string(c.jobs), "--report", report_path, dir.path, "300"}, options);
        close(fds[1]);
        if (c.full)
            close(out_fd);
        // The Windows runtime has no error number of its own for a pipe that is being closed.
        const int error = c.full ? ENOSPC : tool_is_windows() ? EINVAL : EPIPE;
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        for (const std::string &p : paths)
            EXPECT_EQ(read_file(p), bundle({600, 600, 600})) << p;
        const std::string failure = report("Cannot write the change line", paths[0], error);
        if (c.jobs == 1) {
            EXPECT_EQ(r.err, failure_line("Cannot write the change line", paths[0], error) +
                                 "tessrez-tree: stopped with 5 of 6 files not taken\n" +
                                 summary(1, 0, 0, 1) + failures_in(report_path));
            EXPECT_EQ(read_file(report_path),
                      std::string(csv_header) +
                          csv_row(paths[0], "failed", 0, failure, 0, "600 600 600"));
            continue;
        }
        // Files already taken fail the same way, each line with its own error, and no field is
        // rewritten for a line that was not delivered; no other file is opened.
        std::string left = r.err;
        std::size_t reports = 0;
        for (const std::string &p : paths) {
            const std::string f = failure_line("Cannot write the change line", p, error);
            const std::size_t at = left.find(f);
            if (at != std::string::npos) {
                left.erase(at, f.size());
                ++reports;
            }
        }
        EXPECT_GE(reports, 1u);
        EXPECT_EQ(left, "tessrez-tree: stopped with " + std::to_string(paths.size() - reports) +
                            " of " + std::to_string(paths.size()) + " files not taken\n" +
                            summary(reports, 0, 0, reports) + failures_in(report_path))
            << r.err;
    }
}

TEST(Tree, ClosedStandardStreamsAreTreatedAsDevNull)
{
    LINUX_ONLY("the Windows runtime keeps its standard descriptors reserved when they are closed");
    for (const int fd : {0, 1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        scratch_dir dir;
        const std::vector<std::string> paths = make_bundles(dir, 2, 2);
        run_options options;
        options.closed = {fd};
        const run_result r = run_tessrez_tree({"-j", "1", dir.path, "300"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, fd == 1 ? ""
                                 : change_lines(paths[0], {600, 600}, 300) +
                                       change_lines(paths[1], {600, 600}, 300));
        EXPECT_EQ(r.err, fd == 2 ? "" : summary(2, 4, 0, 0));
        for (const std::string &p : paths)
            EXPECT_EQ(read_file(p), rewritten_bundle(2));
    }
}

TEST(Tree, ReportThatCannotBeOpenedIsRefusedBeforeAnyDocument)
{
    LINUX_ONLY("/dev/full");
    // Refused at once: nothing is done. A device other than /dev/null or a terminal is no place
    // for a report.
    scratch_dir dir;
    const std::vector<std::string> paths = make_bundles(dir, 3, 2);
    tree_run_result r = run_tree({"--report", "/dev/full", dir.path, "300"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tessrez-tree: /dev/full: A device, not a file: left as it is\n");
    r = run_tree({"--report", dir.path + "/no/such/dir.csv", dir.path, "300"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failure_line("Cannot open the report", dir.path + "/no/such/dir.csv", ENOENT));
    for (const std::string &p : paths)
        EXPECT_EQ(read_file(p), bundle({600, 600}));
}

TEST(Tree, ReportThatCannotBeWrittenStopsTheRun)
{
    LINUX_ONLY("strace");
    // A header that the disk refuses: nothing is done.
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    const std::vector<std::string> paths = make_bundles(dir, 3, 2);
    const std::string report_path = dir.path + "/report.csv";
    run_result r = run_traced(tessrez_tree_binary(),
                              {"-f", "-P", report_path, "-e", "trace=write", "-e",
                               "inject=write:error=ENOSPC:when=1", "-o", "/dev/null"},
                              {"-j", "1", "--report", report_path, dir.path, "300"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failure_line("Cannot write the report", report_path, ENOSPC));
    for (const std::string &p : paths)
        EXPECT_EQ(read_file(p), bundle({600, 600}));

    // Refused at the second file's row: the third file is never opened. (Each row goes out as its
    // file ends without a sync; a synced run's rows wait for their group.)
    r = run_traced(tessrez_tree_binary(),
                   {"-f", "-P", report_path, "-e", "trace=write", "-e",
                    "inject=write:error=EIO:when=3", "-o", "/dev/null"},
                   {"-j", "1", "--no-sync", "--report", report_path, dir.path, "300"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out,
              change_lines(paths[0], {600, 600}, 300) + change_lines(paths[1], {600, 600}, 300));
    EXPECT_EQ(r.err, failure_line("Cannot write the report", report_path, EIO) +
                         "tessrez-tree: stopped with 1 of 3 files not taken\n" +
                         summary(2, 4, 0, 0));
    EXPECT_EQ(read_file(paths[1]), rewritten_bundle(2));
    EXPECT_EQ(read_file(paths[2]), bundle({600, 600}));
    EXPECT_EQ(read_file(report_path),
              std::string(csv_header) + csv_row(paths[0], "rewritten", 2, "", 0, "600 600"));
}

TEST(Tree, KillAtAnyMomentLeavesEveryFileOldOrNewAndOnlyRowsOfFilesDone)
{
    LINUX_ONLY("a kill of wine's processes is not a kill of a Windows program");
    const int files = 60, pages = 60;
    const std::string complete = rewritten_bundle(pages);
    const std::string before = bundle(std::vector<std::uint16_t>(pages, 600));
    // Each kill lands after a random number of change lines has been read from the run's output, a
    // pipe; the lines not yet read are more than the pipe holds, so the run is still going on.
    std::mt19937 random(20261222);
    for (int round = 0; round < 16; ++round) {
        const bool group = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (group ? ", the group" : ", the process"));
        scratch_dir dir;
        const std::vector<std::string> paths = make_bundles(dir, files, pages);
        const std::string report_path = dir.path + "/report.csv";
        const std::size_t line_size = change_lines(paths[0], {600}, 300).size();
        const std::size_t unread = 2 * 65536 / line_size + 1;
        const std::size_t lines_before_kill =
            1 + random() % (static_cast<std::size_t>(files * pages) - unread);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        run_options options;
        options.own_group = group;
        options.out_fd = fds[1];
        const started_command c =
            start_tessrez_tree({"-j", "4", "--report", report_path, dir.path, "300"}, options);
        close(fds[1]);
        std::size_t lines = 0;
        char buf[4096];
        for (ssize_t n; lines < lines_before_kill && (n = read(fds[0], buf, sizeof buf)) > 0;)
            lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
        kill(group ? -c.pid : c.pid, SIGKILL);
        while (read(fds[0], buf, sizeof buf) > 0) {
        }
        close(fds[0]);
        const run_result r = finish_tessrez(c);
        EXPECT_EQ(r.status, 128 + SIGKILL) << "the kill must land while the run goes on";
        std::size_t done = 0;
        for (const std::string &p : paths) {
            const std::string after = read_file(p);
            EXPECT_EQ(damage(before, complete, after), "") << p;
            done += after == complete;
        }
        // Each row is whole and names a file that is done. The system may cut a write that the
        // kill lands in at a page's end: only the last row can be cut so, as nothing is written
        // after the kill, and it is then the start of a true row, which a resume cuts off.
        std::string rows = read_file(report_path);
        if (rows.size() < csv_header.size())
            continue;
        ASSERT_EQ(rows.compare(0, csv_header.size(), csv_header), 0);
        rows.erase(0, csv_header.size());
        std::string old_values = "600";
        for (int p = 1; p < pages; ++p)
            old_values += " 600";
        std::size_t named = 0;
        bool cut = false;
        for (std::size_t at = 0; at < rows.size(); ++named) {
            const std::size_t end = rows.find("\r\n", at);
            if (end == std::string::npos) {
                const std::string rest = rows.substr(at);
                const std::string path = rest.substr(0, rest.find(','));
                const std::string row = csv_row(path, "rewritten", pages, "", 0, old_values);
                EXPECT_EQ(row.compare(0, rest.size(), rest), 0)
                    << "not a true row's start: " << rest;
                cut = true;
                break;
            }
            const std::string row = rows.substr(at, end - at);
            const std::string path = row.substr(0, row.find(','));
            EXPECT_EQ(row + "\r\n", csv_row(path, "rewritten", pages, "", 0, old_values));
            EXPECT_EQ(read_file(path), complete) << "a row for a file not done";
            at = end + 2;
        }
        EXPECT_LE(named, done);
        if (cut) {
            // the resume takes every file the whole rows leave, and the report reads whole again
            const run_result resumed =
                run_tessrez_tree({"-q", "--resume", report_path, dir.path, "300"});
            EXPECT_EQ(resumed.status, 0) << resumed.err;
            for (const std::string &p : paths)
                EXPECT_EQ(read_file(p), complete) << p;
        }
    }
}

TEST(Tree, WindowsProgramWithoutAStandardOutputHandleStopsAtTheFirstLine)
{
    WINDOWS_ONLY("on Linux a closed standard output is opened on /dev/null");
    scratch_dir dir;
    const std::vector<std::string> paths = make_bundles(dir, 3, 2);
    run_options options;
    options.closed = {1};
    const run_result r = run_tessrez_tree({"-j", "1", dir.path, "300"}, options);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, failure_line("Cannot write the change line", paths[0], EBADF) +
                         "tessrez-tree: stopped with 2 of 3 files not taken\n" +
                         summary(1, 0, 0, 1));
    for (const std::string &p : paths)
        EXPECT_EQ(read_file(p), bundle({600, 600}));
}

// A folder and a subfolder named in other scripts, holding files named in every script: the walk
// takes each in the byte order of the names' UTF-8 text, and prints them as the walk formed them.
TEST(Tree, NamesOfEveryScript)
{
    scratch_dir dir;
    const std::string top = dir.path + "/文書";
    const std::string sub = "книга";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/" + sub).c_str(), 0755), 0);
    std::vector<std::string> entries{sub};
    for (const char *name : names_of_every_script) {
        write_file(top + "/" + name, bundle({600}));
        write_file(top + "/" + sub + "/" + name, bundle({150}));
        entries.push_back(name);
    }
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> sub_names(entries.begin(), entries.end());
    sub_names.erase(std::find(sub_names.begin(), sub_names.end(), sub));
    std::string out;
    for (const std::string &e : entries) {
        if (e != sub) {
            out += change_lines(top + "/" + e, {600}, 300);
            continue;
        }
        for (const std::string &n : sub_names)
            out += change_lines(top + "/" + sub + "/" + n, {150}, 300);
    }
    const std::string missing = dir.path + "/нет 📘.djvu";
    const std::string report_path = dir.path + "/отчёт.csv";
    const tree_run_result r = run_tree({"-j", "1", "--report", report_path, top, missing, "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, failure_line("Cannot open djvu file.", missing, ENOENT) +
                         summary(11, 10, 0, 1) + failures_in(report_path));
    if (r.in_process) {
        EXPECT_EQ(r.summary.taken, 11u);
        EXPECT_EQ(r.summary.pages, 10);
        EXPECT_EQ(r.summary.failed, 1u);
        EXPECT_EQ(r.summary.report, report_path);
    }
    for (const char *name : names_of_every_script) {
        EXPECT_EQ(read_file(top + "/" + name), bundle({300}));
        EXPECT_EQ(read_file(top + "/" + sub + "/" + name), bundle({300}));
    }
    const std::string rows = read_file(report_path);
    EXPECT_NE(
        rows.find("\r\n" + csv_row(top + "/" + sub + "/café.djvu", "rewritten", 1, "", 0, "150")),
        std::string::npos)
        << rows;
    // read back: the folder's row, then each file's, in walk order, with the path as the walk
    // formed it
    const auto read = named_records(report_path);
    ASSERT_EQ(read.size(), 12u);
    EXPECT_EQ(read[0].at("result"), "folder");
    std::vector<std::pair<std::string, std::string>> paths; // each with its old value
    for (const std::string &e : entries) {
        if (e != sub) {
            paths.emplace_back(top + "/" + e, "600");
            continue;
        }
        for (const std::string &n : sub_names)
            paths.emplace_back(top + "/" + sub + "/" + n, "150");
    }
    paths.emplace_back(missing, "");
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i].first);
        const auto &row = read[i + 1];
        EXPECT_EQ(row.at("path"), paths[i].first);
        const bool failed = paths[i].first == missing;
        EXPECT_EQ(row.at("result"), failed ? "failed" : "rewritten");
        EXPECT_EQ(row.at("pages"), failed ? "0" : "1");
        EXPECT_EQ(row.at("old"), paths[i].second);
        EXPECT_EQ(row.at("new"), "300");
    }
}

// Starts tessrez-tree with standard error on a pseudo-terminal and returns what it showed there.
run_result run_on_terminal(const std::vector<std::string> &args)
{
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        signal(SIGPIPE, SIG_DFL);
        std::vector<char *> argv;
        const std::string binary = tessrez_tree_binary();
        argv.push_back(const_cast<char *>(binary.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    run_result r;
    char buf[4096];
    for (ssize_t n; (n = read(terminal, buf, sizeof buf)) > 0;)
        r.err.append(buf, static_cast<std::size_t>(n));
    close(terminal);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return r;
}

TEST(Tree, ProgressOnlyOnATerminalClearedBeforeEachReportAndAtTheEnd)
{
    NATIVE_ONLY("the pseudo-terminal starts the program itself");
    scratch_dir dir;
    const std::string a = dir.file("a.djvu", single_page(600));
    const std::string missing = dir.path + "/b.djvu";
    const std::string c = dir.file("c.djvu", single_page(600));
    run_result r = run_on_terminal({"-j", "1", a, missing, c, "300"});
    EXPECT_EQ(r.status, 1);
    // The terminal turns each line end into CR LF. The walk may not have found every operand by
    // the time a line is drawn.
    // While the walk goes on the files are those found so far; once it is over, the time left
    // is shown.
    const std::string counts = "( found so far)?, ";
    const std::string rate = " files/s(, about [0-9]+ s left)?";
    const std::regex shown(
        "\r1 of [1-3] files" + counts + "1 pages, 0 failed, [0-9]+" + rate +
        "\r *\r"
        "tessrez-tree: .*/b\\.djvu: Cannot open djvu file: No such file or directory\r\n"
        "(\r[0-9] of [2-3] files" +
        counts + "[0-9] pages, 1 failed, [0-9]+" + rate +
        "\r *\r)?"
        "tessrez-tree: 3 files taken, 2 pages rewritten, 0 kept, 0 without pages, 1 failed\r\n");
    EXPECT_TRUE(std::regex_match(r.err, shown)) << r.err;
    EXPECT_EQ(read_file(c), single_page(300));

    // A first file that fails is done as much as one that does not.
    r = run_on_terminal({"-j", "1", missing, c, "150"});
    EXPECT_EQ(r.status, 1);
    const std::regex failed_first(
        "tessrez-tree: .*/b\\.djvu: Cannot open djvu file: No such file or directory\r\n"
        "\r1 of [1-2] files" +
        counts + "0 pages, 1 failed, [0-9]+" + rate +
        "\r *\r"
        "tessrez-tree: 2 files taken, 1 pages rewritten, 0 kept, 0 without pages, 1 failed\r\n");
    EXPECT_TRUE(std::regex_match(r.err, failed_first)) << r.err;
}

// Both programs read only headers: at most the 64-byte stream buffer for each chunk of a book
// whose image chunks are large, and for tessrez-tree's check of each field before its write.
TEST(Tree, BothProgramsReadOnlyTheChunkHeaders)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    std::string pages;
    const int page_count = 50;
    for (int i = 0; i < page_count; ++i)
        pages += form("DJVU", info(600) + chunk("Sjbz", std::string(100000, 'x')));
    const std::string book = djvu_file(form("DJVM", chunk("DIRM", "directory") + pages));
    const std::size_t chunks = 2 + 3 * page_count; // DJVM, DIRM, and each page's three
    for (const bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "tessrez-tree" : "tessrez");
        scratch_dir dir;
        const std::string path = dir.file("book.djvu", book);
        const std::string trace = dir.path + "/trace";
        const run_result r = run_traced(tree ? tessrez_tree_binary() : tessrez_binary(),
                                        {"-f", "-y", "-e", "trace=read,pread64", "-o", trace},
                                        tree ? std::vector<std::string>{"-j", "1", path, "300"}
                                             : std::vector<std::string>{path, "300"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::size_t read_bytes = 0;
        const std::regex from_book("read[0-9]*\\([0-9]+<" + path + ">.* = ([0-9]+)");
        std::smatch m;
        std::string text = read_file(trace);
        for (std::sregex_iterator it(text.begin(), text.end(), from_book), end; it != end; ++it)
            read_bytes += std::stoul((*it)[1]);
        EXPECT_GT(read_bytes, 0u);
        // tessrez-tree reads each page's INFO once more before its field is written
        EXPECT_LE(read_bytes, 64 * (chunks + (tree ? page_count : 0)));
    }
}

} // namespace

namespace
{

// The manual page says what the program does: every long option of --help is in it, its report
// headers are the ones a run writes, and its exit statuses are the ones --help names.
TEST(Tree, TheManualAgreesWithTheProgram)
{
    const std::string manual = read_file(std::string(TESSREZ_SOURCE_DIR) + "/docs/tessrez-tree.1");
    // the page's text with its escaped hyphens as typed
    std::string text = manual;
    for (std::size_t at; (at = text.find("\\-")) != std::string::npos;)
        text.replace(at, 2, "-");
    std::string help = run_tessrez_tree({"--help"}).out;
    help.erase(std::remove(help.begin(), help.end(), '\r'), help.end());
    ASSERT_FALSE(help.empty());
    const std::regex long_option("--[a-z][a-z-]*");
    std::set<std::string> options;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), long_option);
         it != std::sregex_iterator(); ++it)
        options.insert(it->str());
    EXPECT_GT(options.size(), 15u);
    // an option as a whole word: --ext is not found in --exts
    const auto has_option = [&text](const std::string &option) {
        for (std::size_t at = text.find(option); at != std::string::npos;
             at = text.find(option, at + 1)) {
            const std::size_t end = at + option.size();
            if (end == text.size() ||
                !(std::islower(static_cast<unsigned char>(text[end])) || text[end] == '-'))
                return true;
        }
        return false;
    };
    for (const std::string &option : options)
        EXPECT_TRUE(has_option(option)) << option << " is not in the manual";

    // the report headers, as a run and a list write them
    scratch_dir dir;
    const std::string page = dir.file("page.djvu", single_page(600));
    ASSERT_EQ(run_tessrez_tree({"-q", "--report", dir.path + "/r.csv", page, "300"}).status, 0);
    ASSERT_EQ(run_tessrez_tree({"-q", "--list", "--report", dir.path + "/l.csv", page}).status, 0);
    for (const char *name : {"/r.csv", "/l.csv"}) {
        const std::string report = read_file(dir.path + name);
        const std::string header = report.substr(0, report.find("\r\n"));
        EXPECT_NE(text.find("\n.B " + header + "\n"), std::string::npos)
            << header << " is not in the manual";
    }

    // the statuses --help names, each an entry of the manual's EXIT STATUS
    const std::size_t from = text.find(".SH EXIT STATUS");
    ASSERT_NE(from, std::string::npos);
    const std::string statuses = text.substr(from, text.find(".SH", from + 1) - from);
    const std::size_t said = help.find("Exit status:");
    ASSERT_NE(said, std::string::npos);
    const std::string named = help.substr(said);
    for (const char *status : {"0", "1", "2", "3", "255"}) {
        EXPECT_NE(named.find(std::string(" ") + status + " "), std::string::npos) << status;
        EXPECT_NE(statuses.find(std::string(".TP\n.B ") + status + "\n"), std::string::npos)
            << status << " is not in the manual's statuses";
    }
    EXPECT_NE(named.find("128+n"), std::string::npos);
    EXPECT_NE(statuses.find("128 + n"), std::string::npos);
}

} // namespace

// tessrez-tree --status inside the test process: the tally of reports, read in order, each file
// counted by its last row; a rehearsal's rows, a row cut short by a kill, the report of an earlier
// version, and files that are not reports.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"
#include "tree/records/report.h"
#include "tree/records/tally.h"

namespace
{

// The start of a report: its header, and the row of the folder its run was started in, which
// names no file.
const std::string header = "path,result,pages,report,kept,old,new,reason,from\r\n"
                           "/home/scans,folder,,,,,,,\r\n";

// A file's row as a run at 300 dpi writes it for a one-page file that held 600, or 300 where it
// is unchanged; a failure's text and reason as tessrez gives them.
std::string row(const std::string &path, const char *result, const std::string &reason = "")
{
    const std::string r = result;
    file_row f{path, result, 0, 0, "", "300", reason, ""};
    if (!reason.empty()) {
        f.failure = "tessrez: " + reason + ": " + path;
    } else if (r == "repeat") {
        f.new_values.clear();
    } else if (r == "unchanged") {
        f.kept = 1;
        f.old_values = "300";
    } else if (r != "no-pages") {
        f.pages = 1;
        f.old_values = "600";
    }
    return report_row(f, "");
}

// The tally of reports written in dir, and that it writes nothing itself.
tally_answer tally(const scratch_dir &dir, const std::vector<std::string> &texts)
{
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < texts.size(); ++i)
        paths.push_back(dir.file("report-" + std::to_string(i) + ".csv", texts[i]));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tally_answer answer = tally_of_reports(paths);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    return answer;
}

// Reports in order, each file's last row counting: a file failed in a run and done in its resume
// is done; the failed are grouped by reason with their paths in the order the reports first name
// them; each count is a line that begins with its word. 1 when a file's last row is failed, 0
// when none is.
TEST(Tally, TheLastRowOfEachFileCounts)
{
    scratch_dir dir;
    const std::string first =
        header + row("a.djvu", "rewritten") + row("b.djvu", "failed", "Premature end of file") +
        row("c.djvu", "failed", "Cannot open djvu file.") + row("d.djvu", "repeat");
    const std::string resumed =
        header + row("b.djvu", "rewritten") + row("e.djvu", "failed", "Premature end of file");
    tally_answer t = tally(dir, {first, resumed});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "done 2\n"
                     "failed 2\n"
                     "  1 Cannot open djvu file.\n"
                     "    c.djvu\n"
                     "  1 Premature end of file\n"
                     "    e.djvu\n"
                     "repeat 1\n");
    EXPECT_EQ(t.err, "");
    // the resume alone: nothing failed at its end
    t = tally(dir, {header + row("b.djvu", "rewritten")});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, "done 1\nfailed 0\nrepeat 0\n");
    EXPECT_EQ(t.err, "");
    // the failed of one reason in the order the reports first name them, whatever their names
    // and wherever their last rows
    t = tally(dir,
              {header + row("y.djvu", "failed", "Premature end of file") +
                   row("z.djvu", "failed", "Premature end of file"),
               header + row("x.djvu", "failed", "Premature end of file") +
                   row("w.djvu", "no-pages") + row("y.djvu", "failed", "Premature end of file")});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "done 1\n"
                     "failed 3\n"
                     "  3 Premature end of file\n"
                     "    y.djvu\n"
                     "    z.djvu\n"
                     "    x.djvu\n"
                     "repeat 0\n");
}

// A rehearsal's rows would rewrite their files, and did not: they are counted apart, not done,
// until a later row of the same file says what a run did.
TEST(Tally, ARehearsalsRowsAreNotDone)
{
    scratch_dir dir;
    const std::string rehearsal = header + row("a.djvu", "would-rewrite") +
                                  row("b.djvu", "would-rewrite") + row("c.djvu", "unchanged") +
                                  row("d.djvu", "failed", "Premature end of file");
    tally_answer t = tally(dir, {rehearsal});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "done 1\n"
                     "failed 1\n"
                     "  1 Premature end of file\n"
                     "    d.djvu\n"
                     "repeat 0\n"
                     "rehearsed 2\n");
    // the run after it rewrote one of them
    t = tally(dir, {rehearsal, header + row("a.djvu", "rewritten")});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "done 2\n"
                     "failed 1\n"
                     "  1 Premature end of file\n"
                     "    d.djvu\n"
                     "repeat 0\n"
                     "rehearsed 1\n");
}

// A run killed in the middle of a row's write leaves the row cut short at the end of its report:
// the row is left out, as a resume leaves it out, wherever the cut fell, and the report's resume
// counts the file. A row malformed before the end is no report's.
TEST(Tally, ARowCutShortAtTheEndIsLeftOut)
{
    const std::string whole = header + row("a.djvu", "rewritten");
    const std::string last = row("b,c.djvu", "failed", "Premature end of file");
    for (const std::size_t cut : {std::size_t{1}, std::size_t{4}, last.find("tessrez"),
                                  last.find("Premature end of file,"), last.size() - 1}) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes of " + last);
        scratch_dir dir;
        tally_answer t = tally(dir, {whole + last.substr(0, cut)});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, "done 1\nfailed 0\nrepeat 0\n");
        t = tally(dir, {whole + last.substr(0, cut), header + row("b,c.djvu", "rewritten")});
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.out, "done 2\nfailed 0\nrepeat 0\n");
    }
    scratch_dir dir;
    std::string lf_alone = row("b.djvu", "rewritten");
    lf_alone.erase(lf_alone.size() - 2, 1);
    const std::string malformed = whole + lf_alone + row("c.djvu", "rewritten");
    const tally_answer t = tally(dir, {malformed});
    EXPECT_EQ(t.status, 2);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "tessrez-tree: " + dir.path + "/report-0.csv: Not a report\n");
}

// A failure's system error, which the report column holds after tessrez's doubled separator, is
// told with its reason as the run's line told it, and files of one reason with different errors
// are counted apart; a reason without one is told as it stands. A name with a line end is named on
// one line.
TEST(Tally, TheSystemsErrorIsToldWithItsReason)
{
    scratch_dir dir;
    const auto failed = [](const std::string &path, const std::string &reason, int error) {
        file_row f{path, "failed", 0, 0, "", "300", reason, ""};
        f.failure = "tessrez: " + reason + ": " + path +
                    (error != 0 ? ": : " + std::string(std::strerror(error)) + "\n\n" : "");
        return report_row(f, "");
    };
    const tally_answer t = tally(dir, {header + failed("a.djvu", "Cannot open djvu file.", EACCES) +
                                       failed("b.djvu", "Cannot open djvu file.", EROFS) +
                                       failed("c.djvu", "Cannot open djvu file.", EACCES) +
                                       failed("d: e.djvu", "Premature end of file", 0) +
                                       failed("new\nline.djvu", "Cannot read", EIO)});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "done 0\n"
                     "failed 5\n"
                     "  2 Cannot open djvu file: " +
                         std::string(std::strerror(EACCES)) +
                         "\n"
                         "    a.djvu\n"
                         "    c.djvu\n"
                         "  1 Cannot open djvu file: " +
                         std::strerror(EROFS) +
                         "\n"
                         "    b.djvu\n"
                         "  1 Cannot read: " +
                         std::strerror(EIO) +
                         "\n"
                         "    $'new\\nline.djvu'\n"
                         "  1 Premature end of file\n"
                         "    d: e.djvu\n"
                         "repeat 0\n");
}

// A report of the four columns that earlier versions wrote: each failure's reason is its report
// text, the only one such a report holds; it is read beside reports of today's columns, in order.
TEST(Tally, AReportOfEarlierColumnsIsRead)
{
    scratch_dir dir;
    const std::string earlier =
        "path,result,pages,report\r\n"
        "a.djvu,rewritten,1,\r\n"
        "b.djvu,failed,0,tessrez: Premature end of file: b.djvu\r\n"
        "\"c,d.djvu\",failed,0,\"tessrez: Premature end of file: c,d.djvu\"\r\n"
        "e.djvu,unchanged,0,\r\n";
    tally_answer t = tally(dir, {earlier});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "done 2\n"
                     "failed 2\n"
                     "  1 tessrez: Premature end of file: b.djvu\n"
                     "    b.djvu\n"
                     "  1 tessrez: Premature end of file: c,d.djvu\n"
                     "    c,d.djvu\n"
                     "repeat 0\n");
    // resumed by a run of today
    t = tally(dir, {earlier, header + row("b.djvu", "rewritten") + row("c,d.djvu", "rewritten")});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, "done 4\nfailed 0\nrepeat 0\n");
    // a row of other columns than its header's is no report's
    t = tally(dir, {"path,result,pages,report\r\n" + row("a.djvu", "rewritten")});
    EXPECT_EQ(t.status, 2);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "tessrez-tree: " + dir.path + "/report-0.csv: Not a report\n");
}

// A file that is not a report refuses the whole tally, status 2, with why on standard error and
// nothing for standard output; the reports after it are not read.
TEST(Tally, WhatIsNotAReportRefusesTheTally)
{
    scratch_dir dir;
    const std::string report = dir.file("r.csv", header + row("a.djvu", "rewritten"));
    const std::string notes = dir.file("notes.txt", "notes\n");
    const std::string empty = dir.file("empty.csv", "");
    const std::string folder = dir.path + "/folder";
    dir.file("folder/a.djvu", "");
    const std::string missing = dir.path + "/missing.csv";
    const struct {
        std::vector<std::string> reports;
        std::string err;
    } cases[] = {
        {{report, notes}, "tessrez-tree: " + notes + ": Not a report\n"},
        {{empty, report}, "tessrez-tree: " + empty + ": Not a report\n"},
        {{folder}, "tessrez-tree: " + folder + ": Not a report\n"},
        {{missing, notes},
         "tessrez-tree: " + missing + ": Cannot open the report: " + std::strerror(ENOENT) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reports[0]);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const tally_answer t = tally_of_reports(c.reports);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(t.status, 2);
        EXPECT_EQ(t.out, "");
        EXPECT_EQ(t.err, c.err);
    }
}

} // namespace

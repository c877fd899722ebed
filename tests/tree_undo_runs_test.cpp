// tessrez-tree --undo over the journals of whole runs: every file gets its bytes and times back, a
// field changed since is left as it is, each field is written only once the journal holds its
// record, and a journal cut short costs only its cut record. The journal's reader and writer on
// journals made in the test are in undo_test.cpp.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "tree/records/csv.h"
#include "tree/records/journal.h"
#include "tree/records/record_check.h"
#include "tree_in_process.h"
#include "tree_piped.h"
#include "tree_read_back.h"
#include "tree_support.h"

namespace
{

// A journalled run is undone byte for byte, after a whole run and after a kill at any moment.
TEST(TreeUndo, EveryFileGetsItsBytesBack)
{
    LINUX_ONLY("a kill of wine's processes is not a kill of a Windows program");
    std::mt19937 random(7);
    for (int round = 0; round < 6; ++round) {
        const bool whole = round == 0;
        SCOPED_TRACE(whole ? "a whole run" : "killed, round " + std::to_string(round));
        scratch_dir dir;
        for (int i = 0; i < 60; ++i)
            dir.file("t/" + std::to_string(100 + i) + ".djvu",
                     i % 3 == 0 ? single_page(72) : bundle({600, 300, 150, 600, 1200}));
        dir.file("t/cut.djvu", bundle({600, 600}).substr(0, 90));
        const auto before = snapshot(dir.path + "/t");
        const std::string journal = dir.path + "/j.csv";
        piped_run run = start_piped({"-j", "8", "--journal", journal, dir.path + "/t", "300"});
        if (!whole) {
            // 180 lines in all; a pipe of one page lets the run be some 60 ahead
            ASSERT_TRUE(read_lines(run, std::uniform_int_distribution<std::size_t>(1, 60)(random)));
            kill(run.command.pid, SIGKILL);
        }
        const run_result r = finish_piped(run);
        EXPECT_EQ(r.status, whole ? 1 : 128 + SIGKILL); // the cut file fails
        // a kill may come after the first line and before its field
        if (whole) {
            EXPECT_NE(snapshot(dir.path + "/t"), before);
        }

        const run_result undo = run_tessrez_tree({"--undo", journal});
        EXPECT_EQ(undo.status, 0) << undo.err;
        EXPECT_EQ(snapshot(dir.path + "/t"), before);
        // each line of the undo gives one field back
        const std::string tail = " already old, 0 changed since, 0 failed";
        EXPECT_NE(undo.err.find(std::to_string(std::count(undo.out.begin(), undo.out.end(), '\n')) +
                                " fields given back, "),
                  std::string::npos)
            << undo.err;
        EXPECT_NE(undo.err.find(tail), std::string::npos) << undo.err;
        // a second undo finds every field old already
        const run_result again = run_tessrez_tree({"--undo", journal});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.out, "");
        EXPECT_EQ(snapshot(dir.path + "/t"), before);
    }
}

// A field that someone changed since the run is left as it is, and said; a journal whose records
// are not the run's own is refused before any field is touched, and a file that is not a journal
// is never made one.
TEST(TreeUndo, AFieldChangedSinceIsLeftAsItIs)
{
    scratch_dir dir;
    const std::string a = dir.file("a.djvu", bundle({600, 600}));
    const std::string journal = dir.path + "/j.csv";
    const tree_run_result run = run_tree({"--journal", journal, a, "300"});
    ASSERT_EQ(run.status, 0);
    // the journal holds the second page's field with its value before and after
    const std::vector<std::size_t> fields = info_field_offsets(bundle({600, 600}));
    const std::vector<std::vector<std::string>> records = csv_records(journal);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0], journal_columns());
    bool recorded = false;
    for (const std::vector<std::string> &record : records)
        if (record.size() > 3 && record[0] == a && record[1] == std::to_string(fields[2]))
            recorded = record[2] == "600" && record[3] == "300";
    EXPECT_TRUE(recorded);
    // someone sets the second page to 72 since
    std::string changed = read_file(a);
    changed.replace(fields[2], 2, std::string("\x48\x00", 2));
    write_file(a, changed);
    const tree_run_result undo = run_tree({"--undo", journal});
    EXPECT_EQ(undo.status, 1);
    EXPECT_EQ(undo.out, change_lines(a, {300}, 600));
    EXPECT_EQ(undo.err,
              "tessrez-tree: " + a + ": Changed since the run, left as it is (the field at " +
                  std::to_string(fields[2]) +
                  ")\ntessrez-tree: 1 fields given back, 0 already old, 1 changed since, 0 "
                  "failed\n");
    std::string expected = bundle({600, 600});
    expected.replace(fields[2], 2, std::string("\x48\x00", 2));
    EXPECT_EQ(read_file(a), expected);
    // a record that is not the run's own is refused before any field is touched
    const std::string damaged = dir.file("damaged.csv", "path,offset,old,new\r\n" + a +
                                                            ",214,600,300\r\n" + a + ",-2,1,2\r\n");
    const tree_run_result refused_undo = run_tree({"--undo", damaged});
    EXPECT_EQ(refused_undo.status, 2);
    EXPECT_EQ(refused_undo.out, "");
    EXPECT_EQ(refused_undo.err, failure_line("Not a journal", damaged));
    EXPECT_EQ(read_file(a), expected);
    // a journal is never anything else
    const std::string notes = dir.file("notes.txt", "notes\n");
    const tree_run_result refused = run_tree({"--journal", notes, a, "150"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, failure_line("Not a journal, left as it is", notes));
    EXPECT_EQ(read_file(notes), "notes\n");
    EXPECT_EQ(read_file(a), expected);
}

// --undo checks every record before it writes any field, and each field right before its write:
// a record that is not the journal's refuses the whole journal; two records of one field go back
// last first; -q writes no line.
TEST(TreeUndo, ItsChecksBeforeEachWrite)
{
    const std::string header = "path,offset,old,new,device,inode";
    const struct {
        const char *name;
        std::string from, to;
    } damaged[] = {
        {"text after the offset's digits", ",30,600,", ",30x,600,"},
        {"a minus sign", ",30,600,", ",30,-600,"},
        {"an offset below 14", ",30,600,", ",13,600,"},
        {"a header that is not the journal's", header, header + "s"},
    };
    for (const auto &c : damaged) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string a = dir.file("a.djvu", single_page(600));
        const std::string journal = dir.path + "/j.csv";
        ASSERT_EQ(run_tree({"-q", "--journal", journal, a, "300"}).status, 0);
        std::string text = read_file(journal);
        const std::size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, c.from.size(), c.to);
        // a damaged record with its check made anew: one whole, that the run never wrote (a check
        // that fails is a crash's tear, read past)
        if (c.from != header) {
            const std::size_t start = text.rfind("\r\n", at) + 2, end = text.find("\r\n", at);
            const std::string body = text.substr(start, text.rfind(',', end) - start);
            text.replace(start, end + 2 - start, checked_record(body));
        }
        write_file(journal, text);
        const tree_run_result r = run_tree({"--undo", journal});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, failure_line("Not a journal", journal));
        EXPECT_EQ(read_file(a), single_page(300));
    }

    scratch_dir dir;
    const std::string a = dir.file("a.djvu", single_page(600));
    const std::string journal = dir.path + "/j.csv";
    ASSERT_EQ(run_tree({"-q", "--journal", journal, a, "300"}).status, 0);
    ASSERT_EQ(run_tree({"-q", "--journal", journal, a, "150"}).status, 0);
    // the field's two records, one a run
    std::vector<std::string> values;
    for (const std::map<std::string, std::string> &record : named_records(journal))
        if (record.at("path") == a && record.at("offset") == "30")
            values.push_back(record.at("old") + " " + record.at("new"));
    EXPECT_EQ(values, (std::vector<std::string>{"600 300", "300 150"}));
    // rehearsed: exactly the undo's lines, the field's two records one after the other, and
    // nothing written
    tree_run_result r = run_tree({"--undo", journal, "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(a, {150}, 300) + change_lines(a, {300}, 600));
    EXPECT_EQ(r.err, "tessrez-tree: 2 fields given back, 0 already old, 0 changed since, 0 failed, "
                     "2 times given back (dry run: nothing written)\n");
    EXPECT_EQ(read_file(a), single_page(150));
    r = run_tree({"--undo", journal});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(a, {150}, 300) + change_lines(a, {300}, 600));
    EXPECT_EQ(r.err, "tessrez-tree: 2 fields given back, 0 already old, 0 changed since, 0 failed, "
                     "2 times given back\n");
    EXPECT_EQ(read_file(a), single_page(600));
    // -q: the same without its lines
    ASSERT_EQ(run_tree({"-q", "--journal", dir.path + "/q.csv", a, "300"}).status, 0);
    r = run_tree({"-q", "--undo", dir.path + "/q.csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(a), single_page(600));
    // a field that is no longer inside an INFO (the file written over since) is left as it is
    ASSERT_EQ(run_tree({"-q", "--journal", dir.path + "/i.csv", a, "300"}).status, 0);
    std::string other = single_page(300);
    other.replace(other.find("INFO"), 4, "INFX");
    write_file(a, other);
    r = run_tree({"--undo", dir.path + "/i.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(
        r.err.find("tessrez-tree: " + a + ": Changed since the run, left as it is (the field at "),
        std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(a), other);
}

// An undo whose change line standard output refuses leaves that line's field as it is, and stops
// there.
TEST(TreeUndo, AChangeLineRefusedLeavesItsFieldAsItIs)
{
    LINUX_ONLY("/dev/full");
    scratch_dir dir;
    const std::string a = dir.file("a.djvu", single_page(600));
    const std::string journal = dir.path + "/j.csv";
    ASSERT_EQ(run_tree({"-q", "--journal", journal, a, "300"}).status, 0);
    ASSERT_EQ(run_tree({"-q", "--journal", journal, a, "150"}).status, 0);
    // standard output refuses the first line: its field stays, and the undo stops there
    const tree_run_result r = run_tree({"--undo", journal}, "", "/dev/full");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind(failure_line("Cannot write the change line", a, ENOSPC), 0), 0u) << r.err;
    EXPECT_EQ(read_file(a), single_page(150));
}

// --undo gives back the times a file had before the run, where the file still has the times the
// run left it with: not to a file touched since. Rehearsed, it says so and gives nothing back.
TEST(TreeUndo, GivesTheTimesBackToFilesAsTheRunLeftThem)
{
    LINUX_ONLY("file times set to the nanosecond");
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", single_page(600));
    const struct timespec before[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
    for (const std::string &p : {a, b})
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), before, 0), 0);
    const std::string journal = dir.path + "/j.csv";
    ASSERT_EQ(run_tree({"-q", "-j", "1", "--journal", journal, dir.path + "/t", "300"}).status, 0);
    // the journal holds each file's times before the run: a's as they were set
    std::string a_before;
    for (const std::map<std::string, std::string> &record : named_records(journal))
        if (record.at("path") == a && record.at("offset") == times_before_text)
            a_before = record.at("old") + " " + record.at("new");
    EXPECT_EQ(a_before, "1000000000.123456789 1100000000.987654321");
    // b is touched after the run
    const struct timespec touched[2] = {{1200000000, 0}, {1200000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, b.c_str(), touched, 0), 0);
    const auto times_of = [](const std::string &p) {
        struct stat st {
        };
        EXPECT_EQ(stat(p.c_str(), &st), 0);
        return std::make_pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    };
    const auto a_after_run = times_of(a);

    tree_run_result r = run_tree({"--undo", journal, "-n", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tessrez-tree: 2 fields given back, 0 already old, 0 changed since, 0 failed, "
                     "1 times given back (dry run: nothing written)\n");
    EXPECT_EQ(times_of(a), a_after_run);

    r = run_tree({"--undo", journal, "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tessrez-tree: 2 fields given back, 0 already old, 0 changed since, 0 failed, "
                     "1 times given back\n");
    // the times before a read of the test's own changes the access time
    struct stat st {
    };
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, before[0].tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, before[0].tv_nsec);
    EXPECT_EQ(times_of(a), std::make_pair(before[1].tv_sec, before[1].tv_nsec));
    EXPECT_EQ(read_file(a), single_page(600));
    EXPECT_EQ(read_file(b), single_page(600));
    // b's times are the undo's own, neither the run's nor the ones it had before
    EXPECT_NE(times_of(b), std::make_pair(before[1].tv_sec, before[1].tv_nsec));
}

// Jobs side by side, each holding several files at once, their records going to the journal
// together: each field is written only once the journal write that holds its record is done, as
// the system saw the calls, one after another.
TEST(TreeUndo, EachFieldIsWrittenOnlyOnceTheJournalHoldsItsRecord)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    scratch_dir dir;
    for (int i = 0; i < 48; ++i)
        dir.file("t/" + std::to_string(i) + ".djvu",
                 i % 4 == 0 ? bundle({600, 600}) : single_page(600));
    const std::string journal = dir.path + "/j.csv", trace = dir.path + "/trace";
    const run_result r = run_traced(
        tessrez_tree_binary(), {"-f", "-y", "-s", "65536", "-e", "trace=pwrite64", "-o", trace},
        {"-q", "-j", "8", "--journal", journal, dir.path + "/t", "300"});
    ASSERT_EQ(r.status, 0) << r.err;
    // pid, then the call or its end: pwrite64(fd</path>, "data", size, offset ... or <... pwrite64
    // resumed>
    const std::regex call(R"re(^(\d+) +pwrite64\(\d+<([^>]*)>, "(.*)", \d+, (\d+))re");
    const std::regex resumed(R"re(^(\d+) +<\.\.\. pwrite64 resumed>)re");
    std::map<std::string, std::string> journal_writes_begun; // by pid
    std::string journal_written;
    std::istringstream lines(read_file(trace));
    int fields = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, resumed)) {
            const auto begun = journal_writes_begun.find(m[1]);
            if (begun != journal_writes_begun.end()) {
                journal_written += begun->second;
                journal_writes_begun.erase(begun);
            }
            continue;
        }
        if (!std::regex_search(line, m, call))
            continue;
        if (m[2] == journal) {
            if (line.find("<unfinished ...>") != std::string::npos)
                journal_writes_begun[m[1]] = m[3];
            else
                journal_written += m[3];
            continue;
        }
        ++fields;
        EXPECT_NE(journal_written.find(std::string(m[2]) + "," + std::string(m[4]) + ",600,300,"),
                  std::string::npos)
            << "written before its record: " << line;
    }
    EXPECT_EQ(fields, 60);
}

// Faults in the journal's writes, at each of them, once and from then on: a record that is refused
// stops the run before its field is written, so that the journal still holds every write made, and
// the undo gives every byte back. Faults in reading the report to resume: the run ends before any
// document is opened, and says so.
TEST(TreeUndo, JournalOrReportThatFailsLosesNothing)
{
    NATIVE_ONLY("strace would trace the emulator, not the program");
    NEED_PROGRAM("strace", "strace");
    // the header, then one record for each of the 6 fields that change
    for (int occurrence = 1; occurrence <= 7; ++occurrence) {
        for (const char *how : {"", "+"}) {
            // the header is the journal's first write; each record is written at its offset
            const std::string injection =
                occurrence == 1 ? std::string("write:error=EIO:when=1") + how
                                : "pwrite64:error=EIO:when=" + std::to_string(occurrence - 1) + how;
            SCOPED_TRACE(injection);
            scratch_dir dir;
            dir.file("t/a.djvu", bundle({600, 150, 1200, 72}));
            dir.file("t/b.djvu", bundle({600, 600}));
            const auto before = snapshot(dir.path + "/t");
            const std::string journal = dir.path + "/j.csv";
            // a record a write, as a run writes them without a sync
            const run_result r =
                run_traced(tessrez_tree_binary(),
                           {"-f", "-o", "/dev/null", "-P", journal, "-e", "inject=" + injection},
                           {"-j", "1", "--no-sync", "--journal", journal, dir.path + "/t", "300"});
            EXPECT_EQ(r.status,
                      occurrence == 1 ? 2 : 3); // refused before any document, or ended early
            // refused at its header, the journal fails alone; later, with the file it was for
            EXPECT_NE(r.err.find(occurrence == 1
                                     ? failure_line("Cannot write the journal", journal, EIO)
                                     : ": Cannot write the journal: "),
                      std::string::npos)
                << r.err;
            if (occurrence == 1)
                continue; // refused before any document is opened
            const run_result undo = run_tessrez_tree({"--undo", journal});
            EXPECT_EQ(undo.status, 0) << undo.err;
            EXPECT_EQ(snapshot(dir.path + "/t"), before);
        }
    }
    for (const char *from : {"1+", "2+"}) {
        // jobs side by side, whose records share the journal's writes: a refused write fails
        // every file whose record it held, and none of their fields is written (how many writes the
        // records take depends on the jobs: the first, or every one after it, is refused)
        SCOPED_TRACE(std::string("8 jobs, records refused from write ") + from);
        scratch_dir dir;
        for (int i = 0; i < 48; ++i)
            dir.file("t/" + std::to_string(i) + ".djvu",
                     i % 4 == 0 ? bundle({600, 600}) : single_page(600));
        const auto before = snapshot(dir.path + "/t");
        const std::string journal = dir.path + "/j.csv";
        const run_result r = run_traced(
            tessrez_tree_binary(),
            {"-f", "-o", "/dev/null", "-P", journal, "-e",
             std::string("inject=pwrite64:error=EIO:when=") + from},
            {"-q", "-j", "8", "--no-sync", "--journal", journal, dir.path + "/t", "300"});
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find(": Cannot write the journal: "), std::string::npos) << r.err;
        const run_result undo = run_tessrez_tree({"--undo", journal});
        EXPECT_EQ(undo.status, 0) << undo.err;
        EXPECT_EQ(snapshot(dir.path + "/t"), before);
    }
    {
        // a journal whose close fails: its records may not all have reached it, and the run
        // says so, though every record was taken
        scratch_dir dir;
        dir.file("t/a.djvu", bundle({600, 150}));
        const auto before = snapshot(dir.path + "/t");
        const std::string journal = dir.path + "/j.csv";
        const run_result r =
            run_traced(tessrez_tree_binary(),
                       {"-f", "-o", "/dev/null", "-P", journal, "-e", "trace=close", "-e",
                        "inject=close:error=EIO"},
                       {"-q", "-j", "1", "--journal", journal, dir.path + "/t", "300"});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err,
                  failure_line("Cannot write the journal", journal, EIO) + summary(1, 2, 0, 0))
            << r.err;
        const run_result undo = run_tessrez_tree({"--undo", journal});
        EXPECT_EQ(undo.status, 0) << undo.err;
        EXPECT_EQ(snapshot(dir.path + "/t"), before);
    }
    for (int occurrence = 1; occurrence <= 3; ++occurrence) {
        const std::string injection = "read:error=EIO:when=" + std::to_string(occurrence);
        SCOPED_TRACE(injection);
        scratch_dir dir;
        const std::string a = dir.file("t/a.djvu", single_page(600));
        const std::string report_path = dir.path + "/r.csv";
        // a report as long as a few reads of the C library's buffer
        std::string rows = csv_header;
        for (int i = 0; i < 400; ++i)
            rows += csv_row(dir.path + "/t/other" + std::to_string(i) + ".djvu", "rewritten", 1, "",
                            0, "600");
        write_file(report_path, rows);
        const run_result r =
            run_traced(tessrez_tree_binary(),
                       {"-f", "-o", "/dev/null", "-P", report_path, "-e", "inject=" + injection},
                       {"-j", "1", "--resume", report_path, dir.path + "/t", "300"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, failure_line("Not a report to resume", report_path, EIO));
        EXPECT_EQ(read_file(a), single_page(600));
        EXPECT_EQ(read_file(report_path), rows);
    }
}

// A journal whose last record the end of the file cuts short, at every offset of that record, as
// a full disk or a kill in the middle of its write leaves it: the undo gives back every whole
// record and names the cut one, and a run that adds to the journal cuts it off first, so that no
// record is glued onto it.
TEST(TreeUndo, AJournalsCutLastRecordCostsOnlyItself)
{
    NATIVE_ONLY("the journal names each file by the identity the program's own system gives it");
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", single_page(600));
    const std::string c = dir.file("t/c.djvu", single_page(600));
    const std::string journal = dir.path + "/j.csv";
    ASSERT_EQ(run_tree({"-q", "-j", "1", "--journal", journal, dir.path + "/t", "300"}).status, 0);
    const std::string whole = read_file(journal);
    // c's field record, the last before the record of the times the run left c with
    const std::size_t last = whole.rfind(csv_field(c) + ",30,");
    ASSERT_NE(last, std::string::npos);
    const std::size_t last_end = whole.find("\r\n", last) + 2;
    for (std::size_t cut = last + 1; cut < last_end; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
        write_file(journal, whole.substr(0, cut));
        // the cut record's field was never written: c is still at 600
        write_file(a, single_page(300));
        write_file(b, single_page(300));
        write_file(c, single_page(600));
        const tree_run_result r = run_tree({"--undo", journal, "-q"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "tessrez-tree: " + journal +
                             ": the last record was cut short, and its field never written: left "
                             "out\ntessrez-tree: 2 fields given back, 0 already old, 0 changed "
                             "since, 0 failed\n");
        for (const std::string &p : {a, b, c})
            EXPECT_EQ(read_file(p), single_page(600)) << p;
        // a run that adds to it: the journal reads back whole, and undoes that run too
        const tree_run_result again = run_tree({"-q", "-j", "1", "--journal", journal, c, "150"});
        EXPECT_EQ(again.status, 0) << again.err;
        if (again.in_process) {
            EXPECT_EQ(again.summary.taken, 1u);
            EXPECT_EQ(again.summary.pages, 1);
        }
        struct stat s {
        };
        ASSERT_EQ(stat(c.c_str(), &s), 0);
        // the cut record is gone; the new run's records of c follow: its times, its field, the
        // times it left
        const std::string added = read_file(journal);
        ASSERT_EQ(added.compare(0, last, whole, 0, last), 0) << added;
        const std::string identity = std::to_string(s.st_dev) + "," + std::to_string(s.st_ino);
        const std::string tail = added.substr(last);
        EXPECT_EQ(tail.rfind(csv_field(c) + ",times-before,", 0), 0u) << tail;
        EXPECT_NE(tail.find("\r\n" + checked_record(csv_field(c) + ",30,600,150," + identity) +
                            csv_field(c) + ",times-after,"),
                  std::string::npos)
            << tail;
        EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 3) << tail;
        // read back whole by the library: every record of the header's columns
        for (const std::vector<std::string> &record : csv_records(journal))
            EXPECT_EQ(record.size(), journal_column_count) << added;
    }
}

// A record that a kill cut short, or that was never written, while the other jobs' records went on:
// the bytes it never got read as NUL, and the records around it stay whole and apart. Its field
// was never written; every other field is given back, wherever the cut fell.
TEST(TreeUndo, ARecordCutBetweenWholeOnesCostsOnlyItself)
{
    NATIVE_ONLY("the journal names each file by the identity the program's own system gives it");
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string b = dir.file("t/b.djvu", single_page(600));
    const std::string c = dir.file("c.djvu", single_page(600));
    const std::string journal = dir.path + "/j.csv";
    ASSERT_EQ(run_tree({"-q", "-j", "1", "--journal", journal, dir.path + "/t", "300"}).status, 0);
    const std::string whole = read_file(journal);
    // c's field record, as a job that the kill found writing it would have begun it, between a's
    // records and b's
    struct stat s {
    };
    ASSERT_EQ(stat(c.c_str(), &s), 0);
    const std::string record = csv_field(c) + ",30,600,300," + std::to_string(s.st_dev) + "," +
                               std::to_string(s.st_ino) + "\r\n";
    const std::size_t between = whole.find(csv_field(b) + ",times-before,");
    ASSERT_NE(between, std::string::npos);
    for (std::size_t cut = 0; cut < record.size(); ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        write_file(journal, whole.substr(0, between) + record.substr(0, cut) +
                                std::string(record.size() - cut, '\0') + whole.substr(between));
        write_file(a, single_page(300));
        write_file(b, single_page(300));
        const tree_run_result r = run_tree({"--undo", journal});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, change_lines(b, {300}, 600) + change_lines(a, {300}, 600));
        EXPECT_EQ(r.err, "tessrez-tree: " + journal +
                             ": 1 records cut short by the end of the run, their fields never "
                             "written: left out\ntessrez-tree: 2 fields given back, 0 already old, "
                             "0 changed since, 0 failed\n");
        for (const std::string &p : {a, b, c})
            EXPECT_EQ(read_file(p), single_page(600)) << p;
        // a run that adds to it goes on after the hole, and its records are undone too
        const tree_run_result added = run_tree({"-q", "-j", "1", "--journal", journal, c, "150"});
        ASSERT_EQ(added.status, 0);
        if (added.in_process) {
            EXPECT_EQ(added.summary.taken, 1u);
            EXPECT_EQ(added.summary.pages, 1);
        }
        const tree_run_result again = run_tree({"--undo", journal, "-q"});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(read_file(c), single_page(600));
    }
}

// A field's record of today's columns, with its check, of the file at path as it is now.
std::string checked_field_record(const std::string &path, std::size_t offset, int from, int to)
{
    struct stat s {
    };
    EXPECT_EQ(stat(path.c_str(), &s), 0);
    return checked_record(csv_field(path) + "," + std::to_string(offset) + "," +
                          std::to_string(from) + "," + std::to_string(to) + "," +
                          std::to_string(s.st_dev) + "," + std::to_string(s.st_ino));
}

// --undo holds each file, locked as a run locks it, from its first record to its last: the
// records of two books that jobs side by side wrote in turn are given back book by book, the book
// of the last record first. While the undo is held in the middle of a's fields, a run over a
// finds it in use and leaves it; the undo then gives a back whole, and b after it.
TEST(TreeUndo, AFileIsHeldFromItsFirstRecordToItsLast)
{
    LINUX_ONLY("pipes of POSIX systems, and the undo's threads read from /proc");
    NATIVE_ONLY("the undo's threads are read from /proc");
    scratch_dir dir;
    const std::string folder = std::filesystem::canonical(dir.path).string();
    const std::string a = folder + "/a.djvu", b = folder + "/b.djvu";
    write_file(a, bundle({300, 300}));
    write_file(b, bundle({300, 300}));
    const std::vector<std::size_t> fields = info_field_offsets(bundle({600, 600}));
    const std::string journal =
        dir.file("j.csv", journal_header_line() + checked_record(csv_field(folder) + ",0,,,,") +
                              checked_field_record(b, fields[1], 600, 300) +
                              checked_field_record(a, fields[1], 600, 300) +
                              checked_field_record(b, fields[2], 600, 300) +
                              checked_field_record(a, fields[2], 600, 300));
    // room for a's first line: the undo waits on its second, with a's first field given back
    const std::string line = change_lines(a, {300}, 600);
    held_run undo({"--undo", journal}, line.size());
    ASSERT_TRUE(undo.wait_until_written(line.size()));
    ASSERT_TRUE(undo.wait_until_waiting_in("pipe_write"));
    const run_result run = run_tessrez_tree({"-q", "-j", "1", a, "150"});
    // told once the undo is over: its standard output is the test's until then
    const tree_run_result r = undo.finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind(failure_line("File in use by another run", a), 0), 0u) << run.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, line + line + change_lines(b, {300, 300}, 600));
    EXPECT_EQ(r.err, "tessrez-tree: 4 fields given back, 0 already old, 0 changed since, 0 "
                     "failed\n");
    EXPECT_EQ(read_file(a), bundle({600, 600}));
    EXPECT_EQ(read_file(b), bundle({600, 600}));
}

// An undo killed at any moment and run again gives back the rest: every byte of the tree is back,
// and no field is told changed since, also where two runs took a field from one value to another
// and on to a third, and the killed undo gave some of those fields back part of the way.
TEST(TreeUndo, AnUndoKilledAndRunAgainGivesBackTheRest)
{
    LINUX_ONLY("a kill of wine's processes is not a kill of a Windows program");
    std::mt19937 random(11);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        scratch_dir dir;
        for (int i = 0; i < 40; ++i)
            dir.file("t/" + std::to_string(100 + i) + ".djvu",
                     i % 3 == 0 ? single_page(72) : bundle({600, 300, 150, 600}));
        const auto before = snapshot(dir.path + "/t");
        const std::string journal = dir.path + "/j.csv";
        ASSERT_EQ(run_tessrez_tree({"-q", "-j", "4", "--journal", journal, dir.path + "/t", "300"})
                      .status,
                  0);
        ASSERT_EQ(run_tessrez_tree({"-q", "-j", "4", "--journal", journal, dir.path + "/t", "150"})
                      .status,
                  0);
        // 40 + 27 * 3 fields go to 150 from 300, and 27 * 2 + 14 to 300 from 72 or 600 first
        piped_run undo = start_piped({"--undo", journal});
        ASSERT_TRUE(read_lines(undo, std::uniform_int_distribution<std::size_t>(1, 150)(random)));
        kill(undo.command.pid, SIGKILL);
        EXPECT_EQ(finish_piped(undo).status, 128 + SIGKILL);
        EXPECT_NE(snapshot(dir.path + "/t"), before);

        const run_result again = run_tessrez_tree({"--undo", journal});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_NE(again.err.find(" 0 changed since, 0 failed"), std::string::npos) << again.err;
        EXPECT_EQ(snapshot(dir.path + "/t"), before);
    }
}

// The run's journal, met in the walked tree under a DjVu name, is passed over as its report is.
TEST(TreeUndo, TheJournalInTheTreeIsPassedOver)
{
    scratch_dir dir;
    const std::string a = dir.file("t/a.djvu", single_page(600));
    const std::string journal = dir.path + "/t/journal.djvu";
    const tree_run_result r = run_tree({"-j", "1", "--journal", journal, dir.path + "/t", "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(a, {600}, 300));
    EXPECT_EQ(r.err, summary(1, 1, 0, 0));
    EXPECT_EQ(read_file(journal).rfind("path,offset,old,new,device,inode,check\r\n", 0), 0u);
    if (r.in_process) {
        EXPECT_EQ(r.summary.found, 1u);
        EXPECT_EQ(r.summary.taken, 1u);
        EXPECT_EQ(r.summary.not_djvu, 0u);
    }
    // the journal names a alone: its times, its field, its times after
    std::vector<std::string> named;
    for (const std::map<std::string, std::string> &record : named_records(journal))
        named.push_back(record.at("path") + " " + record.at("offset"));
    ASSERT_EQ(named.size(), 4u);
    EXPECT_EQ(named[1], a + " " + times_before_text);
    EXPECT_EQ(named[2], a + " 30");
    EXPECT_EQ(named[3], a + " " + times_after_text);
}

// --undo gives back only the run's own files: it opens the journal's paths from the folder the
// run was started in, wherever it is run, with no link followed below it, and leaves alone a file
// that is not the one the run changed. A journal of an earlier version is still undone by path.
TEST(TreeUndo, GivesBackOnlyTheRunsOwnFiles)
{
    LINUX_ONLY("links of POSIX systems");
    NATIVE_ONLY("the runs start in folders of the test's");
    scratch_dir dir;
    const std::string run = dir.path + "/run", other = dir.path + "/other";
    const std::string a = dir.file("run/t/a.djvu", single_page(600));
    const std::string b = dir.file("run/t/sub/b.djvu", single_page(600));
    const std::string c = dir.file("run/t/c.djvu", single_page(600));
    const std::string outside = dir.file("run/outside/b.djvu", single_page(300));
    const std::string other_a = dir.file("other/t/a.djvu", single_page(300));
    const tree_run_result made = run_tree({"-q", "-j", "1", "--journal", "j.csv", "t", "300"}, run);
    ASSERT_EQ(made.status, 0) << made.err;
    if (made.in_process) {
        EXPECT_EQ(made.summary.taken, 3u);
        EXPECT_EQ(made.summary.pages, 3);
    }
    // the run's folder swapped below: t/sub becomes a link to outside, and c another file
    ASSERT_EQ(rename((run + "/t/sub").c_str(), (run + "/moved").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (run + "/t/sub").c_str()), 0);
    // (the run's c kept under another name, so that the new c cannot get its inode number)
    ASSERT_EQ(rename(c.c_str(), (run + "/c-of-the-run.djvu").c_str()), 0);
    write_file(c, single_page(300));

    // undone from another folder that holds the same relative paths
    const tree_run_result r = run_tree({"--undo", run + "/j.csv", "-q"}, other);
    EXPECT_EQ(r.status, 1);
    // last record first: b, c, a
    EXPECT_EQ(r.err, failure_line("Cannot open djvu file.", "t/sub/b.djvu", ENOTDIR) +
                         failure_line("Not the file the run changed, left as it is", "t/c.djvu") +
                         "tessrez-tree: 1 fields given back, 0 already old, 0 changed since, 2 "
                         "failed, 1 times given back\n");
    EXPECT_EQ(read_file(a), single_page(600));
    EXPECT_EQ(read_file(other_a), single_page(300));
    EXPECT_EQ(read_file(outside), single_page(300));
    EXPECT_EQ(read_file(run + "/moved/b.djvu"), single_page(300));
    EXPECT_EQ(read_file(c), single_page(300));
    EXPECT_EQ(read_file(run + "/c-of-the-run.djvu"), single_page(300));

    // a journal of an earlier version: four columns, no folder, undone by path
    write_file(a, single_page(300));
    write_file(run + "/old.csv", "path,offset,old,new\r\nt/a.djvu,30,600,300\r\n");
    const tree_run_result old = run_tree({"--undo", "old.csv", "-q"}, run);
    EXPECT_EQ(old.status, 0) << old.err;
    EXPECT_EQ(read_file(a), single_page(600));
}

} // namespace

// --undo inside the test process: the journal's reader and the undo over journals made here as
// bytes, in the library's own columns and texts, over documents made here; and the journal's
// writer where it adds to what an earlier run left, read back by the reader.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tree/records/csv.h"
#include "tree/records/journal.h"
#include "tree/records/journal_reader.h"
#include "tree/records/record_check.h"
#include "tree/rules/settings.h"
#include "tree/run/undo.h"
#include "tree/system/system.h"

// A refusal by its name, in a failure's message.
void PrintTo(journal_refusal refusal, std::ostream *out)
{
    const char *const names[] = {"none",         "cannot_open",      "cannot_read", "not_a_file",
                                 "not_a_header", "malformed_record", "no_folder"};
    *out << names[static_cast<int>(refusal)];
}

namespace
{

// Where the run writes the field of a one-page document.
const std::int32_t field_at = static_cast<std::int32_t>(info_field_offsets(single_page(600))[0]);

// A line of a journal: its fields as CSV, and the line end.
std::string journal_line(const std::vector<std::string> &fields)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i)
        line += (i == 0 ? "" : ",") + csv_field(fields[i]);
    return line + "\r\n";
}

// The headers, made when a test asks for them: the library's columns are made before main,
// in an order of their own. The journals made here by hand are of the identity columns without
// the check, which every undo still reads; those with checks are made in checked_test below.
std::string header()
{
    return journal_line(unchecked_journal_columns());
}

std::string earlier_header()
{
    return journal_line(earlier_journal_columns());
}

// The record that follows the header: the folder the run was started in.
std::string folder_record(const std::string &folder)
{
    return journal_line({folder, "0", "", "", "", ""});
}

// A scratch folder as the system names it, links resolved, as a run started in it names it.
std::string real_path(const std::string &path)
{
    return std::filesystem::canonical(path).string();
}

// A document made here, with its identity.
struct book {
    std::string path;
    file_identity identity;
};

book make_book(const scratch_dir &dir, const std::string &name, std::uint16_t dpi = 300)
{
    book b;
    b.path = real_path(dir.file(name, single_page(dpi)));
    bool is_directory = false;
    EXPECT_TRUE(identify_path(b.path.c_str(), &b.identity, &is_directory));
    return b;
}

// The record of b's field, which the run took from one value to another; path, when given, is
// the one the run printed.
std::string field_record(const book &b, int from = 600, int to = 300, const std::string &path = "")
{
    return journal_line({path.empty() ? b.path : path, std::to_string(field_at),
                         std::to_string(from), std::to_string(to),
                         std::to_string(b.identity.device), std::to_string(b.identity.inode)});
}

std::string earlier_field_record(const book &b, int from = 600, int to = 300)
{
    return journal_line(
        {b.path, std::to_string(field_at), std::to_string(from), std::to_string(to)});
}

std::string time_text(const std::int64_t time[2])
{
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(time[0]),
                  static_cast<long long>(time[1]));
    return text;
}

std::string times_record(const book &b, const char *which, const file_times &times)
{
    return journal_line({b.path, which, time_text(times.access), time_text(times.modification),
                         std::to_string(b.identity.device), std::to_string(b.identity.inode)});
}

file_times times_now(const std::string &path)
{
    struct stat s {
    };
    EXPECT_EQ(stat(path.c_str(), &s), 0);
    return {{s.st_atim.tv_sec, s.st_atim.tv_nsec}, {s.st_mtim.tv_sec, s.st_mtim.tv_nsec}};
}

// Times a file had before the run, long before the test.
const file_times times_before_the_run = {{1000000000, 0}, {1100000000, 0}};

// What an undo did: its status, and what it wrote.
struct undo_result {
    int status = -1;
    std::string out, err;
};

tree_options undo_settings(const std::string &journal)
{
    tree_options settings;
    settings.kind = run_kind::undo;
    settings.undo_path = journal.c_str();
    return settings;
}

undo_result undo(const std::string &journal)
{
    const tree_options settings = undo_settings(journal);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    undo_result r;
    r.status = undo_journal(settings);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// The undo's summary line.
std::string summary(long given_back, long failed = 0, long times = 0)
{
    return "tessrez-tree: " + std::to_string(given_back) + " fields given back, 0 already old, " +
           "0 changed since, " + std::to_string(failed) + " failed" +
           (times > 0 ? ", " + std::to_string(times) + " times given back" : "") + "\n";
}

std::string not_a_journal(const std::string &journal)
{
    return "tessrez-tree: " + journal + ": Not a journal\n";
}

std::string cut_last_record(const std::string &journal)
{
    return "tessrez-tree: " + journal +
           ": the last record was cut short, and its field never written: left out\n";
}

std::string cut_between(const std::string &journal, long records)
{
    return "tessrez-tree: " + journal + ": " + std::to_string(records) +
           " records cut short by the end of the run, their fields never written: left out\n";
}

std::string torn(const std::string &journal, long records)
{
    return "tessrez-tree: " + journal + ": " + std::to_string(records) +
           " records torn by a crash were passed over; their fields were never written\n";
}

// Today's header, and a line of the helpers above with its check, as the run writes them.
std::string checked_header()
{
    return journal_line(journal_columns());
}

std::string checked(const std::string &line)
{
    return checked_record(line.substr(0, line.size() - 2));
}

// A journal's text over two documents the run left, a and b, from its header to its end.
using journal_text =
    std::function<std::string(const book &a, const book &b, const std::string &folder)>;

struct refused_journal {
    const char *name;
    journal_text text;
    journal_refusal refusal;
};

// Each journal is refused before any field is touched, for its reason: a and b, which both hold
// the value the run wrote, stay as they are.
void expect_refused(const std::vector<refused_journal> &cases)
{
    for (const refused_journal &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string folder = real_path(dir.path);
        const book a = make_book(dir, "a.djvu"), b = make_book(dir, "b.djvu");
        const std::string journal = dir.file("j.csv", c.text(a, b, folder));
        EXPECT_EQ(read_journal(journal.c_str()).refusal, c.refusal);
        const undo_result r = undo(journal);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, not_a_journal(journal));
        EXPECT_EQ(read_file(a.path), single_page(300));
        EXPECT_EQ(read_file(b.path), single_page(300));
    }
}

// A first record that is not a journal's header refuses the journal, whatever follows it.
TEST(UndoRefusals, AJournalWithoutAJournalsHeaderIsRefused)
{
    std::vector<std::string> other_columns = journal_columns();
    other_columns.back() += "s";
    std::vector<std::string> earlier_reordered = earlier_journal_columns();
    std::swap(earlier_reordered[2], earlier_reordered[3]);
    expect_refused({
        {"an empty file", [](const book &, const book &, const std::string &) { return ""; },
         journal_refusal::not_a_header},
        {"a header of other columns",
         [&](const book &a, const book &b, const std::string &folder) {
             return journal_line(other_columns) + folder_record(folder) + field_record(a) +
                    field_record(b);
         },
         journal_refusal::not_a_header},
        {"the earlier columns in another order",
         [&](const book &a, const book &b, const std::string &) {
             return journal_line(earlier_reordered) + earlier_field_record(a) +
                    earlier_field_record(b);
         },
         journal_refusal::not_a_header},
        {"a hole before the header",
         [](const book &a, const book &b, const std::string &folder) {
             return std::string(8, '\0') + header() + folder_record(folder) + field_record(a) +
                    field_record(b);
         },
         journal_refusal::not_a_header},
    });
}

// A record in the middle of a journal that is not the run's own refuses the whole journal: a
// whole record of a comes before it and one of b after it, and a journal read past it would give
// b back first.
TEST(UndoRefusals, AMalformedRecordInTheMiddleRefusesTheJournal)
{
    const std::string at = std::to_string(field_at);
    // a journal with a whole record of a, the record given, and a whole record of b
    const auto between = [](const std::function<std::string(const book &a)> &damaged) {
        return [damaged](const book &a, const book &b, const std::string &folder) {
            return header() + folder_record(folder) + field_record(a) + damaged(a) +
                   field_record(b);
        };
    };
    // a's record with the values given between its path and its identity
    const auto record_of = [](const book &a, std::vector<std::string> values) {
        values.insert(values.begin(), a.path);
        values.push_back(std::to_string(a.identity.device));
        values.push_back(std::to_string(a.identity.inode));
        return journal_line(values);
    };
    expect_refused({
        {"text after an offset's digits", between([&](const book &a) {
             return record_of(a, {at + "x", "600", "300"});
         }),
         journal_refusal::malformed_record},
        {"a minus sign", between([&](const book &a) {
             return record_of(a, {at, "-600", "300"});
         }),
         journal_refusal::malformed_record},
        {"an offset below 14", between([&](const book &a) {
             return record_of(a, {"13", "600", "300"});
         }),
         journal_refusal::malformed_record},
        // a field holds two bytes: 65536 would be written as 0, and no field holds it
        {"an old value past two bytes", between([&](const book &a) {
             return record_of(a, {at, "65536", "300"});
         }),
         journal_refusal::malformed_record},
        {"a new value past two bytes", between([&](const book &a) {
             return record_of(a, {at, "600", "65536"});
         }),
         journal_refusal::malformed_record},
        {"a value missing", between([&](const book &a) {
             return record_of(a, {at, "600"});
         }),
         journal_refusal::malformed_record},
        {"an identity that is no number", between([&](const book &a) {
             return journal_line({a.path, at, "600", "300", "1", "i"});
         }),
         journal_refusal::malformed_record},
        {"a time without its nine digits of nanoseconds", between([&](const book &a) {
             return record_of(a, {times_before_text, "1000000000.5", "1100000000.000000000"});
         }),
         journal_refusal::malformed_record},
        {"a second record of a folder",
         between([](const book &a) { return folder_record(a.path); }),
         journal_refusal::malformed_record},
        {"a line end without its line feed", between([&](const book &a) {
             const std::string whole = field_record(a);
             return whole.substr(0, whole.size() - 1);
         }),
         journal_refusal::malformed_record},
        {"a quote inside a field",
         between([&](const book &a) { return "x\"y" + field_record(a).substr(a.path.size()); }),
         journal_refusal::malformed_record},
        {"a record of times in a journal of the earlier columns",
         [](const book &a, const book &b, const std::string &) {
             return earlier_header() + earlier_field_record(a) +
                    journal_line({a.path, times_before_text, "1000000000.000000000",
                                  "1100000000.000000000"}) +
                    earlier_field_record(b);
         },
         journal_refusal::malformed_record},
        {"a record of the folder in a journal of the earlier columns",
         [](const book &a, const book &b, const std::string &folder) {
             return earlier_header() + journal_line({folder, "0", "", ""}) +
                    earlier_field_record(a) + earlier_field_record(b);
         },
         journal_refusal::malformed_record},
    });
}

// What a journal is, and whether it is there, before any of it is read.
TEST(UndoRefusals, AJournalThatIsNoFileOrIsMissingIsRefusedUnread)
{
    scratch_dir dir;
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = dir.path + "/missing.csv";
    const struct {
        std::string journal;
        journal_refusal refusal;
        int error;
        std::string err;
    } cases[] = {
        {fifo, journal_refusal::not_a_file, 0, not_a_journal(fifo)},
        {dir.path, journal_refusal::not_a_file, 0, not_a_journal(dir.path)},
        {missing, journal_refusal::cannot_open, ENOENT,
         "tessrez-tree: " + missing + ": Cannot open the journal: " + std::strerror(ENOENT) + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.journal);
        const journal_contents read = read_journal(c.journal.c_str());
        EXPECT_EQ(read.refusal, c.refusal);
        EXPECT_EQ(read.error, c.error);
        const undo_result r = undo(c.journal);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// One record, b's, cut short at every byte: at the journal's end, where a full disk or a kill
// leaves it, it is named and read past; between holes, where a kill leaves a record of the
// journal that others followed, it is counted and read past; glued to the next record, as a
// writer that did not cut it off would leave it, it is a malformed record, and the journal is
// refused. b holds the value the run wrote, so that a cut record read as a whole one would show.
TEST(UndoReading, ACutRecordIsReadPastAndOneGluedToTheNextIsRefused)
{
    enum placement { at_the_end, between_holes, glued };
    const char *const names[] = {"at the end", "between holes", "glued to the next record"};
    for (placement where : {at_the_end, between_holes, glued}) {
        for (std::size_t cut = where == between_holes ? 0 : 1;; ++cut) {
            scratch_dir dir;
            const std::string folder = real_path(dir.path);
            const book a = make_book(dir, "a.djvu"), b = make_book(dir, "b.djvu"),
                       c = make_book(dir, "c.djvu");
            const std::string record = field_record(b);
            if (cut >= record.size())
                break;
            // glued before its first comma, the two paths make one path, of no file
            if (where == glued && cut <= b.path.size())
                continue;
            SCOPED_TRACE(std::string(names[where]) + ", cut after " + std::to_string(cut) + " of " +
                         std::to_string(record.size()) + " bytes");
            std::string text =
                header() + folder_record(folder) + field_record(a) + record.substr(0, cut);
            if (where == between_holes)
                text += std::string(record.size() - cut, '\0');
            if (where != at_the_end)
                text += field_record(c);
            const std::string journal = dir.file("j.csv", text);
            const journal_contents read = read_journal(journal.c_str());
            const undo_result r = undo(journal);
            if (where == glued) {
                EXPECT_EQ(read.refusal, journal_refusal::malformed_record);
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, not_a_journal(journal));
                for (const book &untouched : {a, c})
                    EXPECT_EQ(read_file(untouched.path), single_page(300)) << untouched.path;
                continue;
            }
            EXPECT_EQ(read.refusal, journal_refusal::none);
            EXPECT_EQ(read.last_record_cut, where == at_the_end);
            EXPECT_EQ(read.records_cut_between, where == between_holes ? 1 : 0);
            ASSERT_EQ(read.records.size(), where == at_the_end ? 1u : 2u);
            EXPECT_EQ(read.records[0].path, a.path);
            EXPECT_EQ(r.status, 0) << r.err;
            if (where == at_the_end) {
                EXPECT_EQ(r.out, change_lines(a.path, {300}, 600));
                EXPECT_EQ(r.err, cut_last_record(journal) + summary(1));
            } else {
                EXPECT_EQ(read.records[1].path, c.path);
                EXPECT_EQ(r.out,
                          change_lines(c.path, {300}, 600) + change_lines(a.path, {300}, 600));
                EXPECT_EQ(r.err, cut_between(journal, 1) + summary(2));
                EXPECT_EQ(read_file(c.path), single_page(600));
            }
            EXPECT_EQ(read_file(a.path), single_page(600));
            EXPECT_EQ(read_file(b.path), single_page(300));
        }
    }
}

// A record of today's columns torn by a crash, b's, between a's and c's whole ones: a part of it on
// the disk and not the rest, the rest NUL or the stale bytes the disk held. Its check tells it
// from a whole one: it is passed over, and named, and none of its numbers is taken; a and c are
// given back. b holds the value the run wrote, so that a torn record taken as whole would show.
TEST(UndoTorn, ATornRecordIsPassedOverAndNoneOfItsNumbersTaken)
{
    // b's record torn after `at` of its bytes, with a's whole record for stale bytes
    using tear =
        std::function<std::string(const std::string &b, const std::string &a, std::size_t at)>;
    const struct {
        const char *name;
        tear text;
        long torn, cut; // as the reader counts them
    } cases[] = {
        {"a digit of its check changed",
         [](const std::string &b, const std::string &, std::size_t) {
             std::string changed = b;
             char &digit = changed[changed.size() - 3];
             digit = digit == '0' ? '1' : '0';
             return changed;
         },
         1, 0},
        {"its first part, and the rest stale bytes of another record",
         [](const std::string &b, const std::string &a, std::size_t at) {
             // before the last digits of the check, which the two records may share
             const std::size_t cut = std::min(at, b.size() - 10);
             return b.substr(0, cut) + a.substr(cut);
         },
         1, 0},
        {"its check missing",
         [](const std::string &b, const std::string &, std::size_t) {
             return b.substr(0, b.size() - 11) + "\r\n";
         },
         1, 0},
        {"NUL bytes, and its last part",
         [](const std::string &b, const std::string &, std::size_t at) {
             return std::string(at, '\0') + b.substr(at);
         },
         1, 0},
        {"its first part, NUL bytes, and its last part",
         [](const std::string &b, const std::string &, std::size_t at) {
             // with a last part after the NUL bytes
             const std::size_t cut = std::min(at, b.size() - 6);
             return b.substr(0, cut) + std::string(3, '\0') + b.substr(cut + 3);
         },
         1, 0},
        {"its first part, and stale bytes that are no CSV",
         [](const std::string &b, const std::string &, std::size_t at) {
             return b.substr(0, at) + "x\"y\r\n";
         },
         1, 0},
        {"its first part, and NUL bytes",
         [](const std::string &b, const std::string &, std::size_t at) {
             return b.substr(0, at) + std::string(b.size() - at, '\0');
         },
         0, 1},
    };
    for (const auto &c : cases) {
        scratch_dir dir;
        const std::string folder = real_path(dir.path);
        const book a = make_book(dir, "a.djvu"), b = make_book(dir, "b.djvu"),
                   other = make_book(dir, "c.djvu");
        const std::string a_record = checked(field_record(a)), b_record = checked(field_record(b));
        // from past the byte where the two paths differ, so that a's stale bytes are no whole
        // record
        for (std::size_t at = b.path.size() - 5; at < b_record.size(); ++at) {
            SCOPED_TRACE(std::string(c.name) + ", at " + std::to_string(at) + " of " +
                         std::to_string(b_record.size()));
            for (const book &each : {a, b, other})
                write_file(each.path, single_page(300));
            const std::string journal = dir.file(
                "j.csv", checked_header() + checked(folder_record(folder)) + a_record +
                             c.text(b_record, a_record, at) + checked(field_record(other)));
            const journal_contents read = read_journal(journal.c_str());
            EXPECT_EQ(read.refusal, journal_refusal::none);
            EXPECT_EQ(read.version, journal_version::current);
            EXPECT_EQ(read.records_torn, c.torn);
            EXPECT_EQ(read.records_cut_between, c.cut);
            ASSERT_EQ(read.records.size(), 2u);
            const undo_result r = undo(journal);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out,
                      change_lines(other.path, {300}, 600) + change_lines(a.path, {300}, 600));
            EXPECT_EQ(r.err, (c.cut > 0 ? cut_between(journal, c.cut) : "") +
                                 (c.torn > 0 ? torn(journal, c.torn) : "") + summary(2));
            EXPECT_EQ(read_file(a.path), single_page(600));
            EXPECT_EQ(read_file(b.path), single_page(300));
            EXPECT_EQ(read_file(other.path), single_page(600));
        }
    }
}

// A record whose check holds is whole: one that is not the run's own refuses the journal, as in
// the columns without the check.
TEST(UndoTorn, AWholeRecordThatIsNotTheRunsOwnRefusesTheJournal)
{
    const std::string at = std::to_string(field_at);
    expect_refused({
        {"an offset below 14, its check made for it",
         [](const book &a, const book &b, const std::string &folder) {
             return checked_header() + checked(folder_record(folder)) + checked(field_record(a)) +
                    checked_record(a.path + ",13,600,300," + std::to_string(a.identity.device) +
                                   "," + std::to_string(a.identity.inode)) +
                    checked(field_record(b));
         },
         journal_refusal::malformed_record},
    });
}

// A journal with identities records, after its header, the folder the run was started in: its
// relative paths are opened from there, wherever the undo runs, here in the test's own folder. A
// journal without that record is refused, unless the record cut short at its end is that one,
// with nothing after it. A journal of the earlier columns names no folder, and is undone by path.
TEST(UndoFolder, RecordsAreOpenedFromTheFolderTheJournalNames)
{
    using folder_journal_text =
        std::function<std::string(const book &a, const std::string &folder)>;
    const struct {
        const char *name;
        folder_journal_text text;
        journal_refusal refusal;
        bool folder_read; // the reader gives the folder back
        bool cut;         // the last record is cut short
        const char *path; // the path of a's record, when it is not a's absolute one
        bool given_back;
    } cases[] = {
        {"named, a relative path",
         [](const book &a, const std::string &folder) {
             return header() + folder_record(folder) + field_record(a, 600, 300, "t/a.djvu");
         },
         journal_refusal::none, true, false, "t/a.djvu", true},
        {"named, an absolute path below it",
         [](const book &a, const std::string &folder) {
             return header() + folder_record(folder) + field_record(a);
         },
         journal_refusal::none, true, false, nullptr, true},
        {"not named",
         [](const book &a, const std::string &) {
             return header() + field_record(a, 600, 300, "t/a.djvu");
         },
         journal_refusal::no_folder, false, false, nullptr, false},
        {"not named, and the last record cut short",
         [](const book &a, const std::string &) {
             return header() + field_record(a, 600, 300, "t/a.djvu") + field_record(a).substr(0, 9);
         },
         journal_refusal::no_folder, false, true, nullptr, false},
        {"not named, and nothing after the header",
         [](const book &, const std::string &) { return header(); }, journal_refusal::no_folder,
         false, false, nullptr, false},
        {"its own record cut short, with nothing after it",
         [](const book &, const std::string &folder) {
             return header() + folder_record(folder).substr(0, folder.size() + 2);
         },
         journal_refusal::none, false, true, nullptr, false},
        {"none in the earlier columns",
         [](const book &a, const std::string &) {
             return earlier_header() + earlier_field_record(a);
         },
         journal_refusal::none, false, false, nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string folder = real_path(dir.path);
        const book a = make_book(dir, "t/a.djvu");
        const std::string journal = dir.file("j.csv", c.text(a, folder));
        const journal_contents read = read_journal(journal.c_str());
        EXPECT_EQ(read.refusal, c.refusal);
        EXPECT_EQ(read.folder, c.folder_read ? folder : "");
        EXPECT_EQ(read.last_record_cut, c.cut);
        const undo_result r = undo(journal);
        if (c.refusal != journal_refusal::none) {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, not_a_journal(journal));
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, (c.cut ? cut_last_record(journal) : "") + summary(c.given_back));
        }
        EXPECT_EQ(r.out, c.given_back ? change_lines(c.path ? c.path : a.path, {300}, 600) : "");
        EXPECT_EQ(read_file(a.path), single_page(c.given_back ? 600 : 300));
    }
}

// A close of the document that fails after its field is given back: the write may not have
// reached the file, so the field is a failure, counted once, and the undo does not end with 0. The
// close that fails is the one linked into this test, which fails the first close of the file it is
// named.
TEST(UndoFailures, AFailedCloseAfterAGiveBackFailsTheField)
{
#ifndef CLOSE_FAILS_LINKED
    GTEST_SKIP() << "a close that fails is linked into the test on Linux alone";
#else
    scratch_dir dir;
    const book a = make_book(dir, "a.djvu");
    // no record of times: the undo opens a once, and closes it after the field's write
    const std::string journal =
        dir.file("j.csv", header() + folder_record(real_path(dir.path)) + field_record(a));
    ASSERT_EQ(setenv("TESSREZ_CLOSE_FAILS", a.path.c_str(), 1), 0);
    const undo_result r = undo(journal);
    ASSERT_EQ(unsetenv("TESSREZ_CLOSE_FAILS"), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, change_lines(a.path, {300}, 600));
    // counted failed, and not given back as well
    EXPECT_EQ(r.err, "tessrez-tree: " + a.path + ": Cannot write: " + std::strerror(EIO) + "\n" +
                         summary(0, 1));
    // the close that fails has closed: the write is there
    EXPECT_EQ(read_file(a.path), single_page(600));
#endif
}

// What the kernel says the thread waits in now.
std::string waiting_in(long thread)
{
    std::ifstream wchan("/proc/self/task/" + std::to_string(thread) + "/wchan");
    std::string where;
    std::getline(wchan, where);
    return where;
}

// In a process of its own, as a stop holds for the rest of one: the undo of journal, whose standard
// output is a pipe with no room, so that it is held on its first change line, in the middle of its
// first field. The stop comes then, and the pipe is read. What the undo wrote goes to out_path and
// err_path; returns its status.
int undo_stopped_in_its_first_field(const std::string &journal, const std::string &out_path,
                                    const std::string &err_path)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    const std::string filler(4096, '.');
    std::size_t filled = 0;
    for (ssize_t n; (n = write(fds[1], filler.data(), filler.size())) > 0;)
        filled += static_cast<std::size_t>(n);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // both ends block from now on: the stopper reads to the pipe's end, not to a moment it is empty
    if (fcntl(fds[1], F_SETFL, 0) != 0 || fcntl(fds[0], F_SETFL, 0) != 0 || dup2(fds[1], 1) != 1 ||
        err < 0 || dup2(err, 2) != 2)
        return -1;
    close(fds[1]);
    close(err);
    const long undoing = syscall(SYS_gettid);
    std::atomic<bool> over{false};
    std::string out;
    std::thread stopper([&] {
        while (!over && waiting_in(undoing).find("pipe_write") == std::string::npos)
            std::this_thread::yield();
        stop_undo(SIGTERM, "SIGTERM");
        char buffer[65536];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
    });
    const tree_options settings = undo_settings(journal);
    const int status = undo_journal(settings);
    over = true;
    // the pipe's last writer goes, and the stopper reads to its end
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    close(null);
    stopper.join();
    write_file(out_path, out.substr(std::min(filled, out.size())));
    return status;
}

// A stop in the middle of a field: that field is given back, and no other; the undo ends with
// 128 and the signal's number, after its summary.
TEST(UndoStopDeathTest, AStopGivesBackTheFieldInProgressAndNoOther)
{
    scratch_dir dir;
    const book a = make_book(dir, "a.djvu"), b = make_book(dir, "b.djvu"),
               c = make_book(dir, "c.djvu");
    const std::string journal =
        dir.file("j.csv", header() + folder_record(real_path(dir.path)) + field_record(a) +
                              field_record(b) + field_record(c));
    const std::string out = dir.path + "/out", err = dir.path + "/err";
    EXPECT_EXIT(std::_Exit(undo_stopped_in_its_first_field(journal, out, err)),
                testing::ExitedWithCode(128 + SIGTERM), "");
    EXPECT_EQ(read_file(out), change_lines(c.path, {300}, 600));
    EXPECT_EQ(read_file(err),
              "tessrez-tree: SIGTERM: stopping once the field in progress is given back\n" +
                  summary(1) +
                  "tessrez-tree: to give back the rest, run the same command again: the fields "
                  "given back already are found old and left as they are\n");
    EXPECT_EQ(read_file(c.path), single_page(600));
    EXPECT_EQ(read_file(b.path), single_page(300));
    EXPECT_EQ(read_file(a.path), single_page(300));
}

// The journal's writer opens path, and what it wrote on standard error.
bool open_journal_at(run_journal &journal, const std::string &path, std::string *err)
{
    testing::internal::CaptureStderr();
    const bool opened = journal.open(path.c_str());
    *err = testing::internal::GetCapturedStderr();
    return opened;
}

bool close_journal_quietly(run_journal &journal, std::string *err)
{
    testing::internal::CaptureStderr();
    const bool closed = journal.close();
    *err = testing::internal::GetCapturedStderr();
    return closed;
}

// A run that adds to a journal of the earlier columns writes its records in those four columns:
// no identity, and no record of times, which have no column to go in. The journal reads back as
// one of the earlier version, and is undone, by path, as a whole.
TEST(JournalEdges, AddingToAJournalOfTheEarlierColumnsKeepsThem)
{
    scratch_dir dir;
    const book a = make_book(dir, "a.djvu"), b = make_book(dir, "b.djvu");
    const std::string earlier = earlier_header() + earlier_field_record(a);
    const std::string journal = dir.file("j.csv", earlier);
    std::string err;
    run_journal writer;
    ASSERT_TRUE(open_journal_at(writer, journal, &err)) << err;
    EXPECT_TRUE(
        writer.write_record(b.path.c_str(), b.identity, field_at, 600, 300, &times_before_the_run));
    EXPECT_TRUE(writer.write_times(b.path.c_str(), b.identity, false, times_now(b.path)));
    EXPECT_TRUE(close_journal_quietly(writer, &err));
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file(journal), earlier + earlier_field_record(b));

    const journal_contents read = read_journal(journal.c_str());
    EXPECT_EQ(read.refusal, journal_refusal::none);
    EXPECT_EQ(read.version, journal_version::earlier);
    EXPECT_EQ(read.folder, "");
    ASSERT_EQ(read.records.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const journal_record &r = read.records[i];
        EXPECT_EQ(r.kind, journal_record::field);
        EXPECT_EQ(r.path, (i == 0 ? a : b).path);
        EXPECT_EQ(r.offset, field_at);
        EXPECT_EQ(r.from, 600);
        EXPECT_EQ(r.to, 300);
        EXPECT_TRUE(same_file(r.identity, file_identity{}));
    }
    const undo_result r = undo(journal);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(b.path, {300}, 600) + change_lines(a.path, {300}, 600));
    EXPECT_EQ(r.err, summary(2));
    EXPECT_EQ(read_file(a.path), single_page(600));
    EXPECT_EQ(read_file(b.path), single_page(600));
}

// A run that adds to a journal reads it first: a last record that the end of the file cuts
// short, at any byte, is cut off before the new records, so that none is glued onto it; a
// malformed record inside it refuses the journal, which is left byte for byte.
TEST(JournalEdges, AnEarlierJournalsCutEndIsCutOffAndAMalformedRecordRefusesIt)
{
    for (std::size_t cut = 1;; ++cut) {
        scratch_dir dir;
        const book a = make_book(dir, "a.djvu"), b = make_book(dir, "b.djvu"),
                   c = make_book(dir, "c.djvu");
        const std::string cut_record = field_record(b);
        if (cut >= cut_record.size())
            break;
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " +
                     std::to_string(cut_record.size()) + " bytes");
        const std::string whole = header() + folder_record(real_path(dir.path)) + field_record(a);
        const std::string journal = dir.file("j.csv", whole + cut_record.substr(0, cut));
        std::string err;
        run_journal writer;
        ASSERT_TRUE(open_journal_at(writer, journal, &err)) << err;
        EXPECT_TRUE(writer.write_record(c.path.c_str(), c.identity, field_at, 600, 300));
        EXPECT_TRUE(close_journal_quietly(writer, &err));
        EXPECT_EQ(err, "");
        EXPECT_EQ(read_file(journal), whole + field_record(c));
        const journal_contents read = read_journal(journal.c_str());
        EXPECT_EQ(read.refusal, journal_refusal::none);
        EXPECT_FALSE(read.last_record_cut);
        ASSERT_EQ(read.records.size(), 2u);
        EXPECT_EQ(read.records[1].path, c.path);
    }

    // b's record, damaged, with c's whole one after it
    const struct {
        const char *name;
        std::function<std::string(const std::string &record)> damage;
    } malformed[] = {
        {"a line end without its line feed",
         [](const std::string &record) { return record.substr(0, record.size() - 1); }},
        {"a quote inside a field",
         [](const std::string &record) { return "x\"y" + record.substr(record.find(',')); }},
    };
    for (const auto &m : malformed) {
        SCOPED_TRACE(m.name);
        scratch_dir dir;
        const book a = make_book(dir, "a.djvu"), b = make_book(dir, "b.djvu"),
                   c = make_book(dir, "c.djvu");
        const std::string earlier = header() + folder_record(real_path(dir.path)) +
                                    field_record(a) + m.damage(field_record(b)) + field_record(c);
        const std::string journal = dir.file("j.csv", earlier);
        std::string err;
        run_journal writer;
        EXPECT_FALSE(open_journal_at(writer, journal, &err));
        EXPECT_EQ(err, "tessrez-tree: " + journal + ": Not a journal, left as it is\n");
        EXPECT_EQ(read_file(journal), earlier);
    }
}

// Records handed in and never waited for, each field's with the record of its file's times before
// the run, still wait when the journal closes: the close writes them, whole and in order. A later
// run adds the times each file was left with; the undo gives every field back, last first, and
// then the times before the run to the files that still have the ones the run left.
TEST(JournalEdges, RecordsStillWaitingAtTheCloseReachTheJournal)
{
    scratch_dir dir;
    const std::string folder = real_path(dir.path);
    const book a = make_book(dir, "a.djvu"), b = make_book(dir, "b.djvu");
    const std::string start = header() + folder_record(folder);
    const std::string journal = dir.file("j.csv", start);
    std::string err;
    run_journal writer;
    ASSERT_TRUE(open_journal_at(writer, journal, &err)) << err;
    for (const book &each : {a, b}) {
        std::uint64_t ticket = 0;
        EXPECT_TRUE(writer.hand_in_record(each.path.c_str(), each.identity, field_at, 600, 300,
                                          &times_before_the_run, &ticket));
        EXPECT_NE(ticket, 0u);
    }
    EXPECT_EQ(read_file(journal), start);
    EXPECT_TRUE(close_journal_quietly(writer, &err));
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file(journal),
              start + times_record(a, times_before_text, times_before_the_run) + field_record(a) +
                  times_record(b, times_before_text, times_before_the_run) + field_record(b));

    const journal_contents read = read_journal(journal.c_str());
    EXPECT_EQ(read.refusal, journal_refusal::none);
    EXPECT_EQ(read.folder, folder);
    ASSERT_EQ(read.records.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const journal_record &r = read.records[i];
        const book &of = i < 2 ? a : b;
        EXPECT_EQ(r.path, of.path);
        EXPECT_TRUE(same_file(r.identity, of.identity));
        EXPECT_EQ(r.kind, i % 2 == 0 ? journal_record::times_before : journal_record::field);
        if (i % 2 == 0) {
            EXPECT_EQ(std::memcmp(&r.times, &times_before_the_run, sizeof r.times), 0);
        }
    }

    // a second run that adds to the journal
    run_journal again;
    ASSERT_TRUE(open_journal_at(again, journal, &err)) << err;
    for (const book &each : {a, b})
        EXPECT_TRUE(
            again.write_times(each.path.c_str(), each.identity, false, times_now(each.path)));
    EXPECT_TRUE(close_journal_quietly(again, &err));
    const undo_result r = undo(journal);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, change_lines(b.path, {300}, 600) + change_lines(a.path, {300}, 600));
    EXPECT_EQ(r.err, summary(2, 0, 2));
    for (const book &each : {a, b}) {
        EXPECT_EQ(read_file(each.path), single_page(600));
        EXPECT_EQ(times_now(each.path).modification[0], times_before_the_run.modification[0]);
    }
}

// What a crash leaves of a journal that nothing was written under: the header and the folder's
// record are its first write, and a crash may tear it. Each reads as empty: the undo gives back
// nothing and ends 0 with its summary, and a run that is given it as its journal writes it anew.
// What no crash leaves is still no journal.
TEST(UndoTorn, AJournalTornBeforeItsFirstRecordReadsAsEmpty)
{
    const std::string h = journal_header_line();
    const auto folder_of = [](const std::string &folder) { return checked(folder_record(folder)); };
    using torn_text = std::function<std::string(const std::string &folder)>;
    const struct {
        const char *name;
        torn_text text;
    } empty[] = {
        {"NUL bytes alone", [&](const std::string &) { return std::string(40, '\0'); }},
        {"a header cut short", [&](const std::string &) { return h.substr(0, h.size() - 3); }},
        {"the header of the identity columns cut short",
         [&](const std::string &) { return header().substr(0, header().size() - 3); }},
        {"a first part of the header, and NUL bytes",
         [&](const std::string &) { return h.substr(0, 9) + std::string(30, '\0'); }},
        {"NUL bytes, and a last part of the header",
         [&](const std::string &) { return std::string(9, '\0') + h.substr(9); }},
        {"NUL bytes, a last part of the header, and the folder's record",
         [&](const std::string &folder) {
             return std::string(9, '\0') + h.substr(9) + folder_of(folder);
         }},
        {"NUL bytes, and a last part of the folder's record",
         [&](const std::string &folder) {
             const std::string first = h + folder_of(folder);
             return std::string(first.size() - 12, '\0') + first.substr(first.size() - 12);
         }},
        {"the header, and the folder's record cut short",
         [&](const std::string &folder) { return h + folder_of(folder).substr(0, 5); }},
        {"the header, and the folder's record with NUL bytes",
         [&](const std::string &folder) {
             const std::string record = folder_of(folder);
             return h + record.substr(0, 5) + std::string(record.size() - 5, '\0');
         }},
        {"the header, and the folder's record with stale bytes",
         [&](const std::string &folder) {
             const std::string record = folder_of(folder);
             return h + record.substr(0, 5) + std::string(record.size() - 7, 'x') + "\r\n";
         }},
        {"the header alone", [&](const std::string &) { return h; }},
    };
    for (const auto &c : empty) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const book a = make_book(dir, "a.djvu");
        const std::string text = c.text(real_path(dir.path));
        const std::string journal = dir.file("j.csv", text);
        const journal_contents read = read_journal(journal.c_str());
        EXPECT_EQ(read.refusal, journal_refusal::none);
        EXPECT_TRUE(read.torn_before_any_record);
        EXPECT_TRUE(read.records.empty());
        const undo_result r = undo(journal);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, summary(0));
        EXPECT_EQ(read_file(journal), text);
        // a run given it writes it anew, and its records are read back
        std::string err;
        run_journal writer;
        ASSERT_TRUE(open_journal_at(writer, journal, &err)) << err;
        EXPECT_TRUE(writer.write_record(a.path.c_str(), a.identity, field_at, 600, 300));
        EXPECT_TRUE(close_journal_quietly(writer, &err));
        EXPECT_EQ(err, "");
        const std::string written = read_file(journal);
        EXPECT_EQ(written.rfind(h, 0), 0u) << written;
        EXPECT_EQ(written.substr(written.size() - checked(field_record(a)).size()),
                  checked(field_record(a)));
        const journal_contents again = read_journal(journal.c_str());
        EXPECT_EQ(again.refusal, journal_refusal::none);
        EXPECT_FALSE(again.torn_before_any_record);
        EXPECT_FALSE(again.folder.empty());
        EXPECT_EQ(again.records.size(), 1u);
    }

    // no crash's tears: left as they are by a run, and refused by the undo
    const struct {
        const char *name;
        torn_text text;
    } refused[] = {
        {"a first part of the header, and other bytes",
         [&](const std::string &) { return h.substr(0, 9) + "x,y\r\n"; }},
        {"NUL bytes, a last part of the header, and records",
         [&](const std::string &folder) {
             return std::string(9, '\0') + h.substr(9) + folder_of(folder) + folder_of(folder);
         }},
        {"NUL bytes, and a line that ends no folder's record",
         [&](const std::string &) { return std::string(9, '\0') + "notes\r\n"; }},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string text = c.text(real_path(dir.path));
        const std::string journal = dir.file("j.csv", text);
        EXPECT_EQ(read_journal(journal.c_str()).refusal, journal_refusal::not_a_header);
        const undo_result r = undo(journal);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, not_a_journal(journal));
        std::string err;
        run_journal writer;
        EXPECT_FALSE(open_journal_at(writer, journal, &err));
        EXPECT_EQ(err, "tessrez-tree: " + journal + ": Not a journal, left as it is\n");
        EXPECT_EQ(read_file(journal), text);
    }
}

// Every record the run writes ends with the check of its bytes before the comma before it: the
// folder's, a field's, and those of a file's times before and after.
TEST(JournalEdges, EveryRecordTheRunWritesHasItsCheck)
{
    scratch_dir dir;
    const book a = make_book(dir, "a.djvu");
    const std::string journal = dir.file("j.csv", "");
    std::string err;
    run_journal writer;
    ASSERT_TRUE(open_journal_at(writer, journal, &err)) << err;
    EXPECT_TRUE(
        writer.write_record(a.path.c_str(), a.identity, field_at, 600, 300, &times_before_the_run));
    EXPECT_TRUE(writer.write_times(a.path.c_str(), a.identity, false, times_before_the_run));
    EXPECT_TRUE(close_journal_quietly(writer, &err));
    const std::string text = read_file(journal);
    ASSERT_EQ(text.rfind(journal_header_line(), 0), 0u);
    std::vector<std::string> lines;
    for (std::size_t at = journal_header_line().size(); at < text.size();) {
        const std::size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string &line : lines) {
        const std::size_t comma = line.rfind(',');
        EXPECT_EQ(line.substr(comma + 1), record_check(line.substr(0, comma))) << line;
    }
    EXPECT_EQ(lines[2] + "\r\n", checked(field_record(a)));
    EXPECT_EQ(lines[1] + "\r\n", checked(times_record(a, times_before_text, times_before_the_run)));
    const journal_contents read = read_journal(journal.c_str());
    EXPECT_EQ(read.version, journal_version::current);
    EXPECT_EQ(read.records.size(), 3u);
}

// A run that adds to a journal a crash tore reads past its torn records, whose fields were never
// written, and adds its own after them; the undo reads past them too.
TEST(JournalEdges, ARunThatAddsToATornJournalReadsPastItsTornRecords)
{
    scratch_dir dir;
    const book a = make_book(dir, "a.djvu"), b = make_book(dir, "b.djvu"),
               c = make_book(dir, "c.djvu");
    const std::string b_record = checked(field_record(b));
    const std::string earlier = checked_header() + checked(folder_record(real_path(dir.path))) +
                                checked(field_record(a)) + std::string(9, '\0') +
                                b_record.substr(9) + b_record.substr(0, 9) + "\r\n";
    const std::string journal = dir.file("j.csv", earlier);
    std::string err;
    run_journal writer;
    ASSERT_TRUE(open_journal_at(writer, journal, &err)) << err;
    EXPECT_TRUE(writer.write_record(c.path.c_str(), c.identity, field_at, 600, 300));
    EXPECT_TRUE(close_journal_quietly(writer, &err));
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file(journal), earlier + checked(field_record(c)));
    const undo_result r = undo(journal);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, torn(journal, 2) + summary(2));
    EXPECT_EQ(read_file(a.path), single_page(600));
    EXPECT_EQ(read_file(b.path), single_page(300));
    EXPECT_EQ(read_file(c.path), single_page(600));
}

} // namespace

// An empty file named as the journal takes today's header, and its records the identity columns
// that header names, so that the undo reads them back and gives each field back.
TEST(JournalEdges, AnEmptyFileTakesTodaysHeaderAndRecordsOfItsColumns)
{
    scratch_dir dir;
    const book a = make_book(dir, "a.djvu");
    const std::string journal = dir.file("j.csv", "");
    std::string err;
    run_journal writer;
    ASSERT_TRUE(open_journal_at(writer, journal, &err)) << err;
    EXPECT_TRUE(writer.write_record(a.path.c_str(), a.identity, field_at, 600, 300));
    EXPECT_TRUE(close_journal_quietly(writer, &err));
    EXPECT_EQ(err, "");
    const journal_contents read = read_journal(journal.c_str());
    EXPECT_EQ(read.refusal, journal_refusal::none);
    EXPECT_EQ(read.version, journal_version::current);
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_TRUE(same_file(read.records[0].identity, a.identity));
    const undo_result r = undo(journal);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(a.path), single_page(600));
}

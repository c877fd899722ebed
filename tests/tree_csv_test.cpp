// tessrez-tree's CSV text inside the test process: a field quoted only where it must be, records
// read back whole, and records cut short, malformed or between holes told apart.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tree/records/csv.h"

namespace
{

// The CSV reader over text in a file: each record's fields, or the end, or a record that is cut or
// malformed.
std::vector<std::vector<std::string>> records_of(const std::string &text, int *last)
{
    std::FILE *f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    while ((*last = read_csv_record(f, fields)) > 0)
        records.push_back(fields);
    std::fclose(f);
    return records;
}

TEST(Csv, FieldsAreQuotedOnlyWhereTheyMustBeAndReadBackWhole)
{
    const std::string paths[] = {"plain/a.djvu",          "with,comma.djvu", "with \"quote\".djvu",
                                 "line\nend.djvu",        "cr\rend.djvu",    "",
                                 "\xC3\xA9t\xC3\xA9.djvu"};
    std::string text;
    for (const std::string &p : paths)
        text += csv_field(p) + ",x\r\n";
    EXPECT_EQ(csv_field("plain/a.djvu"), "plain/a.djvu");
    EXPECT_EQ(csv_field("with \"quote\".djvu"), "\"with \"\"quote\"\".djvu\"");
    int last = 1;
    const auto records = records_of(text, &last);
    EXPECT_EQ(last, 0);
    ASSERT_EQ(records.size(), std::size(paths));
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i], (std::vector<std::string>{paths[i], "x"}));
}

// Records end in CR LF: a line end of LF alone, a quoted field that the text cuts off, and a quote
// inside a field that is not quoted are each a malformed record, after the whole ones before them.
TEST(Csv, RecordsCutOrMalformedAreToldFromTheEnd)
{
    const struct {
        const char *name;
        std::string text;
        std::size_t whole;
    } cases[] = {
        {"line end without CR", "path,offset\r\na,1\nb,2\r\n", 1},
        {"cut inside a quoted field", "path,offset,old,new\r\n\"a,b", 1},
        {"a header cut inside a quoted field", "\"path", 0},
        {"a quote inside a plain field", "a\"b,1\r\n", 0},
        {"the last record without its line end", "a,1\r\nb,2", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int last = 0;
        EXPECT_EQ(records_of(c.text, &last).size(), c.whole);
        EXPECT_EQ(last, -1);
    }
    int last = 1;
    EXPECT_TRUE(records_of("", &last).empty());
    EXPECT_EQ(last, 0);
}

// Records written at offsets set aside for each: a record cut short, or never written, is followed
// by bytes never written, NUL; it is told apart (2) and the next record read whole after them,
// wherever the cut fell. A report has no holes: a NUL there is a byte like any other.
TEST(Csv, RecordsBetweenHolesAreReadWholeAndTheCutOnesToldApart)
{
    const std::string nul(3, '\0');
    const struct {
        const char *name;
        std::string text;
        std::vector<int> results; // each call's, to the end
    } cases[] = {
        {"cut inside a plain field", "a,1\r\nb," + nul + "c,3\r\n", {1, 2, 1, 0}},
        {"cut inside a quoted field", "a,1\r\n\"b,x" + nul + "c,3\r\n", {1, 2, 1, 0}},
        {"cut after a quote", "\"b\"" + nul + "c,3\r\n", {2, 1, 0}},
        {"cut between CR and LF", "a,1\r" + nul + "c,3\r\n", {2, 1, 0}},
        {"never written at all", nul + "c,3\r\n" + nul, {2, 1, 2, 0}},
        {"a cut record last", "a,1\r\nb" + nul, {1, 2, 0}},
        {"no hole", "a,1\r\nc,3\r\n", {1, 1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE *f = std::tmpfile();
        std::fwrite(c.text.data(), 1, c.text.size(), f);
        std::rewind(f);
        std::vector<int> results;
        std::vector<std::string> fields, last_fields;
        int got = 0;
        do {
            got = read_csv_record_between_holes(f, fields);
            results.push_back(got);
            if (got == 1)
                last_fields = fields;
        } while (got > 0);
        std::fclose(f);
        EXPECT_EQ(results, c.results);
        if (c.text.find("c,3") != std::string::npos) {
            EXPECT_EQ(last_fields, (std::vector<std::string>{"c", "3"}));
        }
    }
    int last = 0;
    const auto records = records_of(std::string("a\0b,1\r\n", 7), &last);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][0], std::string("a\0b", 3));
}

} // namespace

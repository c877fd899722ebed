// The records of a report or a journal that a run wrote, read back by the library's own CSV reader,
// each record's fields named by the columns of the file's header.
#ifndef TESSREZ_TREE_READ_BACK_H
#define TESSREZ_TREE_READ_BACK_H

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tree/records/csv.h"

// Every record of the CSV file at path, its header first; a record that does not read whole fails
// the test, and ends the reading.
inline std::vector<std::vector<std::string>> csv_records(const std::string &path)
{
    std::vector<std::vector<std::string>> records;
    std::FILE *in = std::fopen(path.c_str(), "rb");
    EXPECT_NE(in, nullptr) << path;
    if (in == nullptr)
        return records;
    std::vector<std::string> fields;
    int got = 0;
    while ((got = read_csv_record(in, fields)) == 1)
        records.push_back(fields);
    EXPECT_EQ(got, 0) << path << ": a record that does not read, after " << records.size();
    std::fclose(in);
    return records;
}

// The records after the header, each a map from the header's column names to its fields.
inline std::vector<std::map<std::string, std::string>> named_records(const std::string &path)
{
    const std::vector<std::vector<std::string>> records = csv_records(path);
    std::vector<std::map<std::string, std::string>> named;
    for (std::size_t i = 1; i < records.size(); ++i) {
        EXPECT_EQ(records[i].size(), records[0].size()) << path << ": record " << i;
        std::map<std::string, std::string> record;
        for (std::size_t c = 0; c < records[i].size() && c < records[0].size(); ++c)
            record[records[0][c]] = records[i][c];
        named.push_back(record);
    }
    return named;
}

// The rows of a report of a run that changes pages: its records but the row of the folder the run
// was started in.
inline std::vector<std::map<std::string, std::string>> file_rows(const std::string &path)
{
    std::vector<std::map<std::string, std::string>> rows;
    for (std::map<std::string, std::string> &record : named_records(path))
        if (record["result"] != "folder")
            rows.push_back(std::move(record));
    return rows;
}

// One column of each of rows, in order.
inline std::vector<std::string>
column_of(const std::vector<std::map<std::string, std::string>> &rows, const std::string &column)
{
    std::vector<std::string> fields;
    for (const std::map<std::string, std::string> &row : rows) {
        const auto field = row.find(column);
        fields.push_back(field == row.end() ? "(no " + column + ")" : field->second);
    }
    return fields;
}

#endif

// tessrez-tree --shard: the shards of a tree hold every file once.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support.h"
#include "tree/rules/settings.h"
#include "tree_in_process.h"
#include "tree_read_back.h"
#include "tree_support.h"

namespace
{

// The shards of one tree are disjoint and hold every file between them, as one whole run does.
TEST(TreeShards, ShardsOfATreeHoldEveryFileOnce)
{
    scratch_dir dir;
    std::set<std::string> all;
    for (int i = 0; i < 120; ++i)
        all.insert(dir.file("t/" + std::to_string(i % 7) + "/" + std::to_string(i) + ".djvu",
                            single_page(600)));
    // FNV-1a of 64 bits over the path's bytes as printed, as the manual gives it: the shards of
    // one tree hold the same files on every machine. Which files fall in which shard depends on
    // the scratch folder's name, so each row's shard is checked, not how many a shard holds.
    std::map<std::string, int> taken;
    for (int k = 0; k < 5; ++k) {
        const std::string report_path = dir.path + "/shard" + std::to_string(k) + ".csv";
        const tree_run_result r = run_tree({"-j", "3", "--shard", std::to_string(k) + "/5",
                                            "--report", report_path, dir.path + "/t", "300"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> rows = rows_of(read_file(report_path));
        for (const std::string &row : rows) {
            ++taken[path_of(row)];
            EXPECT_EQ(path_hash(path_of(row)) % 5, static_cast<std::uint64_t>(k)) << path_of(row);
        }
        // the rows read back by the library: every file of the shard rewritten, and no other
        const auto read_back = file_rows(report_path);
        EXPECT_EQ(read_back.size(), rows.size());
        for (const std::map<std::string, std::string> &row : read_back) {
            EXPECT_EQ(row.at("result"), "rewritten") << row.at("path");
            EXPECT_EQ(path_hash(row.at("path")) % 5, static_cast<std::uint64_t>(k))
                << row.at("path");
        }
        if (r.in_process) {
            EXPECT_EQ(r.summary.found, rows.size());
            EXPECT_EQ(r.summary.taken, rows.size());
            EXPECT_EQ(r.summary.pages, static_cast<long>(rows.size()));
        }
    }
    EXPECT_EQ(taken.size(), all.size());
    for (const std::string &p : all) {
        EXPECT_EQ(taken[p], 1) << p;
        EXPECT_EQ(read_file(p), single_page(300)) << p;
    }
}

} // namespace

// tessrez-tree's rules of the settings inside the test process: the shard a path falls in, and
// whether a page changes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tree/rules/settings.h"

namespace
{

// The shard of a path is the 64-bit FNV-1a of its bytes modulo the number of shards, on every
// machine: the values below are FNV-1a's own.
TEST(Settings, ShardsFollowTheFnv1aOfThePath)
{
    EXPECT_EQ(path_hash(""), 0xcbf29ce484222325u);
    EXPECT_EQ(path_hash("a"), 0xaf63dc4c8601ec8cu);
    EXPECT_EQ(path_hash("foobar"), 0x85944171f73967e8u);
    tree_options s;
    s.shards = 7;
    for (const std::string path : {"a", "foobar", "archive/album 1/photo 001.djvu"}) {
        for (std::uint64_t k = 0; k < 7; ++k) {
            s.shard = k;
            EXPECT_EQ(in_shard(s, path), path_hash(path) % 7 == k) << path;
        }
    }
    s.shards = 1;
    s.shard = 0;
    EXPECT_TRUE(in_shard(s, "anything"));
}

TEST(Settings, APageChangesWhenItDiffersAndItsValueIsListed)
{
    tree_options s;
    s.new_dpi = 300;
    EXPECT_TRUE(page_to_change(s, 600));
    EXPECT_TRUE(page_to_change(s, 0));
    EXPECT_FALSE(page_to_change(s, 300));
    s.from = {600, 72};
    EXPECT_TRUE(page_to_change(s, 600));
    EXPECT_TRUE(page_to_change(s, 72));
    EXPECT_FALSE(page_to_change(s, 150));
    s.from = {300};
    EXPECT_FALSE(page_to_change(s, 300));
    EXPECT_EQ(from_values_text(s), "300");
    s.from = {600, 72};
    EXPECT_EQ(from_values_text(s), "600,72");
    s.from.clear();
    EXPECT_EQ(from_values_text(s), "");
}

} // namespace

// The built tool, run as a user runs it: each test checks standard output, standard error, the
// exit status and the file's bytes afterwards.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "support.h"

namespace
{

const char usage_text[] =
    "Usage: tessrez djvufile <n>\n"
    "Change the DPI value in one bundled DjVu (single- or multyple-paged) file to <n>.\n";
const char range_text[] = "The new DPI value must be between 25 and 1200\n";

TEST(CommandLine, FewerThanTwoArgumentsGiveTheUsageText)
{
    scratch_dir dir;
    const std::string doc = single_page(600);
    const std::string path = dir.file("page.djvu", doc);
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {path}}) {
        SCOPED_TRACE(args.size());
        const run_result r = run_tessrez(args);
        EXPECT_EQ(r.status, 10);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage_text);
        EXPECT_EQ(read_file(path), doc);
    }
}

TEST(CommandLine, ResolutionsOutsideTheRangeAreRejectedBeforeTheFileIsOpened)
{
    scratch_dir dir;
    const std::string doc = single_page(600);
    const std::string path = dir.file("page.djvu", doc);
    const char *rejected[] = {
        "24",
        "1201",
        "0",
        "-300",
        "abc",
        "",
        "4294967596",           // 2^32 + 300: must not wrap to 300
        "2147483948",           // 2^31 + 300
        "-4294967000",          // -2^32 + 296
        "99999999999999999999", // beyond every integer type
    };
    for (const char *text : rejected) {
        SCOPED_TRACE(text);
        const run_result r = run_tessrez({path, text});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, range_text);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(path), doc);
    }
    // The file is not even opened, so a missing one goes unreported.
    const run_result r = run_tessrez({dir.path + "/missing.djvu", "20"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, range_text);
    EXPECT_EQ(r.err, "");
}

TEST(CommandLine, ResolutionIsReadAsLeadingDecimalDigits)
{
    const struct {
        const char *text;
        int dpi;
    } accepted[] = {{"25", 25},    {"1200", 1200},  {" 300", 300},
                    {"+300", 300}, {"300dpi", 300}, {"\t0300", 300}};
    for (const auto &c : accepted) {
        SCOPED_TRACE(c.text);
        scratch_dir dir;
        const std::string path = dir.file("page.djvu", single_page(600));
        const run_result r = run_tessrez({path, c.text});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, change_lines(path, {600}, c.dpi));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(path), single_page(static_cast<std::uint16_t>(c.dpi)));
    }
}

TEST(CommandLine, ArgumentsAfterTheSecondAreIgnored)
{
    scratch_dir dir;
    const std::string path = dir.file("page.djvu", single_page(600));
    const run_result r = run_tessrez({path, "300", "150", "--verbose"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, change_lines(path, {600}, 300));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path), single_page(300));
}

TEST(Rewrite, SinglePageChangesExactlyBytes30And31)
{
    const struct {
        int dpi;
        char low, high;
    } cases[] = {{300, '\x2C', '\x01'}, {1200, '\xB0', '\x04'}, {25, '\x19', '\x00'}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dpi);
        scratch_dir dir;
        std::string expected = single_page(600);
        const std::string path = dir.file("page.djvu", expected);
        const run_result r = run_tessrez({path, std::to_string(c.dpi)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, path + ": converting DPI 600 to " + std::to_string(c.dpi) + "\n");
        EXPECT_EQ(r.err, "");
        expected[30] = c.low;
        expected[31] = c.high;
        EXPECT_EQ(read_file(path), expected);
    }
}

// Documents whose walk completes: what is printed and what the file holds afterwards.
struct walk_case {
    const char *name;
    std::string before;
    std::string after; // the same document as the tool must leave it
    std::vector<int> old_values;
};

std::string nested_pages(int depth, const std::string &innermost)
{
    std::string doc = innermost;
    for (int i = 0; i < depth; ++i)
        doc = form("DJVU", doc);
    return djvu_file(doc);
}

TEST(Rewrite, WalksTheChunkTree)
{
    const int dpi = 300;
    // A page as the reference writer leaves it: its last child has odd length, so the page form
    // has odd length too and its pad byte belongs to the enclosing document.
    auto odd_page = [](std::uint16_t v) { return form("DJVU", info(v) + chunk("TXTz", "odd")); };
    const walk_case cases[] = {
        {"empty file", "", "", {}},
        {"only the marker", "AT&T", "AT&T", {}},
        {"no INFO anywhere",
         djvu_file(form("DJVU", chunk("Sjbz", "xy"))),
         djvu_file(form("DJVU", chunk("Sjbz", "xy"))),
         {}},
        {"single page", single_page(600), single_page(300), {600}},
        {"bundle: pages in file order, DJVI and THUM untouched",
         bundle({600, 150, 1200}),
         bundle({300, 300, 300}),
         {600, 150, 1200}},
        {"pad byte after odd-length data",
         djvu_file(form("DJVU", chunk("ANTa", "odd") + info(600))),
         djvu_file(form("DJVU", chunk("ANTa", "odd") + info(300))),
         {600}},
        {"pages with odd lengths in a document",
         djvu_file(form("DJVM", odd_page(600) + odd_page(150))),
         djvu_file(form("DJVM", odd_page(300) + odd_page(300))),
         {600, 150}},
        {"odd chunk ending the file without its pad",
         djvu_file(
             raw_chunk("FORM", 4 + 18 + 11, "DJVU" + info(600) + raw_chunk("TXTz", 3, "abc"))),
         djvu_file(
             raw_chunk("FORM", 4 + 18 + 11, "DJVU" + info(300) + raw_chunk("TXTz", 3, "abc"))),
         {600}},
        {"marker where a nested header is expected",
         djvu_file(form("DJVU", "AT&T" + info(600))),
         djvu_file(form("DJVU", "AT&T" + info(300))),
         {600}},
        {"marker between two chunks of a page",
         djvu_file(form("DJVU", chunk("Sjbz", "xy") + "AT&T" + info(600))),
         djvu_file(form("DJVU", chunk("Sjbz", "xy") + "AT&T" + info(300))),
         {600}},
        {"marker between two top-level forms",
         djvu_file(form("DJVU", info(600)) + "AT&T" + form("DJVU", info(150))),
         djvu_file(form("DJVU", info(300)) + "AT&T" + form("DJVU", info(300))),
         {600, 150}},
        // header at 4, so the data ends at 2^31 - 1 and the next header would be at 2^31
        {"data ending at the last offset ends the walk",
         djvu_file(raw_chunk("JUNK", 0x7FFFFFFFu - 12, "") + single_page(600)),
         djvu_file(raw_chunk("JUNK", 0x7FFFFFFFu - 12, "") + single_page(600)),
         {}},
        {"INFO at the top level",
         djvu_file(info(600) + form("DJVU", info(150))),
         djvu_file(info(300) + form("DJVU", info(300))),
         {600, 150}},
        {"INFO directly inside the document form",
         djvu_file(form("DJVM", info(600) + form("DJVU", info(150)))),
         djvu_file(form("DJVM", info(300) + form("DJVU", info(300)))),
         {600, 150}},
        {"two INFO chunks in one page",
         djvu_file(form("DJVU", info(600) + info(72))),
         djvu_file(form("DJVU", info(300) + info(300))),
         {600, 72}},
        {"other form types are passed over whole",
         djvu_file(form("DJVM", form("DJVI", info(600)) + form("THUM", info(600)) +
                                    form("BM44", info(600)) + form("DJVU", info(150)))),
         djvu_file(form("DJVM", form("DJVI", info(600)) + form("THUM", info(600)) +
                                    form("BM44", info(600)) + form("DJVU", info(300)))),
         {150}},
        {"old value 65535", single_page(65535), single_page(300), {65535}},
        {"old value equal to the new one", single_page(300), single_page(300), {300}},
        {"INFO longer than 10 bytes",
         djvu_file(form("DJVU", chunk("INFO", info_data(600) + "more"))),
         djvu_file(form("DJVU", chunk("INFO", info_data(300) + "more"))),
         {600}},
        {"INFO of exactly 8 bytes",
         djvu_file(form("DJVU", chunk("INFO", info_data(600).substr(0, 8)))),
         djvu_file(form("DJVU", chunk("INFO", info_data(300).substr(0, 8)))),
         {600}},
        {"forms nested 64 deep", nested_pages(64, info(600)), nested_pages(64, info(300)), {600}},
        // An INFO that ends exactly where its page form ends, and the next page's header follows.
        {"INFO ending at its page form's end",
         djvu_file(form("DJVM", raw_chunk("FORM", 4 + 8 + 10, "DJVU" + info(600)) +
                                    form("DJVU", info(150)))),
         djvu_file(form("DJVM", raw_chunk("FORM", 4 + 8 + 10, "DJVU" + info(300)) +
                                    form("DJVU", info(300)))),
         {600, 150}},
    };
    for (const walk_case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string path = dir.file("doc.djvu", c.before);
        const run_result r = run_tessrez({path, std::to_string(dpi)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, change_lines(path, c.old_values, dpi));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(path), c.after);
    }
}

// Documents whose walk fails: the report, and the file as the failure leaves it.
struct failure_case {
    const char *name;
    std::string before;
    std::string message;
    std::string after;
    std::vector<int> old_values; // pages rewritten before the failure
};

// depth page forms inside one another, with an INFO in the innermost, built in one pass.
std::string deep_nesting(std::size_t depth)
{
    const std::string inner = info(600);
    const std::size_t length = 4 + 12 * depth + inner.size();
    std::string doc = "AT&T";
    doc.reserve(length);
    for (std::size_t i = 0; i < depth; ++i)
        doc += "FORM" + be32(static_cast<std::uint32_t>(length - (4 + 12 * i) - 8)) + "DJVU";
    return doc + inner;
}

// 299 bytes that the walk fuzzer found: a bundle whose third page form holds INFO chunks that run
// past it, and past the document form.
const char fuzzed_overlap_hex[] = "41542654464f524d00000102444a564d4449524d00000037810003000000"
                                  "508a1ffa84eb000001efc4d27373bd5fb691a663b605ac3dd6e250913079"
                                  "c8a2d8cffb0d3f00464f524d0000002e444a5655494e464f0000000a0040"
                                  "003018005a021601536a627a0000001081faba6b5db7ffffffffb152fff4"
                                  "697f464f524d00000049444a5655494e464f0000000a0020001818009600"
                                  "1601536a627a0000001091faba6b5db7ec54496bb152fff4697f464f524d"
                                  "00000049444a5655494e464f0000000a00200018180096005655494e464f"
                                  "0000000a00400030180058021601536a627a0000001081faba6b5db7ec54"
                                  "496bb152fff4697f464f524d00000049444a5655494e464f0000000a0040"
                                  "494e464fffffffff0000000a001a004a0102002000188afe43fa7f42fa";

std::string from_hex(const std::string &hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// A bundle of two pages whose first page form holds 8 bytes of an INFO that claims 10.
std::string raw_past_form(std::uint32_t held)
{
    return djvu_file(
        form("DJVM", raw_chunk("FORM", 4 + 8 + held,
                               "DJVU" + raw_chunk("INFO", 10, info_data(600).substr(0, held))) +
                         form("DJVU", info(150))));
}

TEST(Failures, HostileAndDamagedDocuments)
{
    const std::string cut_book = djvu_file(raw_chunk(
        "FORM", 1000, "DJVM" + form("DJVU", info(600)) + form("DJVU", info(150)) + "FORM\0\0"));
    const std::string cut_book_after = djvu_file(raw_chunk(
        "FORM", 1000, "DJVM" + form("DJVU", info(300)) + form("DJVU", info(300)) + "FORM\0\0"));
    // A bundle of two pages; page 1's INFO claims 10 bytes, but its form ends after 4 of them.
    const std::string overlapping_pages = djvu_file(
        form("DJVM", chunk("DIRM", "dirm") +
                         raw_chunk("FORM", 4 + 8 + 4,
                                   "DJVU" + raw_chunk("INFO", 10, info_data(600).substr(0, 4))) +
                         form("DJVU", info(150) + chunk("Sjbz", "xy"))));
    const std::string fuzzed = from_hex(fuzzed_overlap_hex);
    std::string fuzzed_after = fuzzed;
    fuzzed_after.replace(94, 2, "\x2C\x01"); // the first two pages' fields, 602 and 150 dpi
    fuzzed_after.replace(148, 2, "\x2C\x01");
    const std::string short_info_page = [](std::size_t n) {
        return djvu_file(form("DJVU", chunk("INFO", std::string(n, '\x58')) + info(600)));
    }(0);
    const failure_case cases[] = {
        {"1 byte", "A", "Premature end of file", "A", {}},
        {"3 bytes", "AT&", "Premature end of file", "AT&", {}},
        {"4 bytes that are not the marker", "FORM", "Premature end of file", "FORM", {}},
        {"7 bytes",
         std::string("FORM\0\0\0", 7),
         "Premature end of file",
         std::string("FORM\0\0\0", 7),
         {}},
        {"header cut after the marker",
         std::string("AT&TFORM\0\0", 10),
         "Premature end of file",
         std::string("AT&TFORM\0\0", 10),
         {}},
        {"form type past the end",
         djvu_file(raw_chunk("FORM", 4, "")),
         "Premature end of file",
         djvu_file(raw_chunk("FORM", 4, "")),
         {}},
        {"form longer than the file: earlier pages stay rewritten",
         cut_book,
         "Premature end of file",
         cut_book_after,
         {600, 150}},
        // the page's resolution bytes are at 30 and 31
        {"resolution bytes past the end",
         single_page(600).substr(0, 27),
         "Cannot read",
         single_page(600).substr(0, 27),
         {}},
        {"only the low resolution byte present",
         single_page(600).substr(0, 31),
         "Cannot read",
         single_page(600).substr(0, 31),
         {}},
        // a form of 3 bytes cannot hold its type: the type would be read from what follows it
        {"form shorter than its type",
         djvu_file(raw_chunk("FORM", 3, "DJV") + std::string(1, '\0') + single_page(600)),
         "Invalid chunk length",
         djvu_file(raw_chunk("FORM", 3, "DJV") + std::string(1, '\0') + single_page(600)),
         {}},
        {"negative length",
         djvu_file(raw_chunk("JUNK", 0xFFFFFFF8u, "") + single_page(600)),
         "Invalid chunk length",
         djvu_file(raw_chunk("JUNK", 0xFFFFFFF8u, "") + single_page(600)),
         {}},
        {"negative form length",
         djvu_file(raw_chunk("FORM", 0x80000000u, "DJVU" + info(600))),
         "Invalid chunk length",
         djvu_file(raw_chunk("FORM", 0x80000000u, "DJVU" + info(600))),
         {}},
        {"length past the offset range",
         djvu_file(raw_chunk("JUNK", 0x7FFFFFFFu, "")),
         "Invalid chunk length",
         djvu_file(raw_chunk("JUNK", 0x7FFFFFFFu, "")),
         {}},
        // header at 4, so the data would end at 2^31
        {"data ending one past the offset range",
         djvu_file(raw_chunk("JUNK", 0x7FFFFFFFu - 11, "")),
         "Invalid chunk length",
         djvu_file(raw_chunk("JUNK", 0x7FFFFFFFu - 11, "")),
         {}},
        // the INFO data starts at 24; its length must be refused before its bytes are touched
        {"INFO whose length runs past the offset range",
         djvu_file(form("DJVU", raw_chunk("INFO", 0x7FFFFFFFu - 23, info_data(600)))),
         "Invalid chunk length",
         djvu_file(form("DJVU", raw_chunk("INFO", 0x7FFFFFFFu - 23, info_data(600)))),
         {}},
        {"INFO of 0 bytes", short_info_page, "INFO chunk too short", short_info_page, {}},
        {"INFO of 5 bytes",
         djvu_file(form("DJVU", chunk("INFO", info_data(600).substr(0, 5)) + info(600))),
         "INFO chunk too short",
         djvu_file(form("DJVU", chunk("INFO", info_data(600).substr(0, 5)) + info(600))),
         {}},
        {"INFO of 7 bytes after a rewritten page",
         djvu_file(form("DJVM", form("DJVU", info(150)) +
                                    form("DJVU", chunk("INFO", info_data(600).substr(0, 7))))),
         "INFO chunk too short",
         djvu_file(form("DJVM", form("DJVU", info(300)) +
                                    form("DJVU", chunk("INFO", info_data(600).substr(0, 7))))),
         {150}},
        {"forms nested 65 deep",
         nested_pages(65, info(600)),
         "Forms nested too deeply",
         nested_pages(65, info(600)),
         {}},
        {"forms nested 200,000 deep",
         deep_nesting(200000),
         "Forms nested too deeply",
         deep_nesting(200000),
         {}},
        // A chunk whose data runs past the form around it: its bytes 6 and 7 are a neighbour's.
        // Here they are "RM" of the next page's FORM identifier, which reads as 19794 dpi.
        {"INFO running past its page form into the next page",
         overlapping_pages,
         "Invalid chunk length",
         overlapping_pages,
         {}},
        {"resolution field one byte past its page form's end",
         djvu_file(
             form("DJVM", raw_chunk("FORM", 4 + 8 + 7,
                                    "DJVU" + raw_chunk("INFO", 10, info_data(600).substr(0, 7))) +
                              form("DJVU", info(150)))),
         "Invalid chunk length",
         djvu_file(
             form("DJVM", raw_chunk("FORM", 4 + 8 + 7,
                                    "DJVU" + raw_chunk("INFO", 10, info_data(600).substr(0, 7))) +
                              form("DJVU", info(150)))),
         {}},
        // An INFO that claims 10 bytes in a page form that holds 8 of them: its field would end
        // exactly at the form's end, but the chunk runs past it into the next page's header.
        {"INFO two bytes past its page form's end",
         raw_past_form(8),
         "Invalid chunk length",
         raw_past_form(8),
         {}},
        // A page form running past its document form is refused at its header, wherever its INFO
        // lies: beyond the document, inside both, or one inside both and one outside.
        {"page form past its document form, its INFO beyond the document",
         djvu_file(raw_chunk("FORM", 4 + 8 + 4, "DJVM" + form("DJVU", info(600)))),
         "Invalid chunk length",
         djvu_file(raw_chunk("FORM", 4 + 8 + 4, "DJVM" + form("DJVU", info(600)))),
         {}},
        {"page form past its document form, its INFO inside both",
         djvu_file(raw_chunk("FORM", 4 + 8 + 4 + 18 + 4,
                             "DJVM" + form("DJVU", info(600) + chunk("Sjbz", "xyzw")))),
         "Invalid chunk length",
         djvu_file(raw_chunk("FORM", 4 + 8 + 4 + 18 + 4,
                             "DJVM" + form("DJVU", info(600) + chunk("Sjbz", "xyzw")))),
         {}},
        {"page form past its document form: an INFO inside both, then one outside",
         djvu_file(raw_chunk("FORM", 4 + 8 + 4 + 18, "DJVM" + form("DJVU", info(150) + info(600)))),
         "Invalid chunk length",
         djvu_file(raw_chunk("FORM", 4 + 8 + 4 + 18, "DJVM" + form("DJVU", info(150) + info(600)))),
         {}},
        // Any chunk that runs past its form, not only an INFO: an image chunk 100 bytes past its
        // page, after the page's field was rewritten.
        {"image chunk running past its page form",
         djvu_file(
             form("DJVM", raw_chunk("FORM", 4 + 18 + 8 + 4,
                                    "DJVU" + info(150) + raw_chunk("BG44", 104, "wave")) +
                              form("DJVU", info(600) + chunk("BG44", std::string(100, 'w'))))),
         "Invalid chunk length",
         djvu_file(
             form("DJVM", raw_chunk("FORM", 4 + 18 + 8 + 4,
                                    "DJVU" + info(300) + raw_chunk("BG44", 104, "wave")) +
                              form("DJVU", info(600) + chunk("BG44", std::string(100, 'w'))))),
         {150}},
        // A form too short to hold its type: the type would be read from the next header.
        {"form of length 0 between pages",
         djvu_file(form("DJVM", form("DJVU", info(150)) + raw_chunk("FORM", 0, "") +
                                    form("DJVU", info(600)))),
         "Invalid chunk length",
         djvu_file(form("DJVM", form("DJVU", info(300)) + raw_chunk("FORM", 0, "") +
                                    form("DJVU", info(600)))),
         {150}},
        {"form of length 2 between pages",
         djvu_file(form("DJVM", form("DJVU", info(150)) + raw_chunk("FORM", 2, "DJ") +
                                    form("DJVU", info(600)))),
         "Invalid chunk length",
         djvu_file(form("DJVM", form("DJVU", info(300)) + raw_chunk("FORM", 2, "DJ") +
                                    form("DJVU", info(600)))),
         {150}},
        // Forms that overlap so that each doubled the work of the walk as it was: refused at the
        // first one.
        {"31 doubling forms",
         doubling_document(31),
         "Invalid chunk length",
         doubling_document(31),
         {}},
        // Found by fuzzing: the third page's INFO runs past its form into a header that the walk
        // of the document reads later, whose invalid length a rewrite would have made valid.
        {"fuzzer's overlapping pages", fuzzed, "Invalid chunk length", fuzzed_after, {602, 150}},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::string path = dir.file("doc.djvu", c.before);
        const run_result r = run_tessrez({path, "300"});
        EXPECT_EQ(r.status, 10);
        EXPECT_EQ(r.out, change_lines(path, c.old_values, 300));
        EXPECT_EQ(r.err, report(c.message, path));
        EXPECT_EQ(read_file(path), c.after);
    }
}

TEST(Failures, DocumentCutAtEveryOffset)
{
    const int dpi = 300;
    const std::string whole = bundle({600, 150, 1200});
    scratch_dir dir;
    const std::string complete_path = dir.file("complete.djvu", whole);
    ASSERT_EQ(run_tessrez({complete_path, std::to_string(dpi)}).status, 0);
    const std::string complete = read_file(complete_path);
    // The pages' resolution fields, in file order (the shared-data form's INFO is not a page's).
    std::vector<std::size_t> fields;
    for (std::size_t o : info_field_offsets(whole))
        if (complete.substr(o, 2) != whole.substr(o, 2))
            fields.push_back(o);
    ASSERT_EQ(fields.size(), 3u);
    // The document ends with a thumbnail form, whose type is the last thing the walk reads.
    const std::size_t thumbnails_unread_from = whole.rfind("THUM") + 4;
    ASSERT_EQ(whole.size() - thumbnails_unread_from, 8 + 9 + 1u);

    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        const std::string before = whole.substr(0, n);
        const std::string path = dir.file("cut.djvu", before);
        const run_result r = run_tessrez({path, std::to_string(dpi)});
        const std::string after = read_file(path);
        EXPECT_EQ(damage(before, complete.substr(0, n), after), "");
        if (n == 0 || n == 4) { // nothing, or only the marker
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            continue;
        }
        // A cut inside data the walk never reads (the thumbnail form's contents and its pad byte)
        // leaves a walk that completes; every other cut is reported.
        if (n >= thumbnails_unread_from) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(after, complete.substr(0, n));
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
            continue;
        }
        EXPECT_EQ(r.status, 10);
        EXPECT_TRUE(r.err == report("Premature end of file", path) ||
                    r.err == report("Cannot read", path))
            << r.err;
        // One line per rewritten field, and the rewritten fields are the first ones in the file.
        std::size_t rewritten = 0;
        for (std::size_t o : fields)
            if (o + 2 <= n && after.substr(o, 2) != before.substr(o, 2))
                ++rewritten;
        EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')),
                  rewritten);
        for (std::size_t i = rewritten; i < fields.size() && fields[i] + 2 <= n; ++i)
            EXPECT_EQ(after.substr(fields[i], 2), before.substr(fields[i], 2));
    }
}

// A name is the argument as typed: on Windows it is taken from the UTF-16 command line and the file
// opened by that name, and the lines and reports hold it in UTF-8 when they go to a file or a pipe.
TEST(Names, EveryNameAFileCanHaveIsOpenedAndPrintedAsTyped)
{
    for (const char *name : names_of_every_script) {
        SCOPED_TRACE(name);
        scratch_dir dir;
        const std::string path = dir.file(name, bundle({600, 150}));
        run_result r = run_tessrez({path, "300"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, change_lines(path, {600, 150}, 300));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(path), bundle({300, 300}));

        const std::string missing = dir.path + "/нет " + name;
        r = run_tessrez({missing, "300"});
        EXPECT_EQ(r.status, 10);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, report("Cannot open djvu file.", missing, ENOENT));
    }
}

TEST(Failures, FileThatCannotBeOpenedNamesTheError)
{
    scratch_dir dir;
    const std::string missing = dir.path + "/missing.djvu";
    run_result r = run_tessrez({missing, "300"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report("Cannot open djvu file.", missing, ENOENT));
    EXPECT_FALSE(access(missing.c_str(), F_OK) == 0) << "the file must never be created";

    // The Windows runtime refuses to open a directory as a file with "access denied".
    r = run_tessrez({dir.path, "300"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              report("Cannot open djvu file.", dir.path, tool_is_windows() ? EACCES : EISDIR));
}

TEST(Failures, FileThatCannotBePositionedIsReported)
{
    LINUX_ONLY("Windows has no FIFOs in the file system");
    scratch_dir dir;
    const std::string fifo = dir.path + "/pipe.djvu";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const run_result r = run_tessrez({fifo, "300"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report("Cannot seek through file.", fifo, ESPIPE));
}

// Sparse files at the edge of the offset range: only the bytes written here take disk space.
std::string sparse_file(const scratch_dir &dir, off_t size,
                        const std::vector<std::pair<off_t, std::string>> &pieces)
{
    const std::string path = dir.path + "/big.djvu";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    for (const auto &[at, bytes] : pieces)
        EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return path;
}

std::string read_at(const std::string &path, off_t at, std::size_t n)
{
    std::string s(n, '\0');
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, s.data(), n, at), static_cast<ssize_t>(n));
    close(fd);
    return s;
}

TEST(LargeFiles, SizesAtTheEdgeOfTheOffsetRange)
{
    // AT&T, FORM:DJVM over the whole file, one chunk of filler, then a page that ends the file:
    // its INFO, or an odd chunk whose data ends on the file's last byte, so that the next header
    // of every range would be at 2^31.
    const std::string even_page = form("DJVU", info(600));
    const std::string odd_page =
        raw_chunk("FORM", 4 + 18 + 11, "DJVU" + info(600) + raw_chunk("TXTz", 3, "abc"));
    const struct {
        const char *name;
        std::int64_t size;
        std::string page;
        bool walked;
    } cases[] = {
        {"2^31 - 2 bytes, the field four bytes before the end", (std::int64_t{1} << 31) - 2,
         even_page, true},
        {"2^31 - 1 bytes, odd data ending on the last byte", (std::int64_t{1} << 31) - 1, odd_page,
         true},
        {"2^31 bytes", std::int64_t{1} << 31, even_page, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        const std::int64_t page_at = c.size - static_cast<std::int64_t>(c.page.size());
        const std::string head =
            "AT&T" + raw_chunk("FORM", static_cast<std::uint32_t>(c.size - 12), "DJVM") +
            raw_chunk("JUNK", static_cast<std::uint32_t>(page_at - 24), "");
        const std::string path = sparse_file(dir, c.size, {{0, head}, {page_at, c.page}});
        struct stat before {
        };
        ASSERT_EQ(stat(path.c_str(), &before), 0);

        const run_result r = run_tessrez({path, "300"});
        EXPECT_EQ(r.status, c.walked ? 0 : 10);
        EXPECT_EQ(r.out, c.walked ? change_lines(path, {600}, 300) : "");
        EXPECT_EQ(r.err, c.walked ? "" : report("File too large", path));
        struct stat after {
        };
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, c.size);
        EXPECT_EQ(after.st_blocks, before.st_blocks);
        EXPECT_EQ(read_at(path, 0, head.size()), head);
        std::string page_after = c.page;
        if (c.walked) {
            page_after[8 + 4 + 8 + 6] = '\x2C'; // the INFO field, low byte first
            page_after[8 + 4 + 8 + 7] = '\x01';
        }
        EXPECT_EQ(read_at(path, page_at, c.page.size()), page_after);
    }
}

} // namespace

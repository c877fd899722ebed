// The rules of --check and --policy, read and applied in isolation: each kind of rule against
// pages on and just past each of its bounds, the refusals of rules and policy lines with their
// reasons, and the line of a policy that gives a file its rule.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tree/find/finder.h"
#include "tree/rules/check_rule.h"

namespace
{

check_rule rule_of(const std::string &text)
{
    check_rule rule;
    std::string why;
    EXPECT_TRUE(read_check_rule(text, &rule, &why)) << text << ": " << why;
    return rule;
}

// An A4 page at 300 dpi is 2480.3 x 3507.9 pixels: within 2% its width is 2431 to 2529 pixels
// and its height 3438 to 3578. A letter page at 300 dpi is 2550 x 3300.
TEST(CheckRule, EachKindHoldsOnItsBoundsAndBreaksJustPastThem)
{
    const struct {
        const char *rule;
        std::int32_t width, height, dpi;
        const char *breaks; // empty: the page passes
    } cases[] = {
        // one value, and a set of them
        {"600", 100, 100, 600, ""},
        {"600", 100, 100, 599, "not 600"},
        {"600", 100, 100, 601, "not 600"},
        {"300,400,600", 100, 100, 400, ""},
        {"300,400,600", 100, 100, 401, "not 300,400,600"},
        {"300,400,600", 100, 100, 299, "not 300,400,600"},
        // a range holds both its ends
        {"290-310", 100, 100, 290, ""},
        {"290-310", 100, 100, 310, ""},
        {"290-310", 100, 100, 289, "not 290-310"},
        {"290-310", 100, 100, 311, "not 290-310"},
        // open ranges
        {"300-", 100, 100, 300, ""},
        {"300-", 100, 100, 65535, ""},
        {"300-", 100, 100, 299, "not 300-"},
        {"-600", 100, 100, 600, ""},
        {"-600", 100, 100, 0, ""},
        {"-600", 100, 100, 601, "not -600"},
        {"150,290-310,600-", 100, 100, 1200, ""},
        {"150,290-310,600-", 100, 100, 599, "not 150,290-310,600-"},
        // fit: at the default 2%, each side on and past its bounds, in both orientations
        {"fit:a4", 2480, 3508, 300, ""},
        {"fit:a4", 3508, 2480, 300, ""},
        {"fit:a4", 2529, 3508, 300, ""},
        {"fit:a4", 3508, 2529, 300, ""},
        {"fit:a4", 2431, 3508, 300, ""},
        {"fit:a4", 2480, 3578, 300, ""},
        {"fit:a4", 2530, 3508, 300, "measures 8.43x11.69 inches, not a4 within 2%"},
        {"fit:a4", 3508, 2530, 300, "measures 11.69x8.43 inches, not a4 within 2%"},
        {"fit:a4", 2430, 3508, 300, "measures 8.10x11.69 inches, not a4 within 2%"},
        {"fit:a4", 2480, 3579, 300, "measures 8.27x11.93 inches, not a4 within 2%"},
        {"fit:a4", 2480, 3508, 600, "measures 4.13x5.85 inches, not a4 within 2%"},
        {"fit:a4", 2480, 3508, 0, "has no size at 0 dpi, not a4 within 2%"},
        // with a tolerance of its own: 5% takes 2362 to 2604 pixels, 0% only the exact size
        {"fit:a4:5%", 2530, 3508, 300, ""},
        {"fit:a4:5%", 2604, 3508, 300, ""},
        {"fit:a4:5%", 3508, 2604, 300, ""},
        {"fit:a4:5%", 2605, 3508, 300, "measures 8.68x11.69 inches, not a4 within 5%"},
        {"fit:a4:1.5", 2517, 3508, 300, ""},
        {"fit:a4:1.5", 2518, 3508, 300, "measures 8.39x11.69 inches, not a4 within 1.5%"},
        {"fit:8.5x11in:0%", 2550, 3300, 300, ""},
        {"fit:8.5x11in:0%", 2551, 3300, 300, "measures 8.50x11.00 inches, not 8.5x11in within 0%"},
        // one of several sizes; a width alone
        {"fit:a4,letter", 2550, 3300, 300, ""},
        {"fit:a4,letter", 3300, 2550, 300, ""},
        {"fit:a4,letter,legal", 2550, 3000, 300,
         "measures 8.50x10.00 inches, not a4, letter or legal within 2%"},
        {"fit:6in", 1800, 99, 300, ""},
        {"fit:6in", 1837, 99, 300, "measures 6.12x0.33 inches, not 6in within 2%"},
        // kinds joined: each must hold, and the first broken is told
        {"300,600+fit:a4", 2480, 3508, 300, ""},
        {"300,600+fit:a4", 4961, 7016, 600, ""},
        {"300,600+fit:a4", 2480, 3508, 400, "not 300,600"},
        {"300,600+fit:a4", 2480, 3508, 600, "measures 4.13x5.85 inches, not a4 within 2%"},
        {"fit:a4+300", 2480, 3508, 600, "measures 4.13x5.85 inches, not a4 within 2%"},
        {"fit:a4+300-", 4961, 7016, 600, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + " at " + std::to_string(c.dpi));
        EXPECT_EQ(page_breaks(rule_of(c.rule), c.width, c.height, c.dpi), c.breaks);
    }
}

// A rule that cannot be read is refused with what is wrong with it.
TEST(CheckRule, RulesThatCannotBeReadAreRefusedWithTheirReason)
{
    const struct {
        const char *rule, *why;
    } cases[] = {
        {"", "the rule is empty"},
        {"abc", "'abc' is not a value from 0 to 65535 or a range of them (600, 290-310, 300-, "
                "-600)"},
        {"300,,600", "'' is not a value from 0 to 65535 or a range of them (600, 290-310, 300-, "
                     "-600)"},
        {"-", "'-' is not a value from 0 to 65535 or a range of them (600, 290-310, 300-, -600)"},
        {"70000", "'70000' is not a value from 0 to 65535 or a range of them (600, 290-310, "
                  "300-, -600)"},
        {"300-200", "the range '300-200' holds no value: its least is above its most"},
        {"1-2-3", "'1-2-3' is not a value from 0 to 65535 or a range of them (600, 290-310, "
                  "300-, -600)"},
        {"300++600", "the rule '300++600' has an empty kind between its '+'"},
        {"600+", "the rule '600+' has an empty kind between its '+'"},
        {"fit:", "fit: takes paper names (a0 to a7, b3 to b6, letter, legal, tabloid), widths "
                 "and heights with a unit (210x297mm, 8.5x11in) or widths with a unit (6in), "
                 "separated by commas, not ''"},
        {"fit:a9", "fit: takes paper names (a0 to a7, b3 to b6, letter, legal, tabloid), widths "
                   "and heights with a unit (210x297mm, 8.5x11in) or widths with a unit (6in), "
                   "separated by commas, not 'a9'"},
        {"fit:a4:60%", "the tolerance of fit: must be a percentage from 0 to 50 (2%, 1.5%), not "
                       "'60%'"},
        {"fit:a4:two", "the tolerance of fit: must be a percentage from 0 to 50 (2%, 1.5%), not "
                       "'two'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        check_rule rule;
        std::string why;
        EXPECT_FALSE(read_check_rule(c.rule, &rule, &why));
        EXPECT_EQ(why, c.why);
    }
}

// A policy's lines: blank lines and comments read past, blanks or tabs between the pattern and
// the rule, a line end of either kind; a line that is not PATTERN RULE is refused by its number.
TEST(CheckRule, APolicyIsReadLineByLineAndALineThatCannotBeIsNamed)
{
    check_policy policy;
    std::string why;
    ASSERT_TRUE(read_policy("# an archive\n\nbooks/**  600\r\n  \t\n\tmaps/*\t300-400+fit:a3:3%\n"
                            "  # the rest\n*.djv 300",
                            &policy, &why))
        << why;
    ASSERT_EQ(policy.lines.size(), 3u);
    EXPECT_EQ(policy.lines[0].pattern, "books/**");
    EXPECT_EQ(policy.lines[0].rule.text, "600");
    EXPECT_EQ(policy.lines[0].number, 3u);
    EXPECT_EQ(policy.lines[1].pattern, "maps/*");
    EXPECT_EQ(policy.lines[1].rule.text, "300-400+fit:a3:3%");
    EXPECT_EQ(policy.lines[1].rule.parts.size(), 2u);
    EXPECT_EQ(policy.lines[1].number, 5u);
    EXPECT_EQ(policy.lines[2].pattern, "*.djv");
    EXPECT_EQ(policy.lines[2].number, 7u);

    const struct {
        const char *text, *why;
    } refused[] = {
        {"books 600\nmaps\n", "line 2: 'maps' has no rule: a line is PATTERN RULE"},
        {"books 600 extra", "line 1: 'books 600 extra' holds more than PATTERN RULE (a pattern or "
                            "a rule holds no blank)"},
        {"# maps\nmaps fit:a9\n", "line 2: fit: takes paper names (a0 to a7, b3 to b6, letter, "
                                  "legal, tabloid), widths and heights with a unit (210x297mm, "
                                  "8.5x11in) or widths with a unit (6in), separated by commas, "
                                  "not 'a9'"},
        {"books 300-200", "line 1: the range '300-200' holds no value: its least is above its "
                          "most"},
        {"# nothing\n\n", "no line gives a rule"},
        {"", "no line gives a rule"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.text);
        check_policy p;
        std::string reason;
        EXPECT_FALSE(read_policy(c.text, &p, &reason));
        EXPECT_EQ(reason, c.why);
    }
}

// The first line whose pattern takes a file gives its rule, a pattern taking a file as
// --exclude would leave it out: by its path below its PATH, its name, or a folder it is in, at
// any depth with * or **. A file that no line takes has none.
TEST(CheckRule, TheFirstLineThatTakesAFileGivesItsRule)
{
    check_policy policy;
    std::string why;
    ASSERT_TRUE(
        read_policy("books/rare/** 300\nbooks/** 600\nmaps 400\n**/*.djv 150\n", &policy, &why))
        << why;
    const struct {
        const char *path;
        std::size_t below; // the length of the PATH and its slash; 0 for a path not walked to
        const char *rule;  // null: none
    } cases[] = {
        {"archive/books/rare/x.djvu", 8, "300"}, {"archive/books/rare/deep/er/x.djvu", 8, "300"},
        {"archive/books/x.djvu", 8, "600"},      {"archive/books/a/b/c/x.djvu", 8, "600"},
        {"archive/maps/x.djvu", 8, "400"},      // the folder's name
        {"archive/old/maps/x.djvu", 8, "400"},  // at any depth
        {"archive/maps.djvu", 8, nullptr},      // a name is matched whole
        {"archive/letters/x.djv", 8, "150"},    // ** across folders
        {"archive/letters/x.djvu", 8, nullptr}, // no line takes it
        {"archive/x.djvu", 8, nullptr},         // nor this
        {"books/rare/x.djvu", 0, "300"},        // a listed path: each end of it
        {"/srv/scans/books/x.djvu", 0, "600"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const check_rule *rule = rule_of_file(policy, c.path, c.below);
        if (c.rule == nullptr) {
            EXPECT_EQ(rule, nullptr) << rule->text;
        } else {
            ASSERT_NE(rule, nullptr);
            EXPECT_EQ(rule->text, c.rule);
        }
    }
    // a pattern of folders only takes no file of that name; --check's one line takes every file
    EXPECT_FALSE(pattern_takes_file("x.djvu/", "t/x.djvu", 2));
    EXPECT_TRUE(pattern_takes_file("t/", "t/t/x.djvu", 2));
    check_policy every;
    every.lines.resize(1);
    every.lines[0].rule = rule_of("600");
    EXPECT_EQ(rule_of_file(every, "anything/at/all.djvu", 0), &every.lines[0].rule);
}

} // namespace

// tessrez-tree's sizes of paper inside the test process: the sizes --fit reads, the value at which
// a page fits one, and the paper a page measures.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tree/rules/paper.h"

namespace
{

// Sizes as --fit reads them, in 1/254000 inch: a millimetre is 10000, an inch 254000.
TEST(Paper, SizesAreReadExactlyOrRefused)
{
    const struct {
        const char *text;
        std::int64_t width, height; // 0, 0: refused
    } cases[] = {
        {"a3", 2970000, 4200000},
        {"A4", 2100000, 2970000},
        {"a5", 1480000, 2100000},
        {"a0", 8410000, 11890000},
        {"a1", 5940000, 8410000},
        {"A2", 4200000, 5940000},
        {"a6", 1050000, 1480000},
        {"a7", 740000, 1050000},
        {"b3", 3530000, 5000000},
        {"b6", 1250000, 1760000},
        {"B4", 2500000, 3530000},
        {"b5", 1760000, 2500000},
        {"Letter", 2159000, 2794000},
        {"legal", 2159000, 3556000},
        {"TABLOID", 2794000, 4318000},
        {"210x297mm", 2100000, 2970000},
        {"8.5x11in", 2159000, 2794000},
        {"21x29.7cm", 2100000, 2970000},
        {"297X210MM", 2970000, 2100000},
        {"6in", 1524000, 0},
        {"150mm", 1500000, 0},
        {"0.001mm", 10, 0},
        // refused: no unit, an unknown name or unit, a side of nothing or of 0, signs,
        // exponents, blanks, a third side, numbers of other scripts
        {"a8", 0, 0},
        {"c4", 0, 0},
        {"210x297", 0, 0},
        {"210x297pt", 0, 0},
        {"x297mm", 0, 0},
        {"210xmm", 0, 0},
        {"0x297mm", 0, 0},
        {"0in", 0, 0},
        {"-6in", 0, 0},
        {"+6in", 0, 0},
        {"1e2mm", 0, 0},
        {"6 in", 0, 0},
        {"1x2x3mm", 0, 0},
        {".5in", 0, 0},
        {"5.in", 0, 0},
        {"1.2.3in", 0, 0},
        {"in", 0, 0},
        {"", 0, 0},
        {"inf in", 0, 0},
        {"nanin", 0, 0},
        {"200000in", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        paper_size size;
        const bool read = read_paper_size(c.text, &size);
        EXPECT_EQ(read, c.width != 0);
        if (read) {
            EXPECT_EQ(size.width, c.width);
            EXPECT_EQ(size.height, c.height);
            EXPECT_EQ(size.text, c.text);
        }
    }
}

// Each page's value, worked out by hand from round(max(width / W, height / H)) with W and H in
// inches and turned to the page, halves up; or round(width / W) for a width alone.
TEST(Paper, EachPageGetsTheValueAtWhichItFitsThePaper)
{
    const struct {
        const char *size;
        std::int32_t width, height;
        std::int64_t dpi;
    } cases[] = {
        {"letter", 2550, 3300, 300}, // 2550 / 8.5 = 300 = 3300 / 11
        {"letter", 3300, 2550, 300}, // landscape: the paper turned, 3300 / 11 = 300
        {"letter", 2550, 3000, 300}, // a cropped page: its width decides
        {"letter", 2000, 3300, 300}, // and here its height: 3300 / 11
        {"a4", 2480, 3508, 300},     // 2480 / 8.2677 = 299.96, 3508 / 11.6929 = 300.01
        {"a4", 3508, 2480, 300},     // the same page on its side
        {"a4", 1000, 1000, 121},     // square: 1000 / 8.2677 = 120.95 over 1000 / 11.69
        {"A4", 10, 14, 1},           // tiny: 1.21 (out of range for a run)
        {"a3", 65535, 65535, 5605},  // huge and square: 65535 / 11.6929 = 5604.68
        {"6in", 1503, 1, 251},       // a width alone: 250.5, a half, rounds up
        {"6in", 1497, 60000, 250},   // 249.5 up; the height means nothing
        {"254mm", 2505, 10, 251},    // 10 inches: 250.5 up
        {"25.4cm", 2495, 10, 250},   // 249.5 up
        {"8.5x11in", 2550, 3300, 300},
        {"210x297mm", 2480, 3508, 300},
        {"297x210mm", 2480, 3508, 300}, // a size given landscape is turned to the page too
        {"b5", 2079, 2953, 300},        // 2079 / 6.9291 = 300.04, 2953 / 9.8425 = 300.03
        {"legal", 2550, 4200, 300},     // 4200 / 14 = 300
        {"tabloid", 5100, 3300, 300},   // 5100 / 17 = 300, 3300 / 11 = 300
        {"a5", 1748, 2480, 300},        // 1748 / 5.8268 = 299.99, 2480 / 8.2677 = 299.96
        {"a6", 1240, 1748, 300},        // 1240 / 4.1339 = 299.96, 1748 / 5.8268 = 299.99
        {"b4", 2953, 4169, 300},        // 2953 / 9.8425 = 300.03, 4169 / 13.8976 = 299.98
        {"letter", 0, 3300, 300},       // a page of no width: its height alone
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        paper_size size;
        ASSERT_TRUE(read_paper_size(c.size, &size));
        EXPECT_EQ(fitting_dpi(size, c.width, c.height), c.dpi);
    }
}

// The paper a page measures at its resolution: both sides within 2% of the paper's, either way.
TEST(Paper, APageMeasuresAPaperWithinTwoPercent)
{
    const struct {
        std::int32_t width, height, dpi;
        const char *paper;
    } cases[] = {
        {2480, 3508, 300, "a4"},
        {3508, 2480, 300, "a4"},
        {2480, 3508, 72, ""},
        {595, 842, 72, "a4"},
        {2550, 3300, 300, "letter"},
        {3300, 2550, 300, "letter"},
        // a4's width at 300 dpi is 2480.3 pixels, its height 3507.9; 2% is 49.6 and 70.2 of them
        {2529, 3508, 300, "a4"},
        {2431, 3508, 300, "a4"},
        {2530, 3508, 300, ""},
        {2430, 3508, 300, ""},
        {2480, 3578, 300, "a4"},
        {2480, 3579, 300, ""},
        {2550, 4200, 300, "legal"},
        {5100, 3300, 300, "tabloid"},
        {3508, 4961, 300, "a3"},
        {1748, 2480, 300, "a5"},
        {1240, 1748, 300, "a6"},
        {2953, 4169, 300, "b4"},
        {2079, 2953, 300, "b5"},
        {2480, 3508, 0, ""},
        {0, 0, 300, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                     std::to_string(c.dpi));
        EXPECT_STREQ(paper_measured(c.width, c.height, c.dpi), c.paper);
    }
}

// A rule as the command line gives it: sizes, then a tolerance and resolutions, "" for none.
fit_rule rule_of(const char *sizes, const char *tolerance = "", const char *resolutions = "")
{
    fit_rule rule;
    EXPECT_TRUE(read_fit_sizes(sizes, &rule.sizes)) << sizes;
    if (*tolerance != '\0') {
        EXPECT_TRUE(read_tolerance(tolerance, &rule.tolerance)) << tolerance;
    }
    if (*resolutions != '\0') {
        EXPECT_TRUE(read_resolutions(resolutions, &rule.resolutions)) << resolutions;
        rule.resolutions_text = resolutions;
    }
    return rule;
}

// A tolerance in percent, held exactly in 1/100000 of a side; its range is the command line's.
TEST(Paper, TolerancesAreReadExactlyOrRefused)
{
    const struct {
        const char *text;
        std::int64_t tolerance; // -1: refused
    } cases[] = {
        {"2%", 2000},   {"2", 2000},    {"1.5%", 1500},  {"1.5", 1500}, {"0", 0},
        {"0.001", 1},   {"50%", 50000}, {"50.5", 50500}, {"007", 7000}, {"1.250%", 1250},
        {"1.2345", -1}, {".5", -1},     {"5.", -1},      {"", -1},      {"%", -1},
        {"abc", -1},    {"-1", -1},     {"+1", -1},      {"1%%", -1},   {"1,5", -1},
        {"1 %", -1},    {"1e1", -1},    {"1234567", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::int64_t tolerance = -1;
        EXPECT_EQ(read_tolerance(c.text, &tolerance), c.tolerance >= 0);
        if (c.tolerance >= 0) {
            EXPECT_EQ(tolerance, c.tolerance);
        }
    }
}

// Lists of sizes and of resolutions: every item read, or the whole refused.
TEST(Paper, ListsOfSizesAndResolutionsAreReadWhole)
{
    std::vector<paper_size> sizes;
    ASSERT_TRUE(read_fit_sizes("a4,Letter,6in,297x210mm", &sizes));
    ASSERT_EQ(sizes.size(), 4u);
    EXPECT_EQ(sizes[1].text, "Letter");
    EXPECT_EQ(sizes[2].height, 0);
    EXPECT_EQ(sizes[3].width, 2970000);
    for (const char *refused : {"", ",", "a4,", ",a4", "a4,,letter", "a4,a9", "a4 letter"})
        EXPECT_FALSE(read_fit_sizes(refused, &sizes)) << refused;

    std::vector<std::int32_t> values;
    ASSERT_TRUE(read_resolutions("150,200,300,400,600", &values));
    EXPECT_EQ(values, (std::vector<std::int32_t>{150, 200, 300, 400, 600}));
    ASSERT_TRUE(read_resolutions("25,1200,0300", &values));
    EXPECT_EQ(values, (std::vector<std::int32_t>{25, 1200, 300}));
    for (const char *refused : {"", "24", "1201", "300,", ",300", "300,,600", "3e2", "+300", " 300",
                                "300 ", "-300", "x", "99999999999999999999999"})
        EXPECT_FALSE(read_resolutions(refused, &values)) << refused;
}

// A page measures a size when both its sides are within the tolerance, either way round; the
// bounds are exact, with no float's error.
TEST(Paper, APageMeasuresASizeWithinTheTolerance)
{
    const struct {
        const char *size, *tolerance;
        std::int32_t width, height, dpi;
        bool measures;
    } cases[] = {
        // a4 at 300 is 2480.3 x 3507.9 pixels; 2% is 49.6 and 70.2 of them
        {"a4", "2", 2480, 3508, 300, true},
        {"a4", "2", 3508, 2480, 300, true},
        {"a4", "2", 2431, 3508, 300, true},  // the width on its bound
        {"a4", "2", 2430, 3508, 300, false}, // and just past it
        {"a4", "2", 2529, 3508, 300, true},
        {"a4", "2", 2530, 3508, 300, false},
        {"a4", "2", 2480, 3438, 300, true}, // the height
        {"a4", "2", 2480, 3437, 300, false},
        {"a4", "2", 2480, 3578, 300, true},
        {"a4", "2", 2480, 3579, 300, false},
        {"a4", "2", 3508, 2430, 300, false}, // landscape: the same bounds, turned
        {"a4", "2", 3437, 2480, 300, false},
        {"a4", "2", 3438, 2431, 300, true},
        // 1.5% is 37.2 and 52.6 pixels
        {"a4", "1.5", 2444, 3508, 300, true},
        {"a4", "1.5", 2443, 3508, 300, false},
        {"a4", "1.5", 2517, 3508, 300, true},
        {"a4", "1.5", 2518, 3508, 300, false},
        // 100mm at 254 dpi is 1000 pixels, and 2% of it exactly 20
        {"100x100mm", "2", 1020, 980, 254, true},
        {"100x100mm", "2", 1021, 1000, 254, false},
        {"100x100mm", "2", 1000, 979, 254, false},
        {"100mm", "2", 980, 1, 254, true}, // a width alone: its width, the height means nothing
        {"100mm", "2", 979, 1000, 254, false},
        {"100mm", "0", 1000, 7, 254, true},
        {"100mm", "0", 1001, 7, 254, false},
        // cropped by 1, 2 and 3%
        {"a4", "2", 2455, 3473, 300, true},
        {"a4", "2", 2431, 3438, 300, true},
        {"a4", "2", 2406, 3403, 300, false},
        {"a4", "3", 2406, 3403, 300, true},
        {"letter", "2", 2550, 3300, 300, true},
        {"a4", "2", 2550, 3300, 300, false},
        {"a4", "50", 1241, 1754, 300, true}, // half less
        {"a4", "50", 1239, 1754, 300, false},
        {"a4", "50", 3720, 5261, 300, true}, // half more
        {"a4", "50", 3721, 5261, 300, false},
        {"a4", "50", 65535, 65535, 65535, false},
        {"a4", "2", 2480, 3508, 0, false},
        {"a4", "2", 0, 0, 300, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + c.tolerance + "% " + std::to_string(c.width) +
                     "x" + std::to_string(c.height) + " at " + std::to_string(c.dpi));
        const fit_rule rule = rule_of(c.size, c.tolerance);
        EXPECT_EQ(measures_size(rule.sizes[0], rule.tolerance, c.width, c.height, c.dpi),
                  c.measures);
    }
}

// What --fit does with each page: keeps the pages that measure a size at their value; without
// --resolutions gives the others the value for the size nearest their shape; with them, the one
// value of the list that fits, or leaves the page ambiguous or fitting none.
TEST(Paper, EachPageIsKeptFittedOrLeftForAPerson)
{
    const fit_outcome kept = fit_outcome::kept, fitted = fit_outcome::fitted,
                      ambiguous = fit_outcome::ambiguous, none = fit_outcome::fits_none;
    const char *scanners = "150,200,300,400,600";
    const struct {
        const char *sizes, *tolerance, *resolutions;
        std::int32_t width, height, dpi;
        fit_outcome outcome;
        std::int64_t value;
        std::size_t size;
    } cases[] = {
        // right pages are kept, whichever size they measure
        {"a4,letter", "", "", 2480, 3508, 300, kept, 300, 0},
        {"a4,letter", "", "", 2550, 3300, 300, kept, 300, 1},
        {"a4,letter", "", "", 3300, 2550, 300, kept, 300, 1},
        {"a4", "", "", 2431, 3438, 300, kept, 300, 0},         // cropped by 2%
        {"a4", "", "", 2455, 3473, 300, kept, 300, 0},         // by 1%
        {"a4", "", "", 2406, 3403, 300, fitted, 291, 0},       // by 3%: past the tolerance
        {"a4", "3%", "", 2406, 3403, 300, kept, 300, 0},       // within a wider one
        {"a4", "", "", 2550, 3300, 300, fitted, 308, 0},       // letter is not asked for
        {"a4", "0", "", 2481, 3508, 300, kept, 300, 0},        // off, but fitted to the same
        {"a4", "", "", 2530, 3508, 300, fitted, 306, 0},       // past the width's bound
        {"a4", "", "", 2480, 3579, 300, fitted, 306, 0},       // past the height's
        {"letter,a4", "", "", 2480, 3508, 72, fitted, 300, 1}, // the nearest shape, not the first
        {"letter,a4", "", "", 3508, 2480, 72, fitted, 300, 1}, // turned
        {"a4,letter", "", "", 2550, 3300, 72, fitted, 300, 1},
        {"a4,letter", "", "", 3300, 2550, 96, fitted, 300, 1},
        {"a4,letter", "", "", 2000, 2000, 72, fitted, 235, 1}, // square: letter is squarer
        // the same shape twice: the first given
        {"a4,420x594mm", "", "", 2480, 3508, 72, fitted, 300, 0},
        {"420x594mm,a4", "", "", 2480, 3508, 72, fitted, 150, 0},
        {"6in", "", "", 1800, 9, 72, fitted, 300, 0},
        {"6in", "", "", 1800, 9, 300, kept, 300, 0},
        // the resolutions of a scanner
        {"a4,letter", "", scanners, 2480, 3508, 72, fitted, 300, 0},
        {"a4,letter", "", scanners, 2550, 3300, 600, fitted, 300, 1},
        {"a4,letter", "", scanners, 4960, 7016, 300, fitted, 600, 0},
        {"a4,letter", "", scanners, 1240, 1754, 300, fitted, 150, 0},
        {"a4,letter", "", scanners, 2480, 3508, 300, kept, 300, 0},
        {"a4,letter", "", scanners, 2431, 3438, 72, fitted, 300, 0},
        {"a4,letter", "", scanners, 2406, 3403, 72, none, 72, 0}, // cropped past the tolerance
        {"a4,letter", "3", scanners, 2406, 3403, 72, fitted, 300, 0},
        {"a4,letter", "", scanners, 2576, 192, 600, none, 600, 0}, // a strip of text
        // a5 scanned at 600 and recorded at 300 measures a5 at 600 and a3 at 300: ambiguous,
        // even at 300, and at 600
        {"a5,a3", "", scanners, 3496, 4961, 300, ambiguous, 300, 0},
        {"a5,a3", "", scanners, 3496, 4961, 600, ambiguous, 600, 0},
        {"a3,a5", "", scanners, 3496, 4961, 72, ambiguous, 72, 0},
        {"a5", "", scanners, 3496, 4961, 300, fitted, 600, 0}, // one size: no doubt
        {"a4,a5", "", scanners, 3496, 4961, 300, fitted, 600, 1},
        // two values for one size: the nearer to the value that fits exactly, in either order
        {"a4", "5", "290,300", 2480, 3508, 72, fitted, 300, 0},
        {"a4", "5", "300,290", 2480, 3508, 72, fitted, 300, 0},
        {"a4", "5", "300,290", 2410, 3409, 72, fitted, 290, 0},
        // two sizes at one value: that value
        {"a4,letter", "5", scanners, 2515, 3400, 72, fitted, 300, 0},
        // a page right at its value that no value of the list fits is kept
        {"a4", "", "150,600", 595, 842, 72, kept, 72, 0},
        {"a4", "", "150,600", 595, 842, 96, none, 96, 0},
        // a width alone measures its one side
        {"6in,8in", "", "300,400", 2400, 10, 72, ambiguous, 72, 0},
        {"6in,a4", "", "300,400", 2400, 10, 72, fitted, 400, 0},
        {"6in,a4", "", "300,400", 2480, 3508, 72, fitted, 300, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.sizes) + " " + c.tolerance + " " + c.resolutions + ": " +
                     std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                     std::to_string(c.dpi));
        const fit_rule rule = rule_of(c.sizes, c.tolerance, c.resolutions);
        const page_fit fit = fit_page(rule, c.width, c.height, c.dpi);
        EXPECT_EQ(static_cast<int>(fit.outcome), static_cast<int>(c.outcome));
        EXPECT_EQ(fit.dpi, c.value);
        if (c.outcome != ambiguous && c.outcome != none) {
            EXPECT_EQ(fit.size, c.size);
        }
    }
}

// The reasons a person reads: the sizes as given, in their order, or the list as given.
TEST(Paper, AmbiguousPagesAndPagesThatFitNoSizeSayWhy)
{
    const char *scanners = "150,200,300,400,600";
    EXPECT_EQ(fit_failure_text(rule_of("a4,letter,a5,A3", "", scanners), 3496, 4961, 300),
              "ambiguous: a5 at 600 or A3 at 300");
    EXPECT_EQ(fit_failure_text(rule_of("A3,a5", "", scanners), 3496, 4961, 300),
              "ambiguous: A3 at 300 or a5 at 600");
    EXPECT_EQ(fit_failure_text(rule_of("6in,8in,4in", "", "200,300,400,600"), 2400, 10, 72),
              "ambiguous: 6in at 400, 8in at 300 or 4in at 600");
    EXPECT_EQ(fit_failure_text(rule_of("a4,letter", "", scanners), 2576, 192, 600),
              "fits no size at 150,200,300,400,600");
    EXPECT_EQ(fit_failure_text(rule_of("a4", "", "0300,600"), 2576, 192, 600),
              "fits no size at 0300,600");
}

// The rule as a report's folder row records it, read back; a rule of one size at the default is
// recorded as earlier versions record --fit.
TEST(Paper, TheRecordOfARuleReadsBackAsTheSameRule)
{
    fit_rule read;
    EXPECT_EQ(fit_rule_text(rule_of("a4")), "--fit a4");
    EXPECT_EQ(fit_rule_text(rule_of("a4", "2")), "--fit a4");
    EXPECT_EQ(fit_rule_text(rule_of("a4,Letter", "1.5", "150,300")),
              "--fit a4,Letter --tolerance 1.5% --resolutions 150,300");
    EXPECT_EQ(fit_rule_text(rule_of("6in", "0")), "--fit 6in --tolerance 0%");
    EXPECT_EQ(fit_rule_text(rule_of("6in", "0.125%")), "--fit 6in --tolerance 0.125%");
    EXPECT_EQ(fit_rule_text(rule_of("6in", "10")), "--fit 6in --tolerance 10%");
    for (const fit_rule &rule :
         {rule_of("a4"), rule_of("a4,letter", "1.5", "150,300"), rule_of("6in", "0.125"),
          rule_of("b6", "", "600"), rule_of("a4", "50")}) {
        SCOPED_TRACE(fit_rule_text(rule));
        ASSERT_TRUE(read_fit_rule_text(fit_rule_text(rule), &read));
        EXPECT_TRUE(same_fit_rule(read, rule));
        EXPECT_EQ(fit_rule_text(read), fit_rule_text(rule));
    }
    // the same size written another way, or turned, is the same rule
    EXPECT_TRUE(same_fit_rule(rule_of("a4,letter"), rule_of("297x210mm,8.5x11in")));
    // another order, size, tolerance or list is not
    EXPECT_FALSE(same_fit_rule(rule_of("a4,letter"), rule_of("letter,a4")));
    EXPECT_FALSE(same_fit_rule(rule_of("a4,letter"), rule_of("a4")));
    EXPECT_FALSE(same_fit_rule(rule_of("a4"), rule_of("a4", "1")));
    EXPECT_FALSE(same_fit_rule(rule_of("a4"), rule_of("a4", "", "300")));
    EXPECT_FALSE(same_fit_rule(rule_of("a4", "", "300,600"), rule_of("a4", "", "600,300")));
    EXPECT_FALSE(same_fit_rule(rule_of("6in"), rule_of("6x0.1in")));
    for (const char *refused :
         {"", "--fit", "fit a4", "--fit a9", "--fit a4 --tolerance", "--fit a4 --tolerance 60x",
          "--fit a4 --speed 3", "--fit a4 --resolutions 20", "--fit  a4", "--fit a4 "})
        EXPECT_FALSE(read_fit_rule_text(refused, &read)) << refused;
}

} // namespace

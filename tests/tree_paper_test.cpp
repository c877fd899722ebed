// tessrez-tree's sizes of paper inside the test process: the sizes --fit reads, the value at which
// a page fits one, and the paper a page measures.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

} // namespace

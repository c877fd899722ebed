// tessrez-tree: sizes of paper, and the resolution at which a page's pixels come out at one.
//
// A side is held exactly, as a whole number of 1/254000 inch: a millimetre is 10000 of them and an
// inch 254000, so that every size written with up to three decimals in millimetres, centimetres or
// inches is exact, and a value that falls on a half is rounded as it falls, never by a float's
// error.
#ifndef TESSREZ_TREE_PAPER_H
#define TESSREZ_TREE_PAPER_H

#include <cstdint>
#include <string>

// One in every side's unit is an inch / paper_unit.
constexpr std::int64_t paper_unit = 254000;

// The size --fit names: its text as given, its width, and its height (0 for a width alone).
struct paper_size {
    std::string text;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Reads a paper name (a3, a4, a5, a6, b4, b5, letter, legal, tabloid, in any letter case), WxH with
// a unit (210x297mm, 8.5x11in, 21x29.7cm), or a width alone with a unit (6in, 150mm). False for
// anything else, or a side of 0 or above 100000 units.
bool read_paper_size(const std::string &text, paper_size *size);

// The resolution at which a page of width x height pixels fits size: for a width and height, the
// size turned to the page (a page wider than tall takes the longer side as its width) and the
// larger of width / W and height / H, so that the page shows within the paper; for a width alone,
// width / W. Rounded to the nearest whole number, halves up.
std::int64_t fitting_dpi(const paper_size &size, std::int32_t width, std::int32_t height);

// The name of the paper a page of width x height pixels at dpi measures, when both its sides are
// within 2% of the paper's in either orientation; empty when it measures none.
const char *paper_measured(std::int32_t width, std::int32_t height, std::int32_t dpi);

#endif

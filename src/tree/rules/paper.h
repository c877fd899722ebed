// tessrez-tree: sizes of paper, and the resolution at which a page's pixels come out at one.
//
// A side is held exactly, as a whole number of 1/254000 inch: a millimetre is 10000 of them and an
// inch 254000, so that every size written with up to three decimals in millimetres, centimetres or
// inches is exact, and a value that falls on a half is rounded as it falls, never by a float's
// error.
#ifndef TESSREZ_TREE_PAPER_H
#define TESSREZ_TREE_PAPER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One in every side's unit is an inch / paper_unit.
constexpr std::int64_t paper_unit = 254000;

// The size --fit names: its text as given, its width, and its height (0 for a width alone).
struct paper_size {
    std::string text;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Reads a paper name (a0 to a7, b3 to b6, letter, legal, tabloid, in any letter case), WxH with a
// unit (210x297mm, 8.5x11in, 21x29.7cm), or a width alone with a unit (6in, 150mm). False for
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

// A tolerance is held exactly, as a whole number of 1/100000 of a side: 2% is 2000.
constexpr std::int64_t tolerance_unit = 100000;
constexpr std::int64_t default_tolerance = 2000;

// The whole of --fit: its sizes in their command-line order, the tolerance within which a page
// measures one, and the resolutions of --resolutions (empty without it), with its text as given.
struct fit_rule {
    std::vector<paper_size> sizes;
    std::int64_t tolerance = default_tolerance;
    std::vector<std::int32_t> resolutions;
    std::string resolutions_text;
};

// Reads the sizes of --fit, separated by commas, each as read_paper_size reads it.
bool read_fit_sizes(const std::string &text, std::vector<paper_size> *sizes);

// Reads a tolerance in percent, "1.5%" or "1.5", with at most three decimals; false for anything
// else. Its range is not checked.
bool read_tolerance(const std::string &text, std::int64_t *tolerance);

// Reads a list of whole numbers from 25 to 1200 separated by commas.
bool read_resolutions(const std::string &text, std::vector<std::int32_t> *resolutions);

// The rule as a report records it: "--fit a4,letter", followed by " --tolerance 1.5%" when it is
// not the default and " --resolutions 150,300" when given.
std::string fit_rule_text(const fit_rule &rule);

// The rule a report's record gives; false when it cannot be read.
bool read_fit_rule_text(const std::string &text, fit_rule *rule);

// Whether two rules give every page the same value: the same sizes in the same order (a size and
// the same size turned alike), tolerance and resolutions.
bool same_fit_rule(const fit_rule &a, const fit_rule &b);

// Whether a page of width x height pixels at dpi measures size within tolerance: both sides, in
// either orientation; for a width alone, its width.
bool measures_size(const paper_size &size, std::int64_t tolerance, std::int32_t width,
                   std::int32_t height, std::int32_t dpi);

// What --fit does with a page: keeps its value, gives it one, or leaves its file as it was,
// as two resolutions fit it, or none does.
enum class fit_outcome { kept, fitted, ambiguous, fits_none };

// A page's outcome, the value it gets (its own when kept), and the size that decided it.
struct page_fit {
    fit_outcome outcome = fit_outcome::kept;
    std::int64_t dpi = 0;
    std::size_t size = 0;
};

// The rule applied to a page of width x height pixels at dpi. A page that measures a size at its
// value is kept. With resolutions, it gets the one of them at which it measures a size (for each
// size, the one nearest the value that fits it exactly); two values for two sizes make it
// ambiguous, even when its own is one of them, and none leaves it fitting none unless it is kept.
// Without, it gets fitting_dpi for the size whose shape (longer side over shorter) is nearest its
// own, the first on a tie; a width alone has no shape, and is taken only when it is the one size.
page_fit fit_page(const fit_rule &rule, std::int32_t width, std::int32_t height, std::int32_t dpi);

// The reason a page that fit_page leaves ambiguous or fitting none fails its file:
// "ambiguous: a5 at 600 or a3 at 300", "fits no size at 150,200,300".
std::string fit_failure_text(const fit_rule &rule, std::int32_t width, std::int32_t height,
                             std::int32_t dpi);

#endif

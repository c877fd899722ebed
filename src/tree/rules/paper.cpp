/*
 * Turns the written sizes, tolerances and resolutions of a fit into whole-number units, and judges
 * a page's pixels against them. The readers work on a local value and store through the caller's
 * pointer only on success, so a refused text leaves the target as it was. Every measurement ends
 * in within, which multiplies out the division by dpi, and fitted values come from fitting_ratio
 * as an unrounded pair. fit_page ties these together: it first tests the page at its own dpi, then
 * tries the listed resolutions or, without a list, the size nearest in shape. fit_failure_text
 * runs the same steps again to word a failure.
 */
#include "tree/rules/paper.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace
{

constexpr std::int64_t mm = 10000, inch = paper_unit;

// The name is held in the table itself, which thus needs no relocation and stays read-only.
struct named_paper {
    // Eight characters hold "tabloid" and its terminator, the longest name here; a longer one
    // needs a wider array. Searches take the first entry that matches, so the order of the table
    // counts.
    char name[8];
    std::int64_t width, height; // portrait
};

// ISO 216 A and B series, and the North American sizes.
const named_paper papers[] = {
    {"a0", 841 * mm, 1189 * mm},
    {"a1", 594 * mm, 841 * mm},
    {"a2", 420 * mm, 594 * mm},
    {"a3", 297 * mm, 420 * mm},
    {"a4", 210 * mm, 297 * mm},
    {"a5", 148 * mm, 210 * mm},
    {"a6", 105 * mm, 148 * mm},
    {"a7", 74 * mm, 105 * mm},
    {"b3", 353 * mm, 500 * mm},
    {"b4", 250 * mm, 353 * mm},
    {"b5", 176 * mm, 250 * mm},
    {"b6", 125 * mm, 176 * mm},
    {"letter", 85 * inch / 10, 11 * inch},
    {"legal", 85 * inch / 10, 14 * inch},
    {"tabloid", 11 * inch, 17 * inch},
};

// The limit is 100000 inches whatever unit the side is written in, which is 2540000 in
// millimetres.
constexpr std::int64_t largest_side = 100000 * inch;

// A positive number written in digits with at most one decimal point, in units of unit.
bool read_side(const std::string &text, std::int64_t unit, std::int64_t *side)
{
    // The allowed characters shut out signs, blanks, exponents and words such as "inf" before
    // from_chars sees them. A point needs a digit on both sides, so ".5" and "5." are refused.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text.front() == '.' || text.back() == '.')
        return false;
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (error != std::errc() || end != text.data() + text.size())
        return false;
    const double units = value * static_cast<double>(unit);
    // The limits are tested before llround, so the rounded side is at least 1. A stored height of
    // 0 can therefore only mean that no height was given. Rounding also removes the small error of
    // the double: 29.7 cm becomes exactly 2970000.
    if (!(units >= 1) || units > static_cast<double>(largest_side))
        return false;
    *side = std::llround(units);
    return true;
}

// The larger of a / b and c / d, all positive, as the pair that holds it.
void larger(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d, std::int64_t *num,
            std::int64_t *den)
{
    // Multiplying crosswise compares the fractions without dividing, which keeps their order only
    // because b and d are positive. On a tie the first pair is taken.
    const bool first = a * d >= c * b;
    *num = first ? a : c;
    *den = first ? b : d;
}

// Whether pixels at dpi measure side within tolerance (at most half of it):
// |pixels / dpi - side| <= side * tolerance / tolerance_unit.
bool within(std::int64_t pixels, std::int64_t dpi, std::int64_t side,
            std::int64_t tolerance = default_tolerance)
{
    // Both sides of the comparison are multiplied by dpi and paper_unit, so nothing is rounded.
    // For 2480 pixels at 300 against 210 mm, measured is 629920000 and expected 630000000; off is
    // 80000, far below the 12600000 that 2% allows.
    const std::int64_t measured = pixels * paper_unit, expected = dpi * side;
    // off is then more than half of expected, and no product below can overflow
    if (expected > 2 * measured)
        return false;
    const std::int64_t off = measured > expected ? measured - expected : expected - measured;
    return tolerance_unit * off <= tolerance * expected;
}

// The pixels and the side whose ratio, pixels * paper_unit / side, is the value at which a page
// fits size exactly: for a width and height, the size turned to the page, and the larger ratio.
void fitting_ratio(const paper_size &size, std::int32_t width, std::int32_t height,
                   std::int64_t *pixels, std::int64_t *side)
{
    *pixels = width;
    *side = size.width;
    // With a width alone, the page's width is used even when the page is wider than tall.
    if (size.height > 0) {
        const std::int64_t shorter = size.width < size.height ? size.width : size.height;
        const std::int64_t longer = size.width < size.height ? size.height : size.width;
        const bool wide = width > height;
        // A square page is not wide, so its width goes with the shorter side. For 2480x3508 on a4
        // the width gives about 299.96 and the height about 300.01, so the pair kept is 3508 and
        // 2970000.
        larger(width, wide ? longer : shorter, height, wide ? shorter : longer, pixels, side);
    }
}

// a * b as two 64-bit halves, high first, exactly.
std::pair<std::uint64_t, std::uint64_t> product(std::uint64_t a, std::uint64_t b)
{
    const std::uint64_t low = 0xFFFFFFFFu;
    const std::uint64_t p0 = (a & low) * (b & low), p1 = (a & low) * (b >> 32);
    const std::uint64_t p2 = (a >> 32) * (b & low), p3 = (a >> 32) * (b >> 32);
    // Sums the parts that land in bits 32 to 63. Three values below 2^32 cannot overflow 64 bits,
    // and what passes bit 31 of the sum is the carry into the high half.
    const std::uint64_t middle = (p0 >> 32) + (p1 & low) + (p2 & low);
    return {p3 + (p1 >> 32) + (p2 >> 32) + (middle >> 32), (p0 & low) | (middle << 32)};
}

// Whether a page whose longer side is long and shorter short (in pixels) is nearer in shape to
// size a than to size b (both with a height): |long / short - La / Sa| < |long / short - Lb / Sb|,
// that is |long * Sa - La * short| * Sb < |long * Sb - Lb * short| * Sa, in exact integers.
bool nearer_shape(std::int64_t longer, std::int64_t shorter, const paper_size &a,
                  const paper_size &b)
{
    const auto off = [=](const paper_size &p, std::int64_t *size_shorter) {
        const std::int64_t ps = std::min(p.width, p.height), pl = std::max(p.width, p.height);
        *size_shorter = ps;
        // The difference between the two shapes, multiplied by shorter and by the size's own
        // shorter side to clear both divisions.
        const std::int64_t x = longer * ps, y = pl * shorter;
        return static_cast<std::uint64_t>(x > y ? x - y : y - x);
    };
    std::int64_t sa = 0, sb = 0;
    const std::uint64_t off_a = off(a, &sa), off_b = off(b, &sb);
    // Each difference still carries its own size's shorter side as a factor, so each is multiplied
    // by the other's to make them comparable. The pairs compare high half first. The test is
    // strict: equally near shapes give false, and the caller keeps the earlier size.
    return product(off_a, static_cast<std::uint64_t>(sb)) <
           product(off_b, static_cast<std::uint64_t>(sa));
}

// The value of rule.resolutions at which the page measures size, the one nearest the value that
// fits it exactly (the first of two as near); -1 for none.
std::int64_t resolution_for(const fit_rule &rule, const paper_size &size, std::int32_t width,
                            std::int32_t height)
{
    std::int64_t pixels = 0, side = 0, best = -1, best_off = 0;
    fitting_ratio(size, width, height, &pixels, &side);
    for (const std::int32_t r : rule.resolutions) {
        if (!measures_size(size, rule.tolerance, width, height, r))
            continue;
        // |r - pixels * paper_unit / side| * side
        const std::int64_t off = std::llabs(r * side - pixels * paper_unit);
        // The side is the same for each resolution tried, so the scaled distances compare as the
        // real ones would. A strict test keeps the first listed of two equally near.
        if (best < 0 || off < best_off) {
            best = r;
            best_off = off;
        }
    }
    return best;
}

// A text of whole numbers from least to most, separated by commas.
bool read_numbers(const std::string &text, long least, long most, std::vector<std::int32_t> *read)
{
    std::vector<std::int32_t> values;
    for (std::size_t at = 0;;) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        long value = 0;
        const char *first = text.data() + at, *last = text.data() + end;
        const auto [stop, error] = std::from_chars(first, last, value);
        // The empty item is tested first, so *first is not read past the end; this refuses an
        // empty text, "150,,300" and a trailing comma. The digit test is needed because from_chars
        // accepts a minus sign, and stop must reach the comma so that "150x" fails.
        if (first == last || *first < '0' || *first > '9' || stop != last || error != std::errc() ||
            value < least || value > most)
            return false;
        values.push_back(static_cast<std::int32_t>(value));
        if (end == text.size())
            break;
        at = end + 1;
    }
    *read = values;
    return true;
}

} // namespace

bool read_paper_size(const std::string &given, paper_size *size)
{
    std::string text;
    for (const char c : given)
        text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto named = std::find_if(std::begin(papers), std::end(papers),
                                    [&text](const named_paper &p) { return text == p.name; });
    if (named != std::end(papers)) {
        *size = {given, named->width, named->height};
        return true;
    }
    std::int64_t unit = 0;
    // At least one character must stand before the unit, so "mm" alone is refused.
    if (text.size() > 2) {
        const std::string tail = text.substr(text.size() - 2);
        unit = tail == "mm" ? mm : tail == "cm" ? 10 * mm : tail == "in" ? inch : 0;
    }
    if (unit == 0)
        return false;
    const std::string sides = text.substr(0, text.size() - 2);
    // Only the first x divides the sides; a second one stays in the height, where read_side
    // refuses it.
    const std::size_t x = sides.find('x');
    paper_size read{given, 0, 0};
    if (x == std::string::npos) {
        if (!read_side(sides, unit, &read.width))
            return false;
    } else if (!read_side(sides.substr(0, x), unit, &read.width) ||
               !read_side(sides.substr(x + 1), unit, &read.height)) {
        return false;
    }
    *size = read;
    return true;
}

std::int64_t fitting_dpi(const paper_size &size, std::int32_t width, std::int32_t height)
{
    // dpi = pixels / (side / paper_unit) = pixels * paper_unit / side
    std::int64_t pixels = 0, side = 0;
    // Adding half the divisor before the integer division rounds halves up: 903 pixels on 6in is
    // 150.5 and gives 151.
    fitting_ratio(size, width, height, &pixels, &side);
    // round(pixels * paper_unit / side), halves up
    return (2 * pixels * paper_unit + side) / (2 * side);
}

const char *paper_measured(std::int32_t width, std::int32_t height, std::int32_t dpi)
{
    // The result points into the static table or at a literal, so the caller must not free it.
    if (dpi <= 0)
        return "";
    const auto measured =
        std::find_if(std::begin(papers), std::end(papers), [=](const named_paper &p) {
            return (within(width, dpi, p.width) && within(height, dpi, p.height)) ||
                   (within(width, dpi, p.height) && within(height, dpi, p.width));
        });
    return measured != std::end(papers) ? measured->name : "";
}

bool read_fit_sizes(const std::string &text, std::vector<paper_size> *sizes)
{
    std::vector<paper_size> read;
    for (std::size_t at = 0;;) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        paper_size size;
        // An empty item reads as no size, so a doubled or trailing comma fails the whole list.
        // Repeated sizes are kept.
        if (!read_paper_size(text.substr(at, end - at), &size))
            return false;
        read.push_back(size);
        if (end == text.size())
            break;
        at = end + 1;
    }
    *sizes = read;
    return true;
}

bool read_tolerance(const std::string &given, std::int64_t *tolerance)
{
    std::string text = given;
    if (!text.empty() && text.back() == '%')
        text.pop_back();
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string decimals = point == std::string::npos ? "" : text.substr(point + 1);
    const auto digits = [](const std::string &t) {
        return t.find_first_not_of("0123456789") == std::string::npos;
    };
    // At most six digits keep stoll from throwing. An empty text passes digits, hence the separate
    // tests for emptiness, and a second point falls into decimals, where it is refused.
    if (whole.empty() || whole.size() > 6 || !digits(whole) || !digits(decimals) ||
        decimals.size() > 3 || (point != std::string::npos && decimals.empty()))
        return false;
    // The unit is a thousandth of a percent: "1.5%" gives 1000 + 5 * 100 = 1500.
    std::int64_t value = std::stoll(whole) * 1000;
    std::int64_t scale = 100;
    for (const char c : decimals) {
        value += (c - '0') * scale;
        scale /= 10;
    }
    *tolerance = value;
    return true;
}

bool read_resolutions(const std::string &text, std::vector<std::int32_t> *resolutions)
{
    return read_numbers(text, 25, 1200, resolutions);
}

std::string fit_rule_text(const fit_rule &rule)
{
    std::string text = "--fit ";
    for (std::size_t i = 0; i < rule.sizes.size(); ++i)
        text += (i == 0 ? "" : ",") + rule.sizes[i].text;
    if (rule.tolerance != default_tolerance) {
        // Adding 1000 and dropping the first digit keeps leading zeros: 1050 leaves "050", trimmed
        // to "05", and is written 1.05%.
        std::string decimals = std::to_string(1000 + rule.tolerance % 1000).substr(1);
        while (!decimals.empty() && decimals.back() == '0')
            decimals.pop_back();
        text += " --tolerance " + std::to_string(rule.tolerance / 1000) +
                (decimals.empty() ? "" : "." + decimals) + "%";
    }
    if (!rule.resolutions.empty())
        text += " --resolutions " + rule.resolutions_text;
    return text;
}

bool read_fit_rule_text(const std::string &text, fit_rule *rule)
{
    std::vector<std::string> words;
    // Going on while at equals the size turns a trailing blank into an empty word, which is
    // refused later, as a doubled blank is. Sizes and resolutions that were read hold no blanks,
    // so fit_rule_text's output splits cleanly.
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    fit_rule read;
    // An empty text still yields one word, so an even count means at least two, and words[0] and
    // words[1] exist.
    if (words.size() % 2 != 0 || words[0] != "--fit" || !read_fit_sizes(words[1], &read.sizes))
        return false;
    for (std::size_t i = 2; i < words.size(); i += 2) {
        // The options may come in either order, and a repeated one replaces the earlier. One whose
        // value cannot be read ends in the last branch.
        if (words[i] == "--tolerance" && read_tolerance(words[i + 1], &read.tolerance)) {
            continue;
        } else if (words[i] == "--resolutions" &&
                   read_resolutions(words[i + 1], &read.resolutions)) {
            read.resolutions_text = words[i + 1];
        } else {
            return false;
        }
    }
    *rule = read;
    return true;
}

bool same_fit_rule(const fit_rule &a, const fit_rule &b)
{
    // a size and the same size turned fit every page alike
    const auto sides = [](const paper_size &p) -> std::pair<std::int64_t, std::int64_t> {
        if (p.height == 0)
            return {p.width, 0};
        return {std::min(p.width, p.height), std::max(p.width, p.height)};
    };
    const auto same_size = [&sides](const paper_size &p, const paper_size &q) {
        return sides(p) == sides(q);
    };
    // Texts are not compared, so a4 equals 297x210mm. Resolutions must agree in order too, since
    // order settles ties. The sizes' counts are compared first because std::equal reads as many
    // from b as a has.
    return a.sizes.size() == b.sizes.size() &&
           std::equal(a.sizes.begin(), a.sizes.end(), b.sizes.begin(), same_size) &&
           a.tolerance == b.tolerance && a.resolutions == b.resolutions;
}

bool measures_size(const paper_size &size, std::int64_t tolerance, std::int32_t width,
                   std::int32_t height, std::int32_t dpi)
{
    if (dpi <= 0)
        return false;
    // Must come before the two-sided test, in which a height of 0 would match no page that has
    // pixels.
    if (size.height == 0)
        return within(width, dpi, size.width, tolerance);
    return (within(width, dpi, size.width, tolerance) &&
            within(height, dpi, size.height, tolerance)) ||
           (within(width, dpi, size.height, tolerance) &&
            within(height, dpi, size.width, tolerance));
}

page_fit fit_page(const fit_rule &rule, std::int32_t width, std::int32_t height, std::int32_t dpi)
{
    const std::size_t n = rule.sizes.size();
    // The first size the page measures at its own dpi; n stands for none.
    std::size_t measured = n;
    for (std::size_t i = 0; i < n && measured == n; ++i)
        if (measures_size(rule.sizes[i], rule.tolerance, width, height, dpi))
            measured = i;
    if (!rule.resolutions.empty()) {
        page_fit fit{fit_outcome::fits_none, dpi, 0};
        bool found = false;
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t r = resolution_for(rule, rule.sizes[i], width, height);
            if (r < 0)
                continue;
            // Sizes that agree on a resolution are no conflict, and the first of them stays as the
            // deciding one. On a conflict the page's own dpi is returned.
            if (found && r != fit.dpi)
                return {fit_outcome::ambiguous, dpi, fit.size};
            if (!found)
                fit = {fit_outcome::fitted, r, i};
            found = true;
        }
        // The page's own value counts only when no listed resolution fits. An a4 page of 2480x3508
        // at 305 measures a4 within 2%, yet with 300 listed it gets 300.
        if (!found && measured < n)
            return {fit_outcome::kept, dpi, measured};
        if (found && fit.dpi == dpi)
            fit.outcome = fit_outcome::kept;
        return fit;
    }
    if (measured < n)
        return {fit_outcome::kept, dpi, measured};
    // the size nearest in shape: of those with a height, or the first
    std::size_t nearest = 0;
    const std::int64_t longer = std::max(width, height), shorter = std::min(width, height);
    for (std::size_t i = 0; i < n; ++i) {
        if (rule.sizes[i].height == 0)
            continue;
        // A width alone in first place gives way to any size with a height; after that only a
        // strictly nearer shape replaces the choice.
        if (rule.sizes[nearest].height == 0 ||
            (shorter > 0 && nearer_shape(longer, shorter, rule.sizes[i], rule.sizes[nearest])))
            nearest = i;
    }
    // The value may equal the page's dpi though the page measures no size: 3000x3000 on a4 gives
    // 363, and such a page at 363 is kept.
    const std::int64_t value = n == 0 ? dpi : fitting_dpi(rule.sizes[nearest], width, height);
    return {value == dpi ? fit_outcome::kept : fit_outcome::fitted, value, nearest};
}

std::string fit_failure_text(const fit_rule &rule, std::int32_t width, std::int32_t height,
                             std::int32_t dpi)
{
    // Expects a page that fit_page left ambiguous or fitting none; otherwise the text below would
    // wrongly call it ambiguous.
    if (fit_page(rule, width, height, dpi).outcome == fit_outcome::fits_none)
        return "fits no size at " + rule.resolutions_text;
    std::vector<std::string> fits;
    for (const paper_size &size : rule.sizes) {
        const std::int64_t r = resolution_for(rule, size, width, height);
        if (r >= 0)
            fits.push_back(size.text + " at " + std::to_string(r));
    }
    std::string text = "ambiguous: ";
    // Three entries read "x, y or z", in the order of the rule's sizes.
    for (std::size_t i = 0; i < fits.size(); ++i)
        text += (i == 0 ? "" : i + 1 == fits.size() ? " or " : ", ") + fits[i];
    return text;
}

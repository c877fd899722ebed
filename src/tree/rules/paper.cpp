#include "tree/rules/paper.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <system_error>

namespace
{

constexpr std::int64_t mm = 10000, inch = paper_unit;

// The name is held in the table itself, which thus needs no relocation and stays read-only.
struct named_paper {
    char name[8];
    std::int64_t width, height; // portrait
};

// ISO 216 A and B series, and the North American sizes.
const named_paper papers[] = {
    {"a3", 297 * mm, 420 * mm},
    {"a4", 210 * mm, 297 * mm},
    {"a5", 148 * mm, 210 * mm},
    {"a6", 105 * mm, 148 * mm},
    {"b4", 250 * mm, 353 * mm},
    {"b5", 176 * mm, 250 * mm},
    {"letter", 85 * inch / 10, 11 * inch},
    {"legal", 85 * inch / 10, 14 * inch},
    {"tabloid", 11 * inch, 17 * inch},
};

constexpr std::int64_t largest_side = 100000 * inch;

// A positive number written in digits with at most one decimal point, in units of unit.
bool read_side(const std::string &text, std::int64_t unit, std::int64_t *side)
{
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text.front() == '.' || text.back() == '.')
        return false;
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (error != std::errc() || end != text.data() + text.size())
        return false;
    const double units = value * static_cast<double>(unit);
    if (!(units >= 1) || units > static_cast<double>(largest_side))
        return false;
    *side = std::llround(units);
    return true;
}

// The larger of a / b and c / d, all positive, as the pair that holds it.
void larger(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d, std::int64_t *num,
            std::int64_t *den)
{
    const bool first = a * d >= c * b;
    *num = first ? a : c;
    *den = first ? b : d;
}

// Whether pixels at dpi measure side within 2%: |pixels / dpi - side| <= side / 50.
bool within(std::int64_t pixels, std::int64_t dpi, std::int64_t side)
{
    const std::int64_t measured = pixels * paper_unit, expected = dpi * side;
    const std::int64_t off = measured > expected ? measured - expected : expected - measured;
    return 50 * off <= expected;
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
    if (text.size() > 2) {
        const std::string tail = text.substr(text.size() - 2);
        unit = tail == "mm" ? mm : tail == "cm" ? 10 * mm : tail == "in" ? inch : 0;
    }
    if (unit == 0)
        return false;
    const std::string sides = text.substr(0, text.size() - 2);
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
    std::int64_t pixels = width, side = size.width;
    if (size.height > 0) {
        const std::int64_t shorter = size.width < size.height ? size.width : size.height;
        const std::int64_t longer = size.width < size.height ? size.height : size.width;
        const bool wide = width > height;
        larger(width, wide ? longer : shorter, height, wide ? shorter : longer, &pixels, &side);
    }
    // round(pixels * paper_unit / side), halves up
    return (2 * pixels * paper_unit + side) / (2 * side);
}

const char *paper_measured(std::int32_t width, std::int32_t height, std::int32_t dpi)
{
    if (dpi <= 0)
        return "";
    const auto measured =
        std::find_if(std::begin(papers), std::end(papers), [=](const named_paper &p) {
            return (within(width, dpi, p.width) && within(height, dpi, p.height)) ||
                   (within(width, dpi, p.height) && within(height, dpi, p.width));
        });
    return measured != std::end(papers) ? measured->name : "";
}

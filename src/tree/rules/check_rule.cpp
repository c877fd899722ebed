/*
 * Reads the rules that a check holds pages to, and applies them. A rule's text is split at '+'
 * into parts, each a list of value ranges or of paper sizes; a page must hold every part, but
 * within a part one range or one size is enough. A policy gives a rule to a pattern of files on
 * each line, and the first line that takes a file decides. The readers of a rule and of a policy
 * fill a local copy and assign it only at the end, so a refusal sets why and leaves the caller's
 * rule or policy as it was.
 */
#include "tree/rules/check_rule.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "tree/find/finder.h"
#include "tree/records/report.h"

namespace
{

// The largest value a resolution field holds.
constexpr std::int32_t largest_value = 65535;

// A value written wholly in decimal digits, from 0 to 65535.
bool read_value(const std::string &text, std::int32_t *value)
{
    // The digits are checked first because from_chars reads a minus sign into a signed type: "-5"
    // would otherwise pass as a value below 0.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Digits too many for a long come back as an error, so they are refused just as 65536 is;
    // value is written only on success.
    if (error != std::errc() || end != text.data() + text.size() || v > largest_value)
        return false;
    *value = static_cast<std::int32_t>(v);
    return true;
}

// One value or range: 600, 290-310, 300- or -600.
bool read_range(const std::string &text, value_range *range)
{
    // The split is at the first dash, so "1-2-3" leaves "2-3" as its upper end, which read_value
    // refuses for its dash.
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos) {
        if (!read_value(text, &range->least))
            return false;
        range->most = range->least;
        return true;
    }
    const std::string least = text.substr(0, dash), most = text.substr(dash + 1);
    if (least.empty() && most.empty())
        return false;
    // An end left out keeps the limit set here: "300-" becomes 300 to 65535, and "-600" becomes 0
    // to 600, which takes in a resolution of 0.
    range->least = 0;
    range->most = largest_value;
    return (least.empty() || read_value(least, &range->least)) &&
           (most.empty() || read_value(most, &range->most));
}

// The values and ranges of a part, separated by commas.
bool read_ranges(const std::string &text, check_part *part, std::string *why)
{
    // The loop ends only on an item that reaches the end of the text, so a comma at the end leaves
    // one more, empty item, and "300," is refused.
    for (std::size_t at = 0;;) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(at, end - at);
        value_range range{};
        if (!read_range(item, &range)) {
            *why = "'" + item +
                   "' is not a value from 0 to 65535 or a range of them (600, 290-310, 300-, "
                   "-600)";
            return false;
        }
        if (range.least > range.most) {
            *why = "the range '" + item + "' holds no value: its least is above its most";
            return false;
        }
        part->ranges.push_back(range);
        if (end == text.size())
            return true;
        at = end + 1;
    }
}

// fit:SIZE[,SIZE...] or fit:SIZE[,SIZE...]:N%, the "fit:" taken off already.
bool read_fit_part(const std::string &text, check_part *part, std::string *why)
{
    const std::size_t colon = text.find(':');
    const std::string sizes = text.substr(0, colon);
    if (!read_fit_sizes(sizes, &part->sizes)) {
        *why = "fit: takes paper names (a0 to a7, b3 to b6, letter, legal, tabloid), widths and "
               "heights with a unit (210x297mm, 8.5x11in) or widths with a unit (6in), separated "
               "by commas, not '" +
               sizes + "'";
        return false;
    }
    // Without a second colon the part keeps the tolerance it was made with.
    if (colon == std::string::npos)
        return true;
    const std::string tolerance = text.substr(colon + 1);
    if (!read_tolerance(tolerance, &part->tolerance) ||
        part->tolerance > 50 * tolerance_unit / 100) {
        *why = "the tolerance of fit: must be a percentage from 0 to 50 (2%, 1.5%), not '" +
               tolerance + "'";
        return false;
    }
    return true;
}

// A tolerance as a percentage: "2%", "1.5%".
std::string percent(std::int64_t tolerance)
{
    // Adding 1000 keeps the zeros in front of the decimals: 1050 gives "1050", then "050", then
    // "05" and so "1.05%", while 2000 loses all its decimals and gives "2%".
    std::string decimals = std::to_string(1000 + tolerance % 1000).substr(1);
    while (!decimals.empty() && decimals.back() == '0')
        decimals.pop_back();
    return std::to_string(tolerance / 1000) + (decimals.empty() ? "" : "." + decimals) + "%";
}

// Whether a page at dpi holds a part of values.
bool holds_values(const check_part &part, std::int32_t dpi)
{
    return std::any_of(part.ranges.begin(), part.ranges.end(), [dpi](const value_range &range) {
        return dpi >= range.least && dpi <= range.most;
    });
}

// Whether a page measures one of the part's sizes.
bool measures_a_size(const check_part &part, std::int32_t width, std::int32_t height,
                     std::int32_t dpi)
{
    return std::any_of(part.sizes.begin(), part.sizes.end(), [&](const paper_size &size) {
        return measures_size(size, part.tolerance, width, height, dpi);
    });
}

// Why a page breaks a part of sizes: what it measures, and what it does not.
std::string size_broken(const check_part &part, std::int32_t width, std::int32_t height,
                        std::int32_t dpi)
{
    std::string sizes;
    // Three sizes read as "a4, a5 or letter", two as "a4 or a5".
    for (std::size_t i = 0; i < part.sizes.size(); ++i)
        sizes += (i == 0 ? "" : i + 1 == part.sizes.size() ? " or " : ", ") + part.sizes[i].text;
    // At 0 dpi inches() gives empty text, so the message needs other words.
    const std::string measured =
        dpi > 0 ? "measures " + inches(width, dpi) + "x" + inches(height, dpi) + " inches"
                : "has no size at 0 dpi";
    return measured + ", not " + sizes + " within " + percent(part.tolerance);
}

// Whether a line holds only blanks and tabs, or begins with '#' after them.
bool read_past(const std::string &line)
{
    const std::size_t first = line.find_first_not_of(" \t");
    return first == std::string::npos || line[first] == '#';
}

} // namespace

bool read_check_rule(const std::string &text, check_rule *rule, std::string *why)
{
    check_rule read;
    read.text = text;
    for (std::size_t at = 0;;) {
        std::size_t end = text.find('+', at);
        if (end == std::string::npos)
            end = text.size();
        check_part part;
        part.text = text.substr(at, end - at);
        if (part.text.empty()) {
            *why = text.empty() ? "the rule is empty"
                                : "the rule '" + text + "' has an empty kind between its '+'";
            return false;
        }
        // Whatever does not begin with "fit:" is read as ranges, so a bare paper name is refused
        // with the message about values.
        const bool fit = part.text.compare(0, 4, "fit:") == 0;
        if (fit ? !read_fit_part(part.text.substr(4), &part, why)
                : !read_ranges(part.text, &part, why))
            return false;
        read.parts.push_back(part);
        if (end == text.size())
            break;
        at = end + 1;
    }
    *rule = read;
    return true;
}

// The first broken part gives the reason, and later ones are not looked at: with "300-+fit:a4" a
// page at 200 dpi gives "not 300-", whatever its size. Empty text means that the page holds the
// rule.
std::string page_breaks(const check_rule &rule, std::int32_t width, std::int32_t height,
                        std::int32_t dpi)
{
    for (const check_part &part : rule.parts) {
        // A part's kind is told by its sizes alone: one without any is tested by its ranges.
        if (part.sizes.empty() ? holds_values(part, dpi)
                               : measures_a_size(part, width, height, dpi))
            continue;
        return part.sizes.empty() ? "not " + part.text : size_broken(part, width, height, dpi);
    }
    return "";
}

bool read_policy(const std::string &text, check_policy *policy, std::string *why)
{
    check_policy read;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Blank lines and comments count too, so that the number in a message is the line's place
        // in the text.
        ++number;
        // Lines may end in CR LF; a CR left on would become part of the rule.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (read_past(line))
            continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        // In "  *.djvu  600" start is 2, gap 8 and rule_at 10. start is always found, since
        // read_past has taken the blank lines.
        const std::size_t start = line.find_first_not_of(" \t");
        const std::size_t gap = line.find_first_of(" \t", start);
        const std::size_t rule_at =
            gap == std::string::npos ? gap : line.find_first_not_of(" \t", gap);
        if (rule_at == std::string::npos) {
            *why = where;
            *why += "'" + line + "' has no rule: a line is PATTERN RULE";
            return false;
        }
        // Blanks after the rule are allowed, a third word is not; so a '#' begins a comment only
        // at the start of a line.
        const std::size_t rule_end = line.find_first_of(" \t", rule_at);
        if (rule_end != std::string::npos &&
            line.find_first_not_of(" \t", rule_end) != std::string::npos) {
            *why = where;
            *why +=
                "'" + line + "' holds more than PATTERN RULE (a pattern or a rule holds no blank)";
            return false;
        }
        policy_line entry;
        entry.pattern = line.substr(start, gap - start);
        entry.number = number;
        std::string reason;
        // When the rule runs to the end of the line rule_end is npos, and substr cuts the huge
        // length down to what is left.
        if (!read_check_rule(line.substr(rule_at, rule_end - rule_at), &entry.rule, &reason)) {
            *why = where + reason;
            return false;
        }
        read.lines.push_back(entry);
    }
    // A text of nothing but blanks and comments is refused, rather than taken as a policy that
    // gives no file a rule.
    if (read.lines.empty()) {
        *why = "no line gives a rule";
        return false;
    }
    *policy = read;
    return true;
}

// Order matters: a narrow pattern must stand above a wider one that also takes its files. The
// pointer leads into policy, which must outlive it unchanged; null means that no line takes the
// file.
const check_rule *rule_of_file(const check_policy &policy, const std::string &path,
                               std::size_t below)
{
    for (const policy_line &line : policy.lines)
        if (line.pattern.empty() || pattern_takes_file(line.pattern, path, below))
            return &line.rule;
    return nullptr;
}

// tessrez-tree: the rules of --check and --policy, which say what resolution each page of a
// collection may hold, and the verdict of a page against one.
//
// A rule is made of kinds joined by '+', each of which must hold:
// - values and ranges, separated by commas: 600, 300,400,600, 290-310, 300- (at least 300), -600
//   (at most 600);
// - fit:SIZE[,SIZE...] or fit:SIZE[,SIZE...]:N%: the page, at its resolution, measures one of the
//   sizes within N% on both sides, in either orientation (2% unless given).
// A policy is lines of PATTERN RULE; the first line whose pattern takes a file gives its rule.
#ifndef TESSREZ_TREE_CHECK_RULE_H
#define TESSREZ_TREE_CHECK_RULE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tree/rules/paper.h"

// The values from least to most, both included.
struct value_range {
    std::int32_t least, most;
};

// One kind of a rule, with its text as given: the values a page may hold, or the sizes it must
// measure (sizes empty for values).
struct check_part {
    std::string text;
    std::vector<value_range> ranges;
    std::vector<paper_size> sizes;
    std::int64_t tolerance = default_tolerance;
};

// A whole rule, with its text as given: each part must hold.
struct check_rule {
    std::string text;
    std::vector<check_part> parts;
};

// Reads a rule; false with the reason in *why when it cannot be read.
bool read_check_rule(const std::string &text, check_rule *rule, std::string *why);

// Why a page of width x height pixels at dpi breaks the rule: the first part it breaks, and how
// ("not 300,600", "measures 8.50x11.00 inches, not a4 within 2%"); empty when it holds.
std::string page_breaks(const check_rule &rule, std::int32_t width, std::int32_t height,
                        std::int32_t dpi);

// A line of a policy: its pattern, matched as an --exclude pattern is (empty: every file, the
// one line that --check makes), its rule and its number in the file.
struct policy_line {
    std::string pattern;
    check_rule rule;
    std::size_t number = 0;
};

// The rule of every file: the lines of a policy in order, or the one rule of --check.
struct check_policy {
    std::vector<policy_line> lines;
};

// Reads the text of a policy: a line is PATTERN RULE, separated by blanks or tabs; blank lines and
// those whose first character that is not blank is '#' are read past. False with the reason,
// naming the line, in *why ("line 3: ...").
bool read_policy(const std::string &text, check_policy *policy, std::string *why);

// The rule of the file at path (as printed), below its PATH from below: the first line whose
// pattern takes it; null for a file that no line takes, which is not checked.
const check_rule *rule_of_file(const check_policy &policy, const std::string &path,
                               std::size_t below);

#endif

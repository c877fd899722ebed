#!/usr/bin/env bash
# What the census of a list costs: tessrez-tree --list -q --depth 2, which counts every page under
# its folder as well as for the whole run, against --list -q, which counts it for the whole run
# alone, in interleaved rounds (A, B, A, B, ...) over 100,000 files in 1,000 folders at depth 2
# (100 folders of 10, each of 100 files, one in ten a bundled book of four pages). A list writes
# nothing, so every run meets the same tree. The section goes into docs/benchmark-tree.md between
# its markers.
#
#   bench/census.sh          the figures, into docs/benchmark-tree.md
#   bench/census.sh --smoke  a small tree, one round (proves it works), into build/bench/
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

if [ "${1:-}" = "--smoke" ]; then
    folders=2; rounds=1; out=$top/build/bench
else
    folders=100; rounds=11; out=$top/docs
fi
work=$top/build/bench/census
mkdir -p "$work" "$out"
cores=$(nproc)

cmake --preset release >/dev/null
cmake --build --preset release --target tessrez-tree >/dev/null
tree_tool=$top/build/release/tessrez-tree

# --- the tree ----------------------------------------------------------------------------------
cd "$work"
if [ ! -f text.djvu ]; then
    pbmtext -builtin fixed 'The quick brown fox jumps over the lazy dog.' | pnmenlarge 8 > text.pbm
    cjb2 -dpi 600 text.pbm text.djvu
fi
[ -f book4.djvu ] || djvm -c book4.djvu text.djvu text.djvu text.djvu text.djvu
t=$work/depth2-$folders
if [ ! -d "$t" ]; then
    for ((d = 0; d < folders; d++)); do
        for ((e = 0; e < 10; e++)); do
            mkdir -p "$t/$d/$e"
            (cd "$t/$d/$e" && tee $(seq -f 'page-%g.djvu' 10 99) < "$work/text.djvu" > /dev/null)
            (cd "$t/$d/$e" && tee $(seq -f 'book-%g.djvu' 0 9) < "$work/book4.djvu" > /dev/null)
        done
    done
fi
files=$(find "$t" -type f | wc -l)
tables=$("$tree_tool" --list -q --depth 2 "$t" 2>/dev/null | grep -c '^ *dpi ')

# --- timing ------------------------------------------------------------------------------------
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# One timed run: its wall seconds.
timed_run() { # command...
    local start end
    start=$(date +%s.%N)
    sh -c "$*" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
# Interleaved rounds of A and B, after one of each unmeasured: the medians, and the median of the
# ratios A/B round by round.
pair() { # command-a command-b
    local a=$1 b=$2 ta=() tb=() ratios=() wa wb
    timed_run "$a" >/dev/null
    timed_run "$b" >/dev/null
    for ((r = 0; r < rounds; r++)); do
        wa=$(timed_run "$a")
        wb=$(timed_run "$b")
        ta+=("$wa"); tb+=("$wb"); ratios+=("$(awk -v x="$wa" -v y="$wb" 'BEGIN { print x / y }')")
    done
    printf '%.3f\t%.3f\t%.2f\n' "$(printf '%s\n' "${ta[@]}" | median)" \
        "$(printf '%s\n' "${tb[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | median)"
}
tt="'$tree_tool'"
rows=()
for jobs in 1 "$cores"; do
    read -r a b q < <(pair "$tt --list -q -j $jobs --depth 2 '$t'" "$tt --list -q -j $jobs '$t'")
    rows+=("| \`--list -q -j $jobs --depth 2\` against \`--list -q -j $jobs\` | $a | $b | $q |")
    echo "-j $jobs: $a s against $b s, ratio $q" >&2
done

# --- the section -------------------------------------------------------------------------------
part=$out/benchmark-census.part
{
    echo "<!-- census -->"
    echo "## The census of a list"
    echo
    echo "Measured $(date +%Y-%m-%d) on $cores processors, load $(cut -d' ' -f1-3 /proc/loadavg)" \
         "after the runs; medians of $rounds interleaved rounds after one unmeasured, page cache" \
         "warm (\`bench/census.sh\`). The tree: $files files in $((folders * 10)) folders at" \
         "depth 2 ($folders folders of 10, each of 100 files, one in ten a bundled book of four" \
         "pages), so that \`--depth 2\` counts every page in one of $tables tables beside the whole" \
         "run's."
    echo
    echo "| runs | A (s) | B (s) | A/B |"
    echo "|---|---:|---:|---:|"
    printf '%s\n' "${rows[@]}"
    echo "<!-- /census -->"
} > "$part"
if [ "${1:-}" = "--smoke" ]; then
    cat "$part"
    exit 0
fi
# the section replaces the one the figures' file holds, or goes at its end
awk -v part="$part" '
    /^<!-- census -->$/ { skipping = 1; while ((getline line < part) > 0) print line; done = 1 }
    !skipping { print }
    /^<!-- \/census -->$/ { skipping = 0 }
    END { if (!done) { print ""; while ((getline line < part) > 0) print line } }' \
    "$out/benchmark-tree.md" > "$out/benchmark-tree.md.new"
mv "$out/benchmark-tree.md.new" "$out/benchmark-tree.md"
rm -f "$part"
cat "$out/benchmark-tree.md"

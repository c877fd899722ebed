#!/usr/bin/env bash
# tessrez-tree against the least work there is (bench/least_work.cpp: the same work with nothing
# else), side by side in interleaved rounds (A, B, A, B, ...), each run from a tree whose every
# page is at 600 dpi, on trees of single-page files and on a mixed tree where one file in ten is a
# bundled book of four pages. Also: the cost of the report, the journal and change lines to a
# pipe, a shard of eight, --fit against a value, the peak memory and the first change line on the largest tree, the
# system calls a rewritten file takes, and a cold cache where it can be dropped. Before timing, both
# programs run over copies of each kind of tree and must leave the same bytes.
#
#   bench/tree.sh           the full figures, into docs/benchmark-tree.md
#   bench/tree.sh --smoke   small trees, one round (proves it works), into build/bench/
#   bench/tree.sh --sync    the section on syncing, into docs/benchmark-tree.md
#   bench/tree.sh --fit     the section on --fit with several sizes and resolutions, likewise
#   bench/tree.sh --values  --values against a value, and its memory, likewise
#   bench/tree.sh --check   --check and --policy against --list, likewise
#   bench/tree.sh --json    reports of JSON Lines against CSV reports, likewise
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

only_sync=no only_fit=no only_values=no only_check=no only_json=no
if [ "${1:-}" = "--smoke" ]; then
    sizes=(2000); mixed=2000; rounds=1; out=$top/build/bench
elif [ "${1:-}" = "--sync" ]; then
    sizes=(100000); mixed=2000; rounds=5; out=$top/docs; only_sync=yes
elif [ "${1:-}" = "--values" ]; then
    sizes=(100000); mixed=2000; rounds=5; out=$top/docs; only_values=yes
elif [ "${1:-}" = "--check" ]; then
    sizes=(100000); mixed=2000; rounds=21; out=$top/docs; only_check=yes
elif [ "${1:-}" = "--json" ]; then
    sizes=(100000); mixed=2000; rounds=5; out=$top/docs; only_json=yes
elif [ "${1:-}" = "--fit" ]; then
    sizes=(100000); mixed=2000; rounds=5; out=$top/docs; only_fit=yes
else
    sizes=(100000 1000000); mixed=100000; rounds=5; out=$top/docs
fi
work=$top/build/bench/data
mkdir -p "$work" "$out"
cores=$(nproc)

cmake --preset release >/dev/null
cmake --build --preset release --target tessrez-tree least_work >/dev/null
tree_tool=$top/build/release/tessrez-tree
least_work=$top/build/release/least_work

# --- trees -------------------------------------------------------------------------------------
cd "$work"
if [ ! -f text.djvu ]; then
    pbmtext -builtin fixed 'The quick brown fox jumps over the lazy dog.' | pnmenlarge 8 > text.pbm
    cjb2 -dpi 600 text.pbm text.djvu
fi
[ -f book4.djvu ] || djvm -c book4.djvu text.djvu text.djvu text.djvu text.djvu
# a page of A4 at 300 dpi (2480x3508 pixels) with the same line of text, written at 600 dpi
if [ ! -f a4.djvu ]; then
    pamcut -width 2400 text.pbm | pnmpad -white -width 2480 -height 3508 > a4.pbm
    cjb2 -dpi 600 a4.pbm a4.djvu
fi
make_tree() { # directory files bundles-per-thousand [page]
    [ -d "$1" ] && return
    for ((d = 0; d < $2 / 1000; d++)); do
        mkdir -p "$1/$d"
        (cd "$1/$d" && tee $(seq -f 'page-%g.djvu' "$3" 999) < "$work/${4:-text.djvu}" > /dev/null)
        if [ "$3" -gt 0 ]; then
            (cd "$1/$d" && tee $(seq -f 'book-%g.djvu' 0 $(($3 - 1))) < "$work/book4.djvu" > /dev/null)
        fi
    done
}
for n in "${sizes[@]}"; do make_tree "$work/large-$n" "$n" 0; done
make_tree "$work/mixed-$mixed" "$mixed" 100

# --- the same bytes ----------------------------------------------------------------------------
for kind in single mixed; do
    rm -rf check-a check-b
    make_tree check-a 2000 $([ $kind = mixed ] && echo 100 || echo 0)
    cp -a check-a check-b
    "$least_work" "$cores" check-a 300 >/dev/null
    "$tree_tool" -q check-b 300
    diff -r check-a check-b >/dev/null || { echo "least work and tessrez-tree differ ($kind)" >&2; exit 1; }
done
rm -rf check-a check-b

# --- timing ------------------------------------------------------------------------------------
rows=$work/tree.tsv
: > "$rows"
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# One timed run from a tree at 600 dpi: its wall seconds and peak KiB on one line. The journal of
# the run before is removed, and what the reset wrote is flushed to the disk, before the clock
# starts: neither is the timed run's work.
timed_run() { # tree command...
    "$least_work" "$cores" "$1" 600 >/dev/null
    rm -f "$work/j.csv"
    sync
    shift
    local start end
    start=$(date +%s.%N)
    /usr/bin/time -f '%M' -o "$work/one" sh -c "$*" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    echo "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }') $(cat "$work/one")"
}
# Interleaved rounds of A and B; a row for each with the medians, and the median ratio A/B.
pair() { # name tree command-a command-b
    local name=$1 tree=$2 a=$3 b=$4 ta=() tb=() ratios=()
    for ((r = 0; r < rounds; r++)); do
        read -r wa ma < <(timed_run "$tree" "$a")
        read -r wb mb < <(timed_run "$tree" "$b")
        ta+=("$wa"); tb+=("$wb"); ratios+=("$(awk -v x="$wa" -v y="$wb" 'BEGIN { print x / y }')")
    done
    local ma_=$(printf '%s\n' "${ta[@]}" | median) mb_=$(printf '%s\n' "${tb[@]}" | median)
    local q=$(printf '%s\n' "${ratios[@]}" | median)
    printf '%s\t%s\t%s\t%s\n' "$name" "$ma_" "$mb_" "$q" >> "$rows"
    echo "$name: $ma_ s against $mb_ s, ratio $q" >&2
}
tt="'$tree_tool'"
lw="'$least_work'"

# --- syncing -----------------------------------------------------------------------------------
# What the order of writes for a crash costs: a run with a report and a journal, synced, against
# the same run with --no-sync followed by sync (the time until the same data is on the disk either
# way); and the syncs a run makes, with the records each sync of the journal covers.
sync_figures() { # into $out/benchmark-sync.part
    local n=${sizes[0]} t=$work/large-${sizes[0]} j
    local both="--force --report '$work/r.csv' --journal '$work/j.csv'"
    : > "$rows"
    for j in "$cores" 4 1; do
        pair "single $n, -j $j, --report --journal synced against --no-sync then sync" "$t" \
            "$tt -q -j $j $both '$t' 300" "$tt -q -j $j --no-sync $both '$t' 300 && sync"
    done
    for j in "$cores" 4; do
        pair "single $n, -j $j, --no-sync --journal against -q" "$t" \
            "$tt -q -j $j --no-sync --journal '$work/j.csv' '$t' 300" "$tt -q -j $j '$t' 300"
        pair "single $n, -j $j, --no-sync --report against -q" "$t" \
            "$tt -q -j $j --no-sync --force --report '$work/r.csv' '$t' 300" "$tt -q -j $j '$t' 300"
    done
    for j in "$cores" 1; do
        "$least_work" "$cores" "$t" 600 >/dev/null
        rm -f "$work/j.csv"
        strace -f -c -o "$work/syncs" -e trace=fdatasync,syncfs \
            "$tree_tool" -q -j "$j" --force --report "$work/r.csv" --journal "$work/j.csv" "$t" 300
        local data fs records
        data=$(awk '$NF == "fdatasync" { print $4 }' "$work/syncs")
        fs=$(awk '$NF == "syncfs" { print $4 }' "$work/syncs")
        records=$(($(wc -l < "$work/j.csv") - 2))
        printf 'syncs\t%s\t%s\t%s\t%s\n' "$j" "${data:-0}" "${fs:-0}" "$records" >> "$rows"
    done
    # the two ways to sync a group of documents, on the same writes: one syncfs, or one fdatasync
    # of each file side by side
    cmake --build --preset release --target sync_ways >/dev/null
    rm -rf "$work/flat" && mkdir -p "$work/flat"
    (cd "$work/flat" && tee $(seq -f 'p-%g.djvu' 0 9999) < "$work/text.djvu" > /dev/null)
    sync
    local ways=""
    for g in 265 2048; do
        ways+="$("$top/build/release/sync_ways" "$work/flat" "$g" "$cores" |
            awk -v g="$g" '{ print "- 10,000 files in groups of " g ", " $0 "." }')"$'\n'
    done
    {
        echo "<!-- sync -->"
        echo "## Syncing for a crash"
        echo
        echo "Measured $(date -u +%Y-%m-%d) on $(nproc) processors, on $(df -T "$work" | awk 'NR == 2 { print $2 }')"\
             "over a virtual disk ($(lsblk -dno NAME,SIZE "$(df "$work" | awk 'NR == 2 { print $1 }')" 2>/dev/null || echo 'a disk')),"\
             "load $(cut -d' ' -f1-3 /proc/loadavg) after the runs; medians of $rounds interleaved"\
             "rounds, page cache warm, each run from a tree at 600 dpi (\`bench/tree.sh --sync\`)."
        echo
        echo "| measure | first | against | ratio |"
        echo "|---|---:|---:|---:|"
        awk -F'\t' 'NF == 4 { printf "| %s | %.3f s | %.3f s | %.2f |\n", $1, $2, $3, $4 }' "$rows"
        echo
        awk -F'\t' -v n="$n" '$1 == "syncs" {
            printf "- -j %s, %d files: %d syncs of the journal (%.0f records each), %d syncs of the file system (%.0f files each).\n",
                $2, n, $3, ($3 > 0 ? $5 / $3 : 0), $4, ($4 > 0 ? n / $4 : 0) }' "$rows"
        printf '%s' "$ways"
        echo "<!-- /sync -->"
    } > "$out/benchmark-sync.part"
}
# --- --fit with several sizes and scanners' resolutions ------------------------------------------
# The rule of several sizes, a tolerance and resolutions against one value for every page, on
# runs that write the same pages: a tree of A4 pages scanned at 300 and recorded at 600 (at 600
# they measure A6, which is not asked for; of the resolutions only 300 fits, to a4), whose every
# page either run sets to 300. The single-page trees' pages are strips of text, which fit no
# paper: there the run fails every file and writes none, measured against a run that writes none
# either (every page holds 600 already).
fit_figures() { # into $out/benchmark-fit.part
    local n=${sizes[0]} a4=$work/a4-$n strips=$work/large-${sizes[0]} j
    local rule="--fit a4,letter --resolutions 150,200,300,400,600"
    make_tree "$a4" "$n" 0 a4.djvu
    # both leave the same bytes
    rm -rf check-a check-b
    make_tree check-a 2000 0 a4.djvu
    cp -a check-a check-b
    "$tree_tool" -q check-a 300
    "$tree_tool" -q $rule check-b
    diff -r check-a check-b >/dev/null || { echo "--fit and 300 differ" >&2; exit 1; }
    rm -rf check-a check-b
    : > "$rows"
    for j in "$cores" 1; do
        pair "A4 $n, -j $j, $rule against 300" "$a4" "$tt -q -j $j $rule '$a4'" "$tt -q -j $j '$a4' 300"
    done
    pair "A4 $n, -j $cores, --fit a4,letter against 300" "$a4" \
        "$tt -q -j $cores --fit a4,letter '$a4'" "$tt -q -j $cores '$a4' 300"
    pair "strips $n, -j $cores, $rule (every file fails) against 600 (every page kept)" "$strips" \
        "$tt -q -j $cores $rule '$strips'" "$tt -q -j $cores '$strips' 600"
    {
        echo "<!-- fit -->"
        echo "## Several sizes and scanners' resolutions"
        echo
        echo "Measured $(date -u +%Y-%m-%d) on $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"\
             "after the runs; medians of $rounds interleaved rounds, page cache warm, each run from a"\
             "tree at 600 dpi (\`bench/tree.sh --fit\`). The A4 tree: $n single pages of 2480x3508"\
             "pixels, which both runs set to 300, leaving the same bytes. The strips: the single-page"\
             "tree above (2576x192 pixels), which fit no size: the run with the rule fails every file"\
             "(\`fits no size at 150,200,300,400,600\`) and writes none, and the run at 600 writes"\
             "none either."
        echo
        echo "| measure | first | against | ratio |"
        echo "|---|---:|---:|---:|"
        awk -F'\t' 'NF == 4 { printf "| %s | %.3f s | %.3f s | %.2f |\n", $1, $2, $3, $4 }' "$rows"
        echo "<!-- /fit -->"
    } > "$out/benchmark-fit.part"
}

# --- values from a table ------------------------------------------------------------------------
# --values with a table of a row for each file, which gives every page the value the plain run
# gives, against the plain run; and the peak memory of a run whose table holds a million rows
# (the tree's, and rows of files it does not hold) against the plain run's.
values_figures() { # into $out/benchmark-values.part
    local n=${sizes[0]} t=$work/large-${sizes[0]} table=$work/values.csv big=$work/values-1m.csv
    { echo "path,dpi"; find "$t" -name '*.djvu' -printf '%p,300\n'; } > "$table"
    { cat "$table"; for ((d = 0; d < 1000000 / 1000 - n / 1000; d++)); do
          seq -f "$t/elsewhere-$d/page-%g.djvu,300" 0 999; done; } > "$big"
    local rows_big=$(($(wc -l < "$big") - 1)) size_big=$(stat -c %s "$big")
    local rounds=11 empty=$work/empty
    mkdir -p "$empty"
    for j in 1 "$cores"; do
        pair "single $n, -j $j, --values (a row a file) against a value" "$t" \
            "$tt -q -j $j --values '$table' '$t'" "$tt -q -j $j '$t' 300"
    done
    # what the table alone costs: a run over an empty folder reads it whole, and nothing else
    pair "an empty folder, -j $cores, --values (the $n rows read) against a value" "$empty" \
        "$tt -q -n -j $cores --values '$table' '$empty'" "$tt -q -n -j $cores '$empty' 300"
    local plain=() valued=()
    for ((r = 0; r < 3; r++)); do
        read -r _ m < <(timed_run "$t" "$tt -q -j $cores '$t' 300"); plain+=("$m")
        read -r _ m < <(timed_run "$t" "$tt -q -j $cores --values '$big' '$t'"); valued+=("$m")
    done
    local mp=$(printf '%s\n' "${plain[@]}" | median) mv=$(printf '%s\n' "${valued[@]}" | median)
    {
        echo "<!-- values -->"
        echo "## Each page's value from a table"
        echo
        echo "Measured $(date -u +%Y-%m-%d) on $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"\
             "after the runs; medians of $rounds interleaved rounds, page cache warm, each run from a"\
             "tree at 600 dpi, with a table of a row for each file that gives each page 300, against"\
             "the same run with 300 (\`bench/tree.sh --values\`). The ratio is the median of the"\
             "rounds' ratios. The runs over a tree of many files wait on the file system's locks, and"\
             "their times vary from one copy of a tree to another by more than the table costs: the"\
             "last row gives the table's own cost, read by a run over an empty folder."
        echo
        echo "| measure | first | against | ratio |"
        echo "|---|---:|---:|---:|"
        awk -F'\t' 'NF == 4 { printf "| %s | %.3f s | %.3f s | %.2f |\n", $1, $2, $3, $4 }' "$rows"
        echo
        awk -v rows="$rows_big" -v size="$size_big" -v mp="$mp" -v mv="$mv" 'BEGIN {
            printf "- Peak memory, -j %d, a table of %d rows (%.1f MiB): %.1f MiB, against %.1f MiB with 300: %.1f MiB more, %.2f times the table'"'"'s size (median of 3).\n",
                '"$cores"', rows, size / 1048576, mv / 1024, mp / 1024, (mv - mp) / 1024, (mv - mp) * 1024 / size }'
        echo "<!-- /values -->"
    } > "$out/benchmark-values.part"
    rm -f "$table" "$big"
}

# --- checks -------------------------------------------------------------------------------------
# --check against --list, which reads every page as it does: a rule of values, and a policy of
# three lines (the last takes every file), each against --list -q over the same tree.
check_figures() { # into $out/benchmark-check.part
    local n=${sizes[0]} t=$work/large-${sizes[0]} policy=$work/policy.txt
    printf '# books, maps, the rest\nbooks/** 600\nmaps/** 300-400+fit:a3,a2\n* 300,600\n' > "$policy"
    for j in 1 "$cores"; do
        pair "single $n, -j $j, --check 300,600 against --list -q" "$t" \
            "$tt -q -j $j --check 300,600 '$t'" "$tt -q -j $j --list '$t'"
    done
    pair "single $n, -j $cores, --policy (3 lines) against --list -q" "$t" \
        "$tt -q -j $cores --policy '$policy' '$t'" "$tt -q -j $cores --list '$t'"
    {
        echo "<!-- check -->"
        echo "## Checking every page against a rule"
        echo
        echo "Measured $(date -u +%Y-%m-%d) on $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"\
             "after the runs; medians of $rounds interleaved rounds, page cache warm, over a tree of"\
             "$n single pages at 600 dpi in 100 folders, where every page passes, against \`--list -q\`"\
             "over the same tree (\`bench/tree.sh --check\`). The ratio is the median of the rounds'"\
             "ratios. The policy's last line takes every file, after two lines that take none."
        echo
        echo "| measure | first | against | ratio |"
        echo "|---|---:|---:|---:|"
        awk -F'\t' 'NF == 4 { printf "| %s | %.3f s | %.3f s | %.2f |\n", $1, $2, $3, $4 }' "$rows"
        echo "<!-- /check -->"
    } > "$out/benchmark-check.part"
    rm -f "$policy"
}

# --- reports of JSON Lines ------------------------------------------------------------------------
# The same runs with --json --report against --report: a rewrite, and a list of every page.
json_figures() { # into $out/benchmark-json.part
    local n=${sizes[0]} t=$work/large-${sizes[0]} csv=$work/report.csv json=$work/report.jsonl
    local rounds=7
    pair "single $n, -j $cores, rewrite, --json --report against --report" "$t" \
        "$tt -q -j $cores --force --json --report '$json' '$t' 300" \
        "$tt -q -j $cores --force --report '$csv' '$t' 300"
    local rewrite_sizes="$(stat -c %s "$json") $(stat -c %s "$csv")"
    pair "single $n, -j $cores, --list, --json --report against --report" "$t" \
        "$tt -q -j $cores --list --force --json --report '$json' '$t'" \
        "$tt -q -j $cores --list --force --report '$csv' '$t'"
    local list_sizes="$(stat -c %s "$json") $(stat -c %s "$csv")"
    {
        echo "<!-- json -->"
        echo "## Reports as JSON Lines"
        echo
        echo "Measured $(date -u +%Y-%m-%d) on $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"\
             "after the runs; medians of $rounds interleaved rounds, page cache warm, each run from a"\
             "tree at 600 dpi: the run with \`--json --report\` against the same run with \`--report\`"\
             "(\`bench/tree.sh --json\`). The ratio is the median of the rounds' ratios."
        echo
        echo "| measure | JSON Lines | CSV | ratio |"
        echo "|---|---:|---:|---:|"
        awk -F'\t' 'NF == 4 { printf "| %s | %.3f s | %.3f s | %.2f |\n", $1, $2, $3, $4 }' "$rows"
        echo
        read -r rj rc <<< "$rewrite_sizes"
        read -r lj lc <<< "$list_sizes"
        awk -v rj="$rj" -v rc="$rc" -v lj="$lj" -v lc="$lc" 'BEGIN {
            printf "- The reports: the rewrite'"'"'s %.1f MiB of JSON Lines against %.1f MiB of CSV, the list'"'"'s %.1f MiB against %.1f MiB.\n",
                rj / 1048576, rc / 1048576, lj / 1048576, lc / 1048576 }'
        echo "<!-- /json -->"
    } > "$out/benchmark-json.part"
    rm -f "$csv" "$json"
}

# The section named replaces the one the full figures' file holds, or goes at its end.
put_section() { # name
    awk -v part="$out/benchmark-$1.part" -v begin="<!-- $1 -->" -v end="<!-- /$1 -->" '
        $0 == begin { skipping = 1; while ((getline line < part) > 0) print line; done = 1 }
        !skipping { print }
        $0 == end { skipping = 0 }
        END { if (!done) { print ""; while ((getline line < part) > 0) print line } }' \
        "$out/benchmark-tree.md" > "$out/benchmark-tree.md.new"
    mv "$out/benchmark-tree.md.new" "$out/benchmark-tree.md"
    rm -f "$out/benchmark-$1.part"
    cat "$out/benchmark-tree.md"
}
if [ "$only_sync" = yes ]; then
    sync_figures
    put_section sync
    exit 0
fi
if [ "$only_check" = yes ]; then
    check_figures
    put_section check
    exit 0
fi
if [ "$only_values" = yes ]; then
    values_figures
    put_section values
    exit 0
fi
if [ "$only_json" = yes ]; then
    json_figures
    put_section json
    exit 0
fi
if [ "$only_fit" = yes ]; then
    fit_figures
    put_section fit
    exit 0
fi

for n in "${sizes[@]}"; do
    t=$work/large-$n
    for jobs in 1 8 "$cores"; do
        [ "$n" -gt 100000 ] && [ "$jobs" = 8 ] && continue
        pair "single $n, -j $jobs" "$t" "$tt -q -j $jobs '$t' 300" "$lw $jobs '$t' 300"
    done
done
t=$work/mixed-$mixed
for jobs in 1 8 "$cores"; do
    pair "mixed $mixed, -j $jobs" "$t" "$tt -q -j $jobs '$t' 300" "$lw $jobs '$t' 300"
done
n=${sizes[0]}
t=$work/large-$n
pair "single $n, -j 15 against -j 8" "$t" "$tt -q -j 15 '$t' 300" "$tt -q -j 8 '$t' 300"
pair "single $n, -j 8 against -j 1" "$t" "$tt -q -j 8 '$t' 300" "$tt -q -j 1 '$t' 300"
pair "single $n, --no-sync --report against -q" "$t" \
    "$tt -q --no-sync --force --report '$work/r.csv' '$t' 300" "$tt -q '$t' 300"
pair "single $n, --no-sync --journal against -q" "$t" \
    "$tt -q --no-sync --journal '$work/j.csv' '$t' 300" "$tt -q '$t' 300"
pair "single $n, change lines to a pipe against -q" "$t" "$tt '$t' 300 | cat" "$tt -q '$t' 300"
pair "single $n, --shard 0/8 against the whole run" "$t" \
    "$tt -q --shard 0/8 '$t' 300" "$tt -q '$t' 300"
# each page's value from its paper, against one value for every page: the same pages rewritten
if [ "$n" -gt 10000 ]; then
    make_tree "$work/large-10000" 10000 0
    fit_sizes=(10000 "$n")
else
    fit_sizes=("$n")
fi
for f in "${fit_sizes[@]}"; do
    t=$work/large-$f
    pair "single $f, --fit a4 against 300" "$t" "$tt -q --fit a4 '$t'" "$tt -q '$t' 300"
done

# memory and the first change line on the largest tree
n=${sizes[-1]}
t=$work/large-$n
read -r wall peak < <(timed_run "$t" "$tt -q '$t' 300")
printf 'peak\t%s\n' "$peak" >> "$rows"
firsts=()
for ((r = 0; r < rounds; r++)); do
    "$least_work" "$cores" "$t" 600 >/dev/null
    start=$(date +%s.%N)
    { "$tree_tool" "$t" 300 2>/dev/null || true; } | { head -n 1 >/dev/null; date +%s.%N > "$work/first"; }
    firsts+=("$(awk -v a="$start" -v b="$(cat "$work/first")" 'BEGIN { print b - a }')")
done
printf 'first\t%s\n' "$(printf '%s\n' "${firsts[@]}" | median)" >> "$rows"

# system calls of a rewritten single-page file: a tree of 1,000, counted by strace
rm -rf calls && make_tree calls 1000 0
strace -f -y -o "$work/calls.log" "$tree_tool" -q -j 1 calls 300 2>/dev/null
per_file=$(grep -v 'resumed>' "$work/calls.log" | grep -c 'calls/[0-9]*/page-[0-9]*\.djvu')
printf 'calls\t%s\n' "$(awk -v c="$per_file" 'BEGIN { print c / 1000 }')" >> "$rows"

# a cold cache, where the page cache can be dropped
cold=no
if [ -w /proc/sys/vm/drop_caches ]; then
    cold=yes
    t=$work/large-${sizes[0]}
    for jobs in 1 "$cores"; do
        for prog in tree least; do
            ws=()
            for ((r = 0; r < rounds; r++)); do
                "$least_work" "$cores" "$t" 600 >/dev/null
                sync; echo 3 > /proc/sys/vm/drop_caches
                if [ $prog = tree ]; then cmd="$tt -q -j $jobs '$t' 300"; else cmd="$lw $jobs '$t' 300"; fi
                start=$(date +%s.%N)
                sh -c "$cmd" >/dev/null 2>&1 || true
                ws+=("$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')")
            done
            printf 'cold %s -j %s\t%s\n' "$prog" "$jobs" "$(printf '%s\n' "${ws[@]}" | median)" >> "$rows"
        done
    done
fi

# --- the table ---------------------------------------------------------------------------------
{
    echo "# tessrez-tree against the least work"
    echo
    echo "Measured $(date -u +%Y-%m-%d) on $(nproc) processors ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')),"\
         "load $(cut -d' ' -f1-3 /proc/loadavg) before the run; page cache warm unless said; medians"\
         "of $rounds interleaved rounds, each run from a tree at 600 dpi. Single-page trees: 1,000"\
         "files a directory; the mixed tree: 900 single pages and 100 books of four pages a"\
         "directory. The least work: \`bench/least_work.cpp\`, which leaves the same bytes."
    echo
    echo "| measure | tessrez-tree (or the first) | against | ratio |"
    echo "|---|---:|---:|---:|"
    awk -F'\t' 'NF == 4 { printf "| %s | %.3f s | %.3f s | %.2f |\n", $1, $2, $3, $4 }' "$rows"
    echo
    awk -F'\t' -v n="${sizes[-1]}" '$1 == "peak" { printf "- Peak memory, %d files: %.1f MB.\n", n, $2 / 1024 }
        $1 == "first" { printf "- First change line, %d files: %.0f ms.\n", n, $2 * 1000 }
        $1 == "calls" { printf "- System calls a rewritten single-page file: %s.\n", $2 }
        $1 ~ /^cold/ { printf "- Cold cache, %s: %.3f s.\n", substr($1, 6), $2 }' "$rows"
    [ "$cold" = yes ] || echo "- The page cache could not be dropped here: no cold-cache figures."
} > "$out/benchmark-tree.md"
cat "$out/benchmark-tree.md"

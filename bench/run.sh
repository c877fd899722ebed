#!/usr/bin/env bash
# Measures tessrez against reading the file once (cat) and against the full rewrite a user would
# otherwise run (djvused ... 'set-dpi N' -s), side by side, on real books made by the reference
# encoders and on generated 10,000-page bundles. Each figure is the median of several runs after a
# warm-up run. Writes a table and a plot (gnuplot).
#
#   bench/run.sh           the full benchmark: docs/benchmark.md and docs/benchmark.png
#   bench/run.sh --smoke   tiny documents, one run each, results in build/bench/ (proves it works)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

if [ "${1:-}" = "--smoke" ]; then
    mode=smoke; book_sizes=(4 10); bundle_pages=100; big_data=4096; runs=1
    archive_files=200; archive_runs=1; large_sizes=(1000 3000)
    out=$top/build/bench
else
    mode=full; book_sizes=(10 100 500); bundle_pages=10000; big_data=65536; runs=5
    archive_files=10000; archive_runs=3; large_sizes=(10000 100000 1000000)
    out=$top/docs
fi
work=$top/build/bench/data
mkdir -p "$work" "$out"

cmake --preset release >/dev/null
cmake --build --preset release --target tessrez tessrez-tree make_bundle >/dev/null
tessrez=$top/build/release/tessrez
tessrez_tree=$top/build/release/tessrez-tree
make_bundle=$top/build/release/make_bundle

# --- documents ---------------------------------------------------------------------------------
cd "$work"
if [ ! -f photo.djvu ]; then
    pgmnoise 1275 1650 > noise.pgm # a large page that does not compress
    c44 -dpi 300 noise.pgm photo.djvu
    pbmtext -builtin fixed 'The quick brown fox jumps over the lazy dog.' | pnmenlarge 8 > text.pbm
    cjb2 -dpi 600 text.pbm text.djvu
fi
docs=()
for n in "${book_sizes[@]}"; do
    f=book-$n.djvu
    if [ ! -f "$f" ]; then
        pages=()
        for ((i = 0; i < n; i += 2)); do pages+=(photo.djvu text.djvu); done
        djvm -c "$f" "${pages[@]:0:$n}"
    fi
    docs+=("$f")
done
for data in 16 "$big_data"; do
    f=bundle-$bundle_pages-$data.djvu
    if [ ! -f "$f" ]; then
        "$make_bundle" directory "$bundle_pages" "$data" > dir.raw
        bzz -e dir.raw dir.bzz
        "$make_bundle" document "$bundle_pages" "$data" dir.bzz "$f" > "$f.chunks"
    fi
    docs+=("$f")
done

chunks_of() { # document
    if [ -f "$1.chunks" ]; then cat "$1.chunks"; else djvudump "$1" | grep -cE '^ *[A-Za-z0-9]{4}(:[A-Za-z0-9]{4})? +\['; fi
}
pages_of() { djvused "$1" -e n; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Sets wall (seconds) and peak (KiB): medians over the runs after a warm-up run. hyperfine times
# the command without a shell in between; /usr/bin/time reads the peak resident memory.
measure() { # runs command...
    local n=$1
    shift
    local line=""
    for a in "$@"; do line+="'$a' "; done
    hyperfine -N --style none --warmup 1 --runs "$n" --export-json "$work/times.json" "$line" \
        >/dev/null 2>&1
    wall=$(grep -o '"median": *[0-9.e-]*' "$work/times.json" | head -n 1 | sed 's/.*: *//')
    local mems=()
    for ((r = 0; r < n; r++)); do
        /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null 2>&1
        mems+=("$(tail -n 1 "$work/peak")")
    done
    peak=$(printf '%s\n' "${mems[@]}" | median)
}

# System calls of the whole process, and bytes read or mapped from the document (the full
# rewrite maps the file instead of reading it); sets calls and bytes.
count_io() { # document command...
    local doc=$1
    shift
    strace -f -c -o "$work/calls" "$@" >/dev/null 2>&1
    calls=$(awk '$NF == "total" { print $4 }' "$work/calls")
    strace -f -e trace=read,pread64,readv,mmap -P "$doc" -o "$work/reads" "$@" >/dev/null 2>&1
    bytes=$(awk '
        /^[0-9]* *(read|pread64|readv)\(/ { n = $NF + 0; if (n > 0) s += n }
        /^[0-9]* *mmap\(/ { split($0, a, ", "); s += a[2] }
        END { printf "%.0f\n", s }' "$work/reads")
}

rows=$work/rows.tsv
: > "$rows"
for doc in "${docs[@]}"; do
    size=$(stat -c %s "$doc")
    pages=$(pages_of "$doc")
    chunks=$(chunks_of "$doc")
    for tool in tessrez cat djvused; do
        case $tool in
            tessrez) cmd=("$tessrez" "$doc" 300) ;;
            cat) cmd=(cat "$doc") ;;
            djvused) cmd=(djvused "$doc" -e 'set-dpi 300' -s) ;;
        esac
        # The full rewrite takes seconds a run on the large documents: fewer runs of it.
        n=$runs
        if [ "$tool" = djvused ] && [ "$mode" = full ] && [ "$size" -gt 100000000 ]; then n=3; fi
        measure "$n" "${cmd[@]}"
        count_io "$doc" "${cmd[@]}"
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
            "$doc" "$size" "$pages" "$chunks" "$tool" "$wall" "$peak" "$calls" "$bytes" >> "$rows"
        echo "$doc $tool: $wall s, $peak KiB, $calls calls, $bytes bytes read" >&2
    done
done

# --- the table ---------------------------------------------------------------------------------
table=$out/benchmark.md
{
    echo "Benchmark ($mode mode, $(date -u +%Y-%m-%d)): medians of $runs runs after a warm-up run"\
         "(3 runs of the full rewrite on documents over 100 MB)."
    echo "Machine: $(nproc) CPUs, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) RAM,"\
         "$(uname -sr), $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1)."
    echo
    echo "| document | size | pages | chunks | command | wall time | per page | peak memory | system calls | calls per chunk | bytes read or mapped | per chunk |"
    echo "|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|"
    awk -F'\t' '{
        printf "| %s | %.1f MB | %d | %d | %s | %.4f s | %.1f µs | %.1f MB | %d | %.2f | %.0f | %.0f |\n",
            $1, $2 / 1e6, $3, $4, $5, $6, $6 / $3 * 1e6, $7 / 1024, $8, $8 / $4, $9, $9 / $4
    }' "$rows"
    echo
    awk -F'\t' -v book="${docs[${#book_sizes[@]} - 1]}" \
        -v small="${docs[${#book_sizes[@]}]}" -v big="${docs[${#book_sizes[@]} + 1]}" '
        { s[$1] = $2; t[$1, $5] = $6; m[$1, $5] = $7; c[$1, $5] = $8 / $4; b[$1, $5] = $9 / $4
          if ($5 == "tessrez") { if ($7 > maxm) maxm = $7; if (minm == "" || $7 < minm) minm = $7 } }
        END {
            printf "- %s: tessrez is %.0f times faster than the full rewrite and uses %.0f times less memory.\n",
                book, t[book, "djvused"] / t[book, "tessrez"], m[book, "djvused"] / m[book, "tessrez"]
            printf "- %s takes %.2f times as long as %s for %.0f times the bytes.\n",
                big, t[big, "tessrez"] / t[small, "tessrez"], small, s[big] / s[small]
            printf "- tessrez peak memory: %.2f to %.2f MB over every document.\n", minm / 1024, maxm / 1024
            printf "- tessrez per chunk: %.2f and %.2f system calls, %.0f and %.0f bytes read (%s, %s).\n",
                c[small, "tessrez"], c[big, "tessrez"], b[small, "tessrez"], b[big, "tessrez"], small, big
        }' "$rows"
} > "$table"

# --- a whole archive: many single-page files in a tree ------------------------------------------
# Run per file, the cost is starting a process for each, so the runs are spread over every core as
# the README shows, beside the same with the full rewrite; tessrez-tree walks every file inside one
# process. With a cold page cache (dropped before each run, where the machine allows it) the cost
# is the storage's latency instead.
tree=$work/archive-$archive_files
if [ ! -d "$tree" ]; then
    for ((i = 0; i < archive_files; i++)); do
        d=$tree/$((i / 100))
        [ -d "$d" ] || mkdir -p "$d"
        cp text.djvu "$d/page-$i.djvu"
    done
fi
cores=$(nproc)
drop='sync; echo 3 > /proc/sys/vm/drop_caches'
cold=none # the rows with a cold cache are left out
if [ -w /proc/sys/vm/drop_caches ] && sh -c "$drop" 2>/dev/null; then cold=cold; fi
archive_rows=$work/archive.tsv
: > "$archive_rows"
list="find '$tree' -name '*.djvu' -print0 | xargs -0"
# One run per file started by xargs itself, or batches of 64 files each handed to a shell that
# runs them one after another, so that the runs are started by several processes side by side.
archive_case() { # tool, how, runs at a time; sets cmd
    case $1/$2 in
        tessrez/each) cmd="$list -P $3 -I{} '$tessrez' {} 300 >/dev/null" ;;
        tessrez/batch) cmd="$list -n 64 -P $3 sh -c 'for f do \"\$0\" \"\$f\" 300; done' '$tessrez' >/dev/null" ;;
        tessrez-tree/tree) cmd="'$tessrez_tree' -j $3 '$tree' 300 >/dev/null 2>&1" ;;
        djvused/each) cmd="$list -P $3 -I{} djvused {} -e 'set-dpi 300' -s" ;;
        djvused/batch) cmd="$list -n 64 -P $3 sh -c 'for f do djvused \"\$f\" -e \"set-dpi 300\" -s; done'" ;;
    esac
}
for row in "tessrez each 1 warm" "tessrez each $cores warm" "tessrez batch 1 warm" \
           "tessrez batch $cores warm" "tessrez-tree tree 1 warm" "tessrez-tree tree $cores warm" \
           "tessrez batch $cores $cold" "tessrez-tree tree $cores $cold" \
           "djvused each 1 warm" "djvused each $cores warm" "djvused batch $cores warm"; do
    read -r tool kind jobs cache <<< "$row"
    [ "$cache" = none ] && continue
    archive_case "$tool" "$kind" "$jobs"
    # tessrez-tree leaves a page that holds the value already, so each of its runs starts from a
    # tree at 600 dpi; tessrez rewrites every page whatever it holds.
    reset=true
    [ "$tool" = tessrez-tree ] && reset="'$tessrez_tree' -q '$tree' 600 >/dev/null 2>&1"
    prepare=(--prepare "$reset")
    [ "$cache" = cold ] && prepare=(--prepare "$reset; $drop")
    hyperfine --style none --warmup 1 --runs "$archive_runs" "${prepare[@]}" \
        --export-json "$work/times.json" "$cmd" >/dev/null 2>&1
    wall=$(grep -o '"median": *[0-9.e-]*' "$work/times.json" | head -n 1 | sed 's/.*: *//')
    printf '%s\t%s\t%s\t%s\t%s\n' "$tool" "$kind" "$jobs" "$cache" "$wall" >> "$archive_rows"
    echo "archive of $archive_files files, $tool, $kind, $jobs at a time, $cache: $wall s" >&2
done
/usr/bin/time -f %M -o "$work/peak" "$tessrez_tree" "$tree" 300 >/dev/null 2>&1
tree_peak=$(tail -n 1 "$work/peak")

# --- looking before writing: a list and a rehearsal against the rewrite they stand for -----------
# On the largest book and on the archive, every file at 600 dpi before each run; one job per core.
look_rows=$work/look.tsv
: > "$look_rows"
book=book-${book_sizes[-1]}.djvu
for target in "$book" "$tree"; do
    reset="'$tessrez_tree' -q '$target' 600 >/dev/null 2>&1"
    for run in rewrite list dry-run; do
        case $run in
            rewrite) cmd="'$tessrez_tree' '$target' 300 >/dev/null 2>&1" ;;
            list) cmd="'$tessrez_tree' --list '$target' >/dev/null 2>&1" ;;
            dry-run) cmd="'$tessrez_tree' --dry-run '$target' 300 >/dev/null 2>&1" ;;
        esac
        hyperfine --style none --warmup 1 --runs "$archive_runs" --prepare "$reset" \
            --export-json "$work/times.json" "$cmd" >/dev/null 2>&1
        wall=$(grep -o '"median": *[0-9.e-]*' "$work/times.json" | head -n 1 | sed 's/.*: *//')
        printf '%s\t%s\t%s\n' "$(basename "$target")" "$run" "$wall" >> "$look_rows"
        echo "$(basename "$target"), tessrez-tree $run: $wall s" >&2
    done
done
# --- large archives: memory and the first rewrite ---------------------------------------------------
# Trees of 1,000 single-page files a directory. For each: the rewrite at one job per core, its peak
# memory, how soon the first change line comes, and the same with a journal; on the middle one, a
# cold cache at one and two jobs per core. tessrez-tree against the least work there is, side by
# side, is bench/tree.sh.
large_rows=$work/large.tsv
: > "$large_rows"
for files in "${large_sizes[@]}"; do
    big=$work/large-$files
    if [ ! -d "$big" ]; then
        for ((d = 0; d < files / 1000; d++)); do
            mkdir -p "$big/$d"
            (cd "$big/$d" && tee $(seq -f 'page-%g.djvu' 0 999) < "$work/text.djvu" > /dev/null)
        done
    fi
    reset="'$tessrez_tree' -q '$big' 600 >/dev/null 2>&1"
    timed() { # name command: sets wall, the median of the runs, each from a tree at 600 dpi
        hyperfine --style none --warmup 1 --runs "$archive_runs" --prepare "$reset" \
            --export-json "$work/times.json" "$2" >/dev/null 2>&1
        wall=$(grep -o '"median": *[0-9.e-]*' "$work/times.json" | head -n 1 | sed 's/.*: *//')
        printf '%s\t%s\t%s\n' "$files" "$1" "$wall" >> "$large_rows"
        echo "large archive of $files files, $1: $wall s" >&2
    }
    timed rewrite "'$tessrez_tree' -q '$big' 300"
    timed journal "'$tessrez_tree' -q --journal '$work/journal.csv' --force '$big' 300; rm -f '$work/journal.csv'"
    sh -c "$reset"
    /usr/bin/time -f %M -o "$work/peak" "$tessrez_tree" -q "$big" 300 >/dev/null 2>&1
    printf '%s\tpeak\t%s\n' "$files" "$(tail -n 1 "$work/peak")" >> "$large_rows"
    # the first change line, timed when head has it: the run then stops on the pipe that head
    # closes, and goes on walking only to count the files it leaves, which is not timed
    sh -c "$reset"
    start=$(date +%s.%N)
    { "$tessrez_tree" "$big" 300 2>/dev/null || true; } |
        { head -n 1 > /dev/null; date +%s.%N > "$work/first"; }
    printf '%s\tfirst\t%s\n' "$files" "$(awk -v a="$start" -v b="$(cat "$work/first")" 'BEGIN { print b - a }')" >> "$large_rows"
done
middle=${large_sizes[1]}
big=$work/large-$middle
reset="'$tessrez_tree' -q '$big' 600 >/dev/null 2>&1"
if [ "$cold" = cold ]; then
    for jobs in "$cores" $((2 * cores)); do
        hyperfine --style none --warmup 1 --runs "$archive_runs" --prepare "$reset; $drop" \
            --export-json "$work/times.json" "'$tessrez_tree' -q -j $jobs '$big' 300" >/dev/null 2>&1
        wall=$(grep -o '"median": *[0-9.e-]*' "$work/times.json" | head -n 1 | sed 's/.*: *//')
        printf '%s\tcold -j %s\t%s\n' "$middle" "$jobs" "$wall" >> "$large_rows"
    done
fi

{
    echo
    echo "A whole archive: $archive_files single-page files ($(stat -c %s text.djvu) bytes each, made by"\
         "\`cjb2\`) in a tree of $(((archive_files + 99) / 100)) directories; runs of tessrez listed with"\
         "\`find ... -print0 | xargs -0\`; medians of $archive_runs runs after a warm-up run; a cold"\
         "cache is dropped before each run."
    echo
    echo "| command | started by | at a time | page cache | wall time | files per second |"
    echo "|---|---|---:|---|---:|---:|"
    awk -F'\t' -v n="$archive_files" '{
        how = $2 == "each" ? "xargs, one run per file" : $2 == "batch" ? "shells, 64 files each" : "one process"
        printf "| %s | %s | %d | %s | %.3f s | %.0f |\n", $1, how, $3, $4, $5, n / $5 }' "$archive_rows"
    echo
    awk -F'\t' -v cores="$cores" -v peak="$tree_peak" '
        { t[$1, $2, $3, $4] = $5 }
        END {
            printf "- tessrez-tree, %d jobs, is %.1f times as fast as the batched form over %d cores.\n",
                cores, t["tessrez", "batch", cores, "warm"] / t["tessrez-tree", "tree", cores, "warm"], cores
            printf "- tessrez-tree -j 1 is %.1f times as fast as the batched form on one core.\n",
                t["tessrez", "batch", 1, "warm"] / t["tessrez-tree", "tree", 1, "warm"]
            if (("tessrez-tree", "tree", cores, "cold") in t)
                printf "- With a cold page cache, tessrez-tree is %.1f times as fast as the batched form.\n",
                    t["tessrez", "batch", cores, "cold"] / t["tessrez-tree", "tree", cores, "cold"]
            else
                print "- The page cache could not be dropped here: no cold-cache rows."
            printf "- tessrez-tree peak memory on the archive: %.1f MB.\n", peak / 1024
        }' "$archive_rows"
    echo
    echo "Looking before writing: tessrez-tree's list and rehearsal against the rewrite they stand"\
         "for, one job per core, every page at 600 dpi before each run (medians of $archive_runs runs)."
    echo
    echo "| target | rewrite to 300 | --list | --dry-run 300 | list / rewrite | dry run / rewrite |"
    echo "|---|---:|---:|---:|---:|---:|"
    awk -F'\t' '{ t[$1, $2] = $3; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
        END { for (i = 1; i <= n; i++) { k = order[i]
            printf "| %s | %.4f s | %.4f s | %.4f s | %.2f | %.2f |\n", k, t[k, "rewrite"],
                t[k, "list"], t[k, "dry-run"], t[k, "list"] / t[k, "rewrite"],
                t[k, "dry-run"] / t[k, "rewrite"] } }' "$look_rows"
    echo
    echo "Large archives: trees of single-page files, 1,000 a directory, page cache warm unless"\
         "said, one job per core ($cores) unless said; medians of $archive_runs runs, each from a tree at"\
         "600 dpi."
    echo
    echo "| files | rewrite | files per second | with a journal | peak memory | first change line |"
    echo "|---:|---:|---:|---:|---:|---:|"
    awk -F'\t' '{ t[$1, $2] = $3; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
        END { for (i = 1; i <= n; i++) { k = order[i]; if (!((k, "peak") in t)) continue
            printf "| %d | %.3f s | %.0f | %.3f s | %.1f MB | %.3f s |\n", k, t[k, "rewrite"],
                k / t[k, "rewrite"], t[k, "journal"], t[k, "peak"] / 1024, t[k, "first"] } }' "$large_rows"
    echo
    awk -F'\t' -v m="$middle" -v cores="$cores" '$1 == m { t[$2] = $3 }
        END {
            printf "tessrez-tree against the least work there is: docs/benchmark-tree.md (bench/tree.sh).\n"
            if (("cold -j " cores) in t)
                printf "- Cold cache: %.3f s with %d jobs, %.3f s with %d.\n", t["cold -j " cores], cores,
                    t["cold -j " (2 * cores)], 2 * cores
        }' "$large_rows"
} >> "$table"
cat "$table"

# --- the plot ----------------------------------------------------------------------------------
if command -v gnuplot >/dev/null; then
    for tool in tessrez cat djvused; do
        awk -F'\t' -v t="$tool" '$5 == t && $1 ~ /^book/ { print $3, $6 }' "$rows" > "$work/$tool.book"
        awk -F'\t' -v t="$tool" '$5 == t && $1 ~ /^bundle/ { print $3, $6, $2 }' "$rows" > "$work/$tool.bundle"
    done
    xmin=$(awk -F'\t' 'NR == 1 || $3 < m { m = $3 } END { print m / 2 }' "$rows")
    xmax=$(awk -F'\t' '$3 > m { m = $3 } END { print m * 2 }' "$rows")
    gnuplot <<PLOT
set terminal pngcairo size 900,640 noenhanced
set output "$out/benchmark.png"
set title "Setting the resolution of every page: wall time against pages (medians)"
set xlabel "pages"
set ylabel "wall time (s)"
set logscale xy
set xrange [$xmin:$xmax]
set key outside below maxrows 3
set grid
plot "$work/tessrez.book" with linespoints lw 2 lc 1 pt 7 title "tessrez, real books", \
     "$work/cat.book" with linespoints lw 2 lc 2 pt 5 title "cat FILE > /dev/null, real books", \
     "$work/djvused.book" with linespoints lw 2 lc 3 pt 9 title "djvused set-dpi (full rewrite), real books", \
     "$work/tessrez.bundle" using 1:2 with points lc 1 pt 6 ps 2 title "tessrez, $bundle_pages-page bundles (16 B and $big_data B pages)", \
     "$work/cat.bundle" using 1:2 with points lc 2 pt 4 ps 2 title "cat, $bundle_pages-page bundles", \
     "$work/djvused.bundle" using 1:2 with points lc 3 pt 8 ps 2 title "djvused, $bundle_pages-page bundles"
PLOT
    awk -F'\t' -v n="$archive_files" '{
        how = $2 == "each" ? "xargs each" : $2 == "batch" ? "batches" : "one process"
        printf "%d \"%s, %s, %d at a time, %s\" %.1f\n", NR - 1, $1, how, $3, $4, n / $5 }' \
        "$archive_rows" > "$work/archive.plot"
    gnuplot <<PLOT
set terminal pngcairo size 900,520 noenhanced
set output "$out/benchmark-archive.png"
set title "An archive of $archive_files single-page files: files per second"
set xlabel "files per second"
set logscale x
set grid x
set style fill solid 0.6
set yrange [-1:$(wc -l < "$work/archive.plot")]
set ytics nomirror
set lmargin 52
set rmargin 6
plot "$work/archive.plot" using (\$3 / 2):1:(\$3 / 2):(0.35):ytic(2) with boxxyerror notitle
PLOT
    echo "plot: $out/benchmark.png, $out/benchmark-archive.png"
fi

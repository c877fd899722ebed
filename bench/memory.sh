#!/usr/bin/env bash
# The peak memory of runs over one huge directory: FILES single-page documents (1,000,000 by
# default, 469 bytes each, from cjb2 at 600 dpi) in one directory, and under /usr/bin/time -v:
#   - a resume of a report that records all but one file in a hundred as done, at 300;
#   - a run over the directory with -j 1 (the walk alone), at 300;
#   - a run over it with one job per core (the walk the jobs share), at 600;
#   - a resume of a report of FILES rows, most naming files that do not exist, over a tree of a
#     few real ones (the report's reading alone), at 300.
# Each run finds the files at the other value, so each rewrites what it takes. Prints the peak
# resident size of each in kilobytes, and its time.
#
#   bench/memory.sh [TOOL] [FILES]   TOOL defaults to this tree's release build
set -euo pipefail
tool=${1:-}
# a TOOL named from the folder the script is started in
[ -n "$tool" ] && tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
cd "$(dirname "$0")/.."
top=$PWD
files=${2:-1000000}
if [ -z "$tool" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target tessrez-tree >/dev/null
    tool=$top/build/release/tessrez-tree
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
pbmtext -builtin fixed 'The quick brown fox jumps over the lazy dog.' | pnmenlarge 8 > text.pbm
cjb2 -dpi 600 text.pbm text.djvu
# the names of a scanned archive's files, a thousand to a tee
mkdir -p archive/box
names() { seq -f "scan-of-a-long-name-%07g.djvu" 0 $((files - 1)); }
(cd archive/box && names | xargs -n 1000 sh -c 'tee "$@" < ../../text.djvu > /dev/null' tee)
ls -f archive/box | grep -c djvu | awk '{print "files:", $1}'

# the report of a run at 300 stopped near its end: every file done but one in a hundred
names | awk -v folder="$(pwd -P)" 'BEGIN {
    printf "path,result,pages,report,kept,old,new,reason,from\r\n"
    printf "%s,folder,,,,,,,\r\n", folder
}
NR % 100 != 0 { printf "archive/box/%s,rewritten,1,,0,600,300,,\r\n", $0 }' > run.csv

measure() { # name command...
    local name=$1
    shift
    /usr/bin/time -v -o time.txt "$@" > /dev/null 2> err.txt || true
    grep -E '^tessrez-tree: [0-9]+ files' err.txt | sed "s/^/$name: /" || true
    awk -v name="$name" -F': ' '/Maximum resident set size/ { kb = $2 }
        /Elapsed/ { t = $2 } END { print name ": peak " kb " KB, " t }' time.txt
}
measure resume "$tool" --resume run.csv archive 300
measure "run -j 1" "$tool" -j 1 archive 300
measure "run -j $(nproc)" "$tool" archive 600

# the report of a run that did FILES files under folders of a thousand, of which a few are here
mkdir -p few/archive/box
for i in $(seq 1 20); do cp text.djvu "few/archive/box/real$i.djvu"; done
awk -v rows="$files" -v folder="$(cd few && pwd -P)" 'BEGIN {
    printf "path,result,pages,report,kept,old,new,reason,from\r\n"
    printf "%s,folder,,,,,,,\r\n", folder
    for (i = 0; i < rows; ++i)
        printf "archive/box%04d/scan-of-a-long-name-%07d.djvu,rewritten,1,,0,600,300,,\r\n", i / 1000, i
}' > few/run.csv
cd few
measure "resume of $files rows" "$tool" --resume run.csv archive 300

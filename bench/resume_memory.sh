#!/usr/bin/env bash
# The peak memory of a resume of a large run: a report of ROWS rows (1,000,000 by default) over a
# tree of a few real files, most rows naming files that do not exist, resumed at the run's value
# under /usr/bin/time -v. Prints the peak resident size in kilobytes and the time taken.
#
#   bench/resume_memory.sh [TOOL] [ROWS]   TOOL defaults to this tree's release build
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
tool=${1:-}
rows=${2:-1000000}
if [ -z "$tool" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target tessrez-tree >/dev/null
    tool=$top/build/release/tessrez-tree
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/archive/box"
for i in $(seq 1 20); do
    cp examples/tree/letters/1998-03-02.djvu "$work/archive/box/real$i.djvu" 2>/dev/null ||
        cp "$(find examples/tree -name '*.djvu' | head -1)" "$work/archive/box/real$i.djvu"
done
cd "$work"
# the report of a run at 300 that did ROWS files, under folders of a thousand
awk -v rows="$rows" -v folder="$work" 'BEGIN {
    printf "path,result,pages,report,kept,old,new,reason,from\r\n"
    printf "%s,folder,,,,,,,\r\n", folder
    for (i = 0; i < rows; ++i)
        printf "archive/box%04d/scan-of-a-long-name-%07d.djvu,rewritten,1,,0,600,300,,\r\n", i / 1000, i
}' > run.csv
ls -l run.csv | awk '{print "report bytes:", $5}'
/usr/bin/time -v "$tool" -q --resume run.csv archive 300 2> time.txt || true
grep -E 'tessrez-tree:' time.txt || true
grep -E 'Maximum resident set size|Elapsed' time.txt

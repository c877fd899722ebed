#!/usr/bin/env bash
# Runs the README's census of the census sample as written, from a copy of examples/, and compares
# what it prints with the README's text; then the README's day with an archive as written, on a
# copy of the sample tree, with the release build's programs on PATH, and checks what the README
# says of it. Then runs the guide's walk through the sample tree (docs/guide.md) as written, from a
# copy of examples/, and compares what the commands print with the guide's text. Then runs the guide's recipe that reruns the failed
# files of a report, over a report whose failed paths hold a comma, a quote, a line end and a byte
# that is not UTF-8.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
export PATH="$top/build/release:$PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r examples "$work/"

# The code block that follows a heading or a paragraph starting with the given text, in a file.
block_after() {
    awk -v start="$1" '
        index($0, start) == 1 { found = 1; next }
        found && /^ *```/ { if (inside) exit; inside = 1; next }
        inside { print }' "$2"
}

# Each command of a block that shows them after "$ " with what they print, run in turn in $work;
# what they print, standard error too, in the same form.
run_shown() { # block
    grep '^\$ ' "$1" | sed 's/^\$ //' | while IFS= read -r command; do
        printf '$ %s\n' "$command"
        sh -c "$command" 2>&1 || true
    done
}

block_after "### The census" README.md > "$work/census"
test -s "$work/census"
(cd "$work" && run_shown census) > "$work/census-ran"
diff -u "$work/census" "$work/census-ran"
echo "the README's census of the census sample prints what it shows"

# The two ways to each page's value, in the folder the census left: the paper and the scanner's
# resolutions, and the masters' table (the blocks are indented in their list).
for way in "- **The paper and the scanner" "- **The masters**"; do
    block_after "$way" README.md | sed 's/^  //' > "$work/way"
    test -s "$work/way"
    (cd "$work" && run_shown way) > "$work/way-ran"
    diff -u "$work/way" "$work/way-ran"
done
diff -r examples/census "$work/scans" # both rehearsals write nothing
echo "the README's ways to the value print what they show"

# A day with an archive: each command in turn, in a folder of its own holding a copy of the tree,
# its output and status kept, and shown.
block_after "### The run: rehearse" README.md > "$work/day"
test "$(grep -c . "$work/day")" = 6
mkdir "$work/day.d"
cp -a examples/tree "$work/day.d/archive"
(
    cd "$work/day.d"
    n=0
    while IFS= read -r command; do
        n=$((n + 1))
        printf '$ %s\n' "$command"
        status=0
        sh -c "$command" < /dev/null > "out-$n" 2>&1 || status=$?
        echo "$status" > "status-$n"
        cat "out-$n"
        case $n in
        2) diff -r "$top/examples/tree" archive ;; # the rehearsal writes nothing
        5) diff -r "$top/examples/tree" archive ;; # the undo gives every byte back
        esac
    done < ../day
    # the damaged copy of the register fails in each command but the undo, which does not meet it
    for n in 1 2 3 4 6; do test "$(cat "status-$n")" = 1; done
    test "$(cat status-5)" = 0
    for folder in archive/books archive/letters archive/photos; do grep -qx "$folder" out-1; done
    grep -qx 'tessrez-tree: 5 files taken, 5 pages rewritten, 1 kept, 0 without pages, 1 failed' out-3
    grep -qx 'tessrez-tree: archive/books/register-cut.djvu: Premature end of file' out-3
    grep -A 1 -x '  1 Premature end of file' out-6 | grep -qx '    archive/books/register-cut.djvu'
) 2>&1 | sed 's/^/    /'
echo "the README's day with an archive does what the README says"

block_after "### Try it on the sample tree" docs/guide.md > "$work/shown"
test -s "$work/shown"
(cd "$work" && run_shown shown) > "$work/ran"
diff -u "$work/shown" "$work/ran"
echo "the guide's walk through the sample tree prints what it shows"

block_after "Run again on the files that failed" docs/guide.md > "$work/recipe"
test -s "$work/recipe"
(
    cd "$work"
    mkdir odd
    for name in 'a,b.djvu' 'say "hi".djvu' 'new
line.djvu' "$(printf 'caf\351.djvu')"; do
        head -c 40 examples/tree/books/register.djvu > "odd/$name"
    done
    tessrez-tree -j 1 --force --report report.csv odd 300 2> /dev/null && exit 1
    status=0
    sh recipe > /dev/null 2>&1 || status=$?
    test "$status" = 123 # xargs: the run failed again, as the files are still damaged
    python3 - <<'PY'
import csv
def failed(name):
    with open(name, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return sorted(r["path"] for r in csv.DictReader(f) if r["result"] == "failed")
assert failed("report.csv") == failed("again.csv") and len(failed("again.csv")) == 4, failed("again.csv")
PY
)
echo "the guide's rerun recipe takes every failed file, whatever its name holds"

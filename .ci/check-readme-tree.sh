#!/usr/bin/env bash
# Runs the README's walk through the sample tree as written, from a copy of examples/, with the
# release build's programs on PATH, and compares what the commands print with the README's text.
# Then runs the README's recipe that reruns the failed files of a report, over a report whose
# failed paths hold a comma, a quote, a line end and a byte that is not UTF-8.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
export PATH="$top/build/release:$PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r examples "$work/"

# The code block that follows a heading or a paragraph starting with the given text.
block_after() {
    awk -v start="$1" '
        index($0, start) == 1 { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }' README.md
}

block_after "### Try it on the sample tree" > "$work/shown"
test -s "$work/shown"
(
    cd "$work"
    grep '^\$ ' shown | sed 's/^\$ //' | while IFS= read -r command; do
        printf '$ %s\n' "$command"
        sh -c "$command" 2>&1 || true
    done
) > "$work/ran"
diff -u "$work/shown" "$work/ran"
echo "the README's walk through the sample tree prints what it shows"

block_after "Run again on the files that failed" > "$work/recipe"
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
echo "the README's rerun recipe takes every failed file, whatever its name holds"

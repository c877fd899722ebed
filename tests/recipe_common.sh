# What the tests of the guide's recipes for many machines share, sourced by each: the tools they
# need, a user who is not root to run the recipes as, the folder they work in and its cleanup, an
# archive of real documents with damaged files among them and what a whole run must make of it,
# and the checks of the shards' reports.

# need TOOL... -- PACKAGE...: when a tool is missing, says which packages hold them and exits with
# 77 (skipped), or 1 under CI=true. As root, the recipes run as a user the test makes.
need() {
    missing=""
    while [ "$1" != -- ]; do
        command -v "$1" > /dev/null 2>&1 || missing="$missing $1"
        shift
    done
    shift
    if [ "$(id -u)" = 0 ]; then
        for tool in useradd userdel runuser; do
            command -v "$tool" > /dev/null 2>&1 || missing="$missing $tool"
        done
    fi
    if [ -n "$missing" ]; then
        echo "missing:$missing (apt-get install -y $* passwd util-linux)"
        [ "${CI:-}" = true ] && exit 1
        exit 77
    fi
}

# start_work NAME: a folder of the test's own in work, the current folder, removed at the end with
# every process in pids; as root, the user NAME, made here unless it exists and removed at the end
# if it was made here. Sets user, and as_user runs a command as that user.
start_work() {
    made_user=""
    if [ "$(id -u)" = 0 ]; then
        user=$1
        if ! id "$user" > /dev/null 2>&1; then
            useradd --system --no-create-home --home-dir /nonexistent --shell /bin/sh \
                --password '*' "$user"
            made_user=$user
        fi
    else
        user=$(id -un)
    fi
    work=$(mktemp -d)
    pids=""
    trap cleanup EXIT
    chmod 755 "$work"
    cd "$work"
}
as_user() {
    if [ "$(id -u)" = 0 ]; then runuser -u "$user" -- "$@"; else "$@"; fi
}
cleanup() {
    for pid in $pids; do kill "$pid" 2> /dev/null || true; done
    for pid in $pids; do
        while kill -0 "$pid" 2> /dev/null; do sleep 0.1; done
    done
    rm -rf "$work"
    [ -z "$made_user" ] || userdel "$made_user" 2> /dev/null || true
}

# The boxes that hold a book cut in half and a file that is no DjVu document.
damaged_boxes="3 11 17"
export damaged_boxes

# make_archive BOXES FILES BOOK_PAGES: in the current folder, archive/ of BOXES boxes, each with
# FILES letters, books of BOOK_PAGES pages (one a plate at 150 dpi, the rest at 600) and plates
# named .djv, with names that need care, and the damaged files; pristine/, what one whole run at
# 300 dpi must make of it, a damaged file left as it was. Sets files, the number of files.
make_archive() {
    pbmmake -gray 640 480 > g.pbm
    ppmmake rgb:80/a0/c0 64 48 > c.ppm
    cjb2 -dpi 600 g.pbm page.djvu
    c44 -dpi 150 c.ppm plate.djvu
    pages=""
    for _ in $(seq 2 "$3"); do pages="$pages page.djvu"; done
    # shellcheck disable=SC2086
    djvm -c book.djvu plate.djvu $pages
    for d in $(seq 1 "$1"); do
        mkdir -p "archive/box $d"
        for i in $(seq 1 "$2"); do
            cp page.djvu "archive/box $d/letter $i.djvu"
            cp book.djvu "archive/box $d/book,$i.djvu"
            cp plate.djvu "archive/box $d/plate-$i.djv"
        done
    done
    head -c $(($(wc -c < book.djvu) / 2)) book.djvu > cut.djvu
    printf 'not a document\n' > notes.djvu
    for d in $damaged_boxes; do
        cp cut.djvu "archive/box $d/book cut.djvu"
        cp notes.djvu "archive/box $d/notes.djvu"
    done
    cp -a archive pristine
    find pristine -type f -exec "$build/tessrez" {} 300 \; > /dev/null 2>&1 || true
    for d in $damaged_boxes; do
        cp cut.djvu "pristine/box $d/book cut.djvu"
    done
    files=$(find archive -type f | wc -l)
}

# check_reports REPORT...: in the folder that holds archive/, the shards' reports merged, their
# header once, as the guide merges them: every file but the damaged ones done exactly once; the
# damaged ones failed, FAILED_RUNS times each when it is set; a file that failed otherwise (one in
# progress when its task was stopped) done later. Then --status over the reports names each damaged
# file and ends with 1.
check_reports() {
    { head -n 1 "$1"; for f in "$@"; do tail -n +2 "$f"; done; } > merged.csv
    python3 - "$files" "${FAILED_RUNS:-}" <<'PY'
import csv, collections, os, sys
files, failed_runs = int(sys.argv[1]), sys.argv[2]
done, failed = collections.Counter(), collections.Counter()
with open("merged.csv", newline="", encoding="utf-8", errors="surrogateescape") as f:
    rows = list(csv.DictReader(f))
for r in rows:
    if r["result"] in ("rewritten", "unchanged"):
        done[r["path"]] += 1
    elif r["result"] == "failed":
        failed[r["path"]] += 1
    else:
        assert r["result"] == "folder", r
on_disk = set()
for d, _, names in os.walk("archive"):
    on_disk.update(os.path.join(d, n) for n in names)
damaged = {f"archive/box {d}/{n}" for d in os.environ["damaged_boxes"].split()
           for n in ("book cut.djvu", "notes.djvu")}
assert len(on_disk) == files, (len(on_disk), files)
assert set(done) == on_disk - damaged, (len(done), len(on_disk))
twice = [p for p, n in done.items() if n != 1]
assert not twice, twice[:5]
assert damaged <= set(failed) and set(failed) - damaged <= set(done), failed
if failed_runs:
    assert all(failed[p] == int(failed_runs) for p in damaged), failed
print(f"merged reports: {len(done)} files done once each, {len(damaged)} failed, in {len(rows)} rows")
PY
    status=0
    "$build/tessrez-tree" --status "$@" > status.txt || status=$?
    test "$status" = 1
    grep -qx "done $((files - 6))" status.txt
    grep -qx "failed 6" status.txt
    for d in $damaged_boxes; do
        grep -qF "archive/box $d/book cut.djvu" status.txt
        grep -qF "archive/box $d/notes.djvu" status.txt
    done
}

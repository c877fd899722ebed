#!/bin/sh
# The memory --undo takes over a journal of many records: a tree of BOOKS copies of the sample is
# run over with a journal, and its records (each book's times before, field and times after) are
# written again and again, with records of files that no longer exist between them, into a
# journal of RECORDS records in all; the undo of that journal is measured with /usr/bin/time -v.
# With a second binary, the same journal in the six columns without the check, which an earlier
# undo reads, is measured by it too.
#
#   sh bench/undo_memory.sh TESSREZ_TREE [RECORDS [BOOKS [EARLIER_TESSREZ_TREE]]]
set -eu
tree=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
records=${2:-1000000}
books=${3:-300}
earlier=${4:-}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir t
i=0
while [ "$i" -lt "$books" ]; do
    cp "$here/examples/sample.djvu" "t/$i.djvu"
    i=$((i + 1))
done
"$tree" -q -j 1 --journal seed.csv t 150 >/dev/null
python3 - "$records" seed.csv journal.csv unchecked.csv <<'PY'
import sys, zlib
records, seed, checked_path, unchecked_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
lines = open(seed, 'rb').read().split(b'\r\n')[:-1]
header, folder, body = lines[0], lines[1], lines[2:]
def unchecked(line):
    return line[:line.rindex(b',')]
def checked(text):
    return text + b',%08x' % zlib.crc32(text)
with open(checked_path, 'wb') as c, open(unchecked_path, 'wb') as u:
    c.write(header + b'\r\n' + folder + b'\r\n')
    u.write(b'path,offset,old,new,device,inode\r\n' + unchecked(folder) + b'\r\n')
    written, gone = 0, 0
    while written < records:
        for line in body:
            if written >= records:
                break
            # a record of a real book, then one of a file that no longer exists
            text = unchecked(line)
            if written % 2 == 1:
                gone += 1
                text = b'gone/%d.djvu,30,600,150,1,%d' % (gone, gone)
            c.write(checked(text) + b'\r\n')
            u.write(text + b'\r\n')
            written += 1
PY
echo "journal: $(($(wc -l < journal.csv) - 2)) records, $(wc -c < journal.csv) bytes"
measure() {
    /usr/bin/time -v "$@" >/dev/null 2>time.txt || true
    grep -E "Maximum resident set size|Elapsed" time.txt | sed 's/^[[:space:]]*//'
    grep -E "fields given back" time.txt || true
}
echo "this undo, today's journal:"
measure "$tree" -q --undo journal.csv
"$tree" -q -j 1 --journal again.csv t 150 >/dev/null
echo "this undo, the journal without checks:"
measure "$tree" -q --undo unchecked.csv
if [ -n "$earlier" ]; then
    "$tree" -q -j 1 --journal again2.csv t 150 >/dev/null
    echo "the earlier undo, the journal without checks:"
    measure "$earlier" -q --undo unchecked.csv
fi

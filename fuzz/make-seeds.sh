#!/bin/sh
# Makes seed documents for the walk fuzzer in directory $1 with Debian's reference DjVu tools
# (djvulibre-bin) and netpbm: single pages, a bundled book, one with shared annotations and
# thumbnails, an indirect document's index, the committed sample, and a page inside 65 nested
# document forms, one more than the walk enters.
set -eu
mkdir -p "$1"
out=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
pbmmake -gray 64 48 > g.pbm
ppmmake rgb:80/a0/c0 32 24 > c.ppm
cjb2 -dpi 600 g.pbm bitonal.djvu
c44 -dpi 150 c.ppm colour.djvu
djvm -c book.djvu bitonal.djvu colour.djvu bitonal.djvu
cp book.djvu rich.djvu
djvused rich.djvu -e 'create-shared-ant; set-thumbnails 32' -s
mkdir ind
djvmcvt -i book.djvu ind index.djvu
cp bitonal.djvu colour.djvu book.djvu rich.djvu "$out/"
cp ind/index.djvu "$out/indirect-index.djvu"
cp "$here/../examples/sample.djvu" "$out/sample.djvu"

# Nesting from the inside out: each form's length is its type and what it holds.
be32() { printf "\\$(printf %03o $(($1 >> 24 & 255)))\\$(printf %03o $(($1 >> 16 & 255)))"
         printf "\\$(printf %03o $(($1 >> 8 & 255)))\\$(printf %03o $(($1 & 255)))"; }
{ printf 'INFO'; be32 10; printf '\000\100\000\060\030\000\130\002\026\000'; } > nest
for i in $(seq 65); do
    n=$(wc -c < nest)
    { printf 'FORM'; be32 $((n + 4)); printf 'DJVM'; cat nest; } > nest.new && mv nest.new nest
done
{ printf 'AT&T'; cat nest; } > "$out/nested-65.djvu"

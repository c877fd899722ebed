#!/bin/sh
# Makes sample.djvu, a three-page bundled document whose pages record different resolutions, and
# tree/, a small archive to try tessrez-tree on, with
# Debian's reference DjVu tools (djvulibre-bin) and netpbm.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
pbmtext 'tessrez sample' | pnmenlarge 4 > text.pbm
ppmmake rgb:80/a0/c0 320 240 > colour.ppm
pgmramp -lr 300 200 > grey.pgm
cjb2 -dpi 600 text.pbm text.djvu
c44 -dpi 150 colour.ppm colour.djvu
c44 -dpi 300 grey.pgm grey.djvu
djvm -c "$here/sample.djvu" text.djvu colour.djvu grey.djvu

# A small archive as a scan project leaves one: letters at 600 dpi, a photograph at 150, a
# register whose cover is at 300 dpi and whose pages are at 600, and a copy of it cut short.
tree="$here/tree"
rm -rf "$tree"
mkdir -p "$tree/letters" "$tree/photos" "$tree/books"
pbmtext 'Dear Sir,' | pnmenlarge 3 > letter1.pbm
pbmtext 'Yours faithfully' | pnmenlarge 3 > letter2.pbm
pbmtext 'Register 1901' | pnmenlarge 2 > page.pbm
ppmmake rgb:40/60/90 120 90 > harbour.ppm
ppmmake rgb:90/30/20 80 110 > cover.ppm
cjb2 -dpi 600 letter1.pbm "$tree/letters/1998-03-02.djvu"
cjb2 -dpi 600 letter2.pbm "$tree/letters/1998-04-17.djvu"
c44 -dpi 150 harbour.ppm "$tree/photos/harbour.djvu"
c44 -dpi 300 cover.ppm cover.djvu
cjb2 -dpi 600 page.pbm page1.djvu
cjb2 -dpi 600 letter1.pbm page2.djvu
djvm -c "$tree/books/register.djvu" cover.djvu page1.djvu page2.djvu
head -c 300 "$tree/books/register.djvu" > "$tree/books/register-cut.djvu"

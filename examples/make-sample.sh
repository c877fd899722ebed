#!/bin/sh
# Makes sample.djvu, a three-page bundled document whose pages record different resolutions, and
# tree/, a small archive to try tessrez-tree on, and census/, one whose pages measure as paper, with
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

# A small archive for the census of a list, its pages at the pixel sizes of their paper: A4 letters
# scanned at 300 dpi and a Letter one at 400, both recorded right; registers of A5 paper scanned at
# 600 and recorded as 300, so that they measure as A3; A4 reports scanned at 300 and recorded as
# 72; and a photograph at 150, which measures no paper.
census="$here/census"
rm -rf "$census"
mkdir -p "$census/letters" "$census/registers" "$census/reports" "$census/photos"
page() { # text width height dpi file
    pbmtext -builtin fixed "$1" | pnmenlarge 8 | pnmpad -white -width "$2" -height "$3" > page.pbm
    cjb2 -dpi "$4" page.pbm "$5"
}
page 'Dear Sir,' 2480 3508 300 "$census/letters/1921-05-02.djvu"
page 'Dear Madam,' 2480 3508 300 "$census/letters/1921-06-11.djvu"
page 'From Boston' 3400 4400 400 "$census/letters/1922-01-30.djvu"
for year in 1901 1902; do
    pages=
    for n in 1 2 3; do
        page "Register $year, page $n" 3496 4961 300 "register-$n.djvu"
        pages="$pages register-$n.djvu"
    done
    djvm -c "$census/registers/$year.djvu" $pages
done
page 'Report 1930' 2480 3508 72 report-1.djvu
page 'Accounts' 2480 3508 72 report-2.djvu
djvm -c "$census/reports/1930.djvu" report-1.djvu report-2.djvu
ppmmake rgb:40/60/90 1200 900 > harbour.ppm
c44 -dpi 150 harbour.ppm "$census/photos/harbour.djvu"

# The masters of the census sample, as a lab keeps them: a small TIFF for each scanned document but
# the photograph, named as its DjVu file and recording the resolution it was scanned at, for
# exiftool to export as the table of --values.
masters="$here/masters"
rm -rf "$masters"
mkdir -p "$masters/letters" "$masters/registers" "$masters/reports"
master() { # file dpi
    pbmmake -white 8 8 | pnmtotiff -xresolution "$2" -yresolution "$2" > "$masters/$1.tif"
}
master letters/1921-05-02 300
master letters/1921-06-11 300
master letters/1922-01-30 400
master registers/1901 600
master registers/1902 600
master reports/1930 300

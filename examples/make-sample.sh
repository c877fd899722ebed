#!/bin/sh
# Makes sample.djvu, a three-page bundled document whose pages record different resolutions, with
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

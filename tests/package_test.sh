#!/bin/sh
# Installs the built programs with cmake --install and as a Debian package (into a private root, so
# the machine is not changed), and runs the installed programs on a copy of the sample.
# Arguments: the build directory and the sample document.
set -eu
build=$1
sample=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check_installed() { # root of an installation
    test -x "$1/bin/tessrez"
    test -x "$1/bin/tessrez-tree"
    gzip -t "$1/share/man/man1/tessrez.1.gz"
    gzip -dc "$1/share/man/man1/tessrez-tree.1.gz" | grep -q '^\.SH EXIT STATUS'

    grep -q '^License: Expat' "$1/share/doc/tessrez/copyright"
    gzip -dc "$1/share/doc/tessrez/changelog.gz" | head -n 1 | grep -q '^tessrez (1.0.0) '
    man -l "$1/share/man/man1/tessrez.1.gz" 2>/dev/null | grep -q 'EXIT STATUS' ||
        gzip -dc "$1/share/man/man1/tessrez.1.gz" | grep -q '^\.SH EXIT STATUS'
    cp "$sample" "$work/sample.djvu"
    out=$("$1/bin/tessrez" "$work/sample.djvu" 300)
    test "$out" = "$work/sample.djvu: converting DPI 600 to 300
$work/sample.djvu: converting DPI 150 to 300
$work/sample.djvu: converting DPI 300 to 300"
    out=$("$1/bin/tessrez-tree" "$work" 150 2>"$work/summary")
    test "$out" = "$work/sample.djvu: converting DPI 300 to 150
$work/sample.djvu: converting DPI 300 to 150
$work/sample.djvu: converting DPI 300 to 150"
    test "$(cat "$work/summary")" = "tessrez-tree: 1 files taken, 3 pages rewritten, 0 kept, 0 without pages, 0 failed"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_installed "$work/prefix"

(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/tessrez_*.deb)
# The package's dependencies hold on this machine...
dpkg --dry-run -i "$deb" >/dev/null
# ...and it installs with dpkg, here into an empty root of its own.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-not-root --log=/dev/null -i "$deb" >/dev/null 2>&1
dpkg --root="$root" -s tessrez | grep -q '^Status: install ok installed'
check_installed "$root/usr"
echo "installed and ran: $deb"

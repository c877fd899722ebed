#!/usr/bin/env bash
# Builds every artifact twice and compares them byte for byte: the Debian package, the Windows zip
# with its programs, the static Linux tarball and the source tarball. The two builds are made
# from two clones of HEAD at different paths, started a few seconds apart, with another umask,
# time zone and locale, and without SOURCE_DATE_EPOCH, with the commands of the README's Install
# and of docs/building.md (the Windows and static builds without running their tests). A
# difference is shown with diffoscope.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
work=$top/build/reproduce
rm -rf "$work"
mkdir -p "$work"

artifacts=(build/release/tessrez_1.0.0_amd64.deb build/release/tessrez-1.0.0.tar.gz
           build/windows/tessrez-1.0.0-win64.zip build/linux-static/tessrez-1.0.0-linux-x86_64.tar.gz)

build() { # clone directory, umask, time zone, locale
    git clone -q "$top" "$1"
    cd "$1"
    umask "$2"
    export TZ=$3 LC_ALL=$4
    unset SOURCE_DATE_EPOCH
    {
        cmake --preset release
        cmake --build --preset release
        (cd build/release && umask 022 && cpack -G DEB)
        cmake --build --preset release --target package_source
        cmake --preset windows
        cmake --build --preset windows --target tessrez tessrez-tree
        (cd build/windows && umask 022 && cpack -G ZIP)
        cmake --preset linux-static
        cmake --build --preset linux-static --target tessrez tessrez-tree compressed_docs
        (cd build/linux-static && umask 022 && cpack -G TGZ)
    } > ../build.log 2>&1
}

(build "$work/first/tessrez" 022 UTC C.UTF-8) &
first=$!
sleep 3
(build "$work/second/a/longer/path/tessrez" 077 Pacific/Auckland C) &
second=$!
status=0
wait "$first" || { echo "the first build failed:"; cat "$work/first/build.log"; status=1; }
wait "$second" || { echo "the second build failed:"; cat "$work/second/a/longer/path/build.log"; status=1; }
[ "$status" -eq 0 ]

for a in "${artifacts[@]}"; do
    one=$work/first/tessrez/$a
    two=$work/second/a/longer/path/tessrez/$a
    if cmp -s "$one" "$two"; then
        echo "reproduced: $a ($(sha256sum < "$one" | cut -c1-16))"
    else
        echo "differs: $a" >&2
        diffoscope --text - "$one" "$two" >&2 || true
        status=1
    fi
done
[ "$status" -eq 0 ] && rm -rf "$work"
exit "$status"

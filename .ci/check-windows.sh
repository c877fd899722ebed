#!/usr/bin/env bash
# Checks the Windows build: tessrez.exe and tessrez-tree.exe import only DLLs that every Windows has,
# and the zip holds the programs, the README, its guides and the licence.
set -euo pipefail
build=$1
for exe in tessrez.exe tessrez-tree.exe; do
    dlls=$(x86_64-w64-mingw32-objdump -p "$build/$exe" | sed -n 's/^\tDLL Name: //p' | sort -u)
    echo "$exe imports: $(echo $dlls)"
    others=$(printf '%s\n' "$dlls" | grep -viE '^(KERNEL32|msvcrt|ucrtbase|api-ms-win-.*)\.dll$' || true)
    if [ -n "$others" ]; then
        echo "$exe needs DLLs beside it: $others" >&2
        exit 1
    fi
done
zip=$build/tessrez-1.0.0-win64.zip
unzip -l "$zip"
for f in tessrez.exe tessrez-tree.exe README.md LICENSE docs/guide.md docs/building.md \
         docs/reliability.md docs/performance.md docs/tessrez.1 docs/tessrez-tree.1; do
    unzip -l "$zip" | grep -qE " tessrez-1.0.0-win64/$f\$" || { echo "$zip lacks $f" >&2; exit 1; }
done
echo "Windows build checked: $zip"

#!/usr/bin/env bash
# Runs the commands of the "Windows" section of docs/building.md as written: the `sh` blocks with bash in the
# repository (they build, test and zip the Windows programs and run one under wine), then each
# `bat` block as a batch file under wine's cmd, with D: a folder of scans and C:\Tools\tessrez the
# unpacked zip, in a wine prefix of its own. The `powershell` blocks are not run: PowerShell does
# not run under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The section's code blocks, one file each, named after their info strings.
awk -v dir="$work" '
    /^## / { section = $0 }
    section == "## Windows" && /^```/ {
        if (inside) { inside = 0; next }
        inside = 1; n++; kind = substr($0, 4); file = sprintf("%s/%02d.%s", dir, n, kind); next }
    section == "## Windows" && inside { print > file }' docs/building.md
ls "$work"
test -n "$(ls "$work"/*.sh)" && test -n "$(ls "$work"/*.bat)"

for block in "$work"/*.sh; do
    echo "-- $block"
    sed 's/^/    /' "$block"
    bash -euo pipefail "$block"
done

export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= WINEPREFIX=$work/prefix LC_ALL=C.UTF-8
wine wineboot --init >/dev/null 2>&1
scans=$work/d/Scans
mkdir -p "$scans/книга" "$WINEPREFIX/drive_c/Tools/tessrez"
ln -s "$work/d" "$WINEPREFIX/dosdevices/d:"
unzip -q -j build/windows/tessrez-1.0.0-win64.zip -d "$WINEPREFIX/drive_c/Tools/tessrez"
for f in a.djvu UPPER.DJVU книга/short.djv "книга/文書 第一巻.djvu" notes.djvux; do
    cp examples/sample.djvu "$scans/$f"
done
for block in "$work"/*.bat; do
    echo "-- $block"
    sed 's/^/    /' "$block"
    sed 's/$/\r/' "$block" > "$work/prefix/drive_c/block.bat"
    (cd "$work" && wine cmd /c 'C:\block.bat') > "$work/out" 2>&1
    cat "$work/out"
    # every DjVu file once, all three pages of each, and nothing else
    test "$(grep -c ': converting DPI .* to 300' "$work/out")" -eq 12
    for f in a.djvu UPPER.DJVU short.djv "文書 第一巻.djvu"; do
        test "$(grep -c "$f: converting DPI" "$work/out")" -eq 3
    done
    cmp examples/sample.djvu "$scans/notes.djvux"
done
echo "the Windows commands of docs/building.md ran as written"

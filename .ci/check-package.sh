#!/usr/bin/env bash
# Checks a built Debian package: lintian reports no error or warning but for the placeholder
# maintainer address, and the packaged binary is hardened (PIE, RELRO, BIND_NOW, stack protector,
# fortified calls) and stripped.
set -euo pipefail
deb=$1
placeholder=tessrez@localhost

echo "-- lintian"
report=$(lintian "$deb" 2>/dev/null || true)
echo "${report:-(nothing)}"
unexpected=$(printf '%s\n' "$report" | grep -E '^[EW]: ' |
    grep -vE "^E: tessrez: bogus-mail-host(-in-debian-changelog)? (Maintainer )?$placeholder( |$)" ||
    true)
if [ -n "$unexpected" ]; then
    echo "lintian: unexpected errors or warnings:" >&2
    echo "$unexpected" >&2
    exit 1
fi

echo "-- readelf"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work"
for bin in "$work/usr/bin/tessrez" "$work/usr/bin/tessrez-tree"; do
    echo "- $(basename "$bin")"
    readelf -hW "$bin" | grep -E '^ *Type:' | tee "$work/type"
    readelf -lW "$bin" | grep GNU_RELRO | tee "$work/relro"
    readelf -dW "$bin" | grep -E '\((FLAGS|FLAGS_1)\)' | tee "$work/flags"
    readelf -sW --dyn-syms "$bin" | grep -oE '__[a-z_]+_chk(_fail)?@[A-Z0-9_.]+' | sort -u | tee "$work/chk"
    grep -q 'DYN (Position-Independent Executable' "$work/type"
    grep -q PIE "$work/flags"
    grep -q GNU_RELRO "$work/relro"
    grep -q BIND_NOW "$work/flags"
    grep -q '^__stack_chk_fail@' "$work/chk"
    grep -qvE '^__stack_chk_fail@' "$work/chk" # a fortified call such as __printf_chk
    if readelf -SW "$bin" | grep -q '\.symtab'; then
        echo "the packaged $bin is not stripped" >&2
        exit 1
    fi
done
echo "package checked: $deb"

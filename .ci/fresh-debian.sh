#!/usr/bin/env bash
# Follows the README's quick start as a new user would: in a fresh minimal Debian 12 root (made
# with mmdebstrap, variant apt, plus git and ca-certificates; its package lists are empty), as
# root, in a clone of HEAD, each command of the "Quick start" section literally and in order (the
# two commands that install what is missing, try the programs on the samples and run the tests),
# then the commands of the "Install" section that make the Debian package and install it. Then
# the install under a prefix that the README gives as the alternative, and both installed copies
# of each program on a copy of the sample.
#
# The root's tarball is kept in build/fresh-root between runs. Every mount lives in a private mount
# namespace that ends with the run, so none is left behind, whatever fails.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
cache=$top/build/fresh-root
mkdir -p "$cache"
tarball=$cache/bookworm-apt.tar

# This machine's own apt sources, so that no file here names a mirror.
sources() {
    shopt -s nullglob
    local deb822=(/etc/apt/sources.list.d/*.sources)
    if [ ${#deb822[@]} -gt 0 ]; then
        cat "${deb822[@]}"
    else
        cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
    fi
}

if [ ! -f "$tarball" ]; then
    # mmdebstrap tells a tarball from a directory by the name's ending
    rm -rf "$cache/partial.tar"
    sources | mmdebstrap --quiet --variant=apt --include=git,ca-certificates bookworm \
        "$cache/partial.tar" -
    mv "$cache/partial.tar" "$tarball"
fi

root=$(mktemp -d "$cache/root.XXXXXX")
trap 'rm -rf --one-file-system "$root"' EXIT
tar -C "$root" -xf "$tarball"
test -z "$(ls -A "$root/var/lib/apt/lists" 2>/dev/null | grep -v '^lock$\|^partial$' || true)"
git clone --quiet "$top" "$root/root/tessrez"

# The code blocks of the README's "Quick start" section, in order.
awk '/^## /{ section = $0 } section == "## Quick start" && /^```/{ inside = !inside; next }
     section == "## Quick start" && inside' "$top/README.md" > "$root/root/quick-start.sh"
echo "quick start, as the README gives it:"
sed 's/^/    /' "$root/root/quick-start.sh"
test -s "$root/root/quick-start.sh"
# the two commands, and nothing else
test "$(grep -c . "$root/root/quick-start.sh")" = 2

# The code block of the README's "Install" that makes the Debian package and installs it.
awk '/^## /{ section = $0 } section == "## Install" && /^Make the Debian package/{ found = 1 }
     found && /^```/{ if (inside) exit; inside = 1; next } found && inside' \
    "$top/README.md" > "$root/root/package.sh"
echo "the Debian package, as the README's Install gives it:"
sed 's/^/    /' "$root/root/package.sh"
grep -q '^dpkg -i ' "$root/root/package.sh"

cat > "$root/root/after.sh" <<'AFTER'
set -eux
cd /root/tessrez
cmake --install build/release --prefix /root/prefix
for tool in /root/prefix/bin/tessrez tessrez; do
    cp examples/sample.djvu /root/copy.djvu
    out=$("$tool" /root/copy.djvu 300)
    test "$out" = "/root/copy.djvu: converting DPI 600 to 300
/root/copy.djvu: converting DPI 150 to 300
/root/copy.djvu: converting DPI 300 to 300"
    test "$(command -v tessrez)" = /usr/bin/tessrez
done
for tool in /root/prefix/bin/tessrez-tree tessrez-tree; do
    rm -rf /root/scans && mkdir /root/scans && cp examples/sample.djvu /root/scans/Scan.DJV
    # the sample's pages are at 600, 150 and 300 dpi: the one at 150 is kept as it is
    test "$("$tool" /root/scans 150 2>/root/summary | wc -l)" = 2
    grep -q '^tessrez-tree: 1 files taken, 2 pages rewritten, 1 kept, 0 without pages, 0 failed$' /root/summary
done
echo "the quick start, the package and the prefix install all work on a fresh root"
AFTER

# Packages installed in the root start no daemon there (munge, sshd): a root without an init
# system would otherwise leave them running after the run.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
unshare --mount --propagation private --fork -- sh -euc '
    root=$1
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    # the control groups of this machine, which slurmd starts with
    mount --rbind /sys/fs/cgroup "$root/sys/fs/cgroup"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    cp /etc/hosts "$root/etc/hosts"
    chroot "$root" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 CI=true sh -euc "cd /root/tessrez && sh -ex /root/quick-start.sh && sh -ex /root/package.sh && sh /root/after.sh"
' sh "$root"

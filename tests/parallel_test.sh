#!/bin/sh
# The README's GNU parallel recipe across hosts: two sshd processes of the test's own, on the
# loopback addresses 127.0.0.2 and 127.0.0.3 with host and user keys made here, stand for two
# machines that share the archive's storage. parallel hands 8 shards to them with --sshlogin;
# every file must be done exactly once in the merged reports, and hold the new resolution with
# every other byte as it was.
#
#   tests/parallel_test.sh BUILD_DIR
#
# Exits with 77 (skipped) when a package is missing, unless CI=true, where that is a failure.
set -eu
build=$(cd "$1" && pwd)

missing=""
for tool in parallel sshd ssh ssh-keygen cjb2 c44 djvm pbmmake python3; do
    command -v "$tool" > /dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
    echo "missing:$missing (apt-get install -y parallel openssh-server openssh-client djvulibre-bin netpbm python3)"
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi

work=$(mktemp -d)
pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2> /dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir -p ssh reports journals
chmod 700 ssh
ssh-keygen -q -t ed25519 -N '' -f ssh/host_key
ssh-keygen -q -t ed25519 -N '' -f ssh/user_key
cp ssh/user_key.pub ssh/authorized_keys
# sshd wants the directory that holds its privilege separation, as Debian's own service makes it
mkdir -p /run/sshd
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.2", 0)); print(s.getsockname()[1])')
for address in 127.0.0.2 127.0.0.3; do
    cat > "ssh/sshd-$address.conf" <<EOF
ListenAddress $address:$port
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile $work/ssh/sshd-$address.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
EOF
    /usr/sbin/sshd -D -e -f "$work/ssh/sshd-$address.conf" > "ssh/sshd-$address.log" 2>&1 &
    pids="$pids $!"
done
ssh_command="ssh -p $port -i $work/ssh/user_key -o IdentitiesOnly=yes -o BatchMode=yes \
-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
for address in 127.0.0.2 127.0.0.3; do
    tries=0
    until $ssh_command "root@$address" true 2> /dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then echo "sshd on $address did not come up:"; cat ssh/*.log; exit 1; fi
        sleep 0.1
    done
done

pbmmake -gray 640 480 > g.pbm
ppmmake rgb:80/a0/c0 64 48 > c.ppm
cjb2 -dpi 600 g.pbm page.djvu
c44 -dpi 150 c.ppm plate.djvu
djvm -c book.djvu plate.djvu page.djvu page.djvu
for d in $(seq 1 20); do
    mkdir -p "archive/box $d"
    for i in $(seq 1 20); do
        cp page.djvu "archive/box $d/letter $i.djvu"
        cp book.djvu "archive/box $d/book,$i.djvu"
    done
done
cp -a archive original
cp -a archive pristine
find pristine -type f -exec "$build/tessrez" {} 300 \; > /dev/null
files=$(find archive -type f | wc -l)

# The recipe, as the README gives it, with the test's hosts and its build on PATH there.
TESSREZ_PATH=$build
export TESSREZ_PATH
shards() {
    seq 0 7 | parallel --env TESSREZ_PATH --sshlogin "1/$ssh_command root@127.0.0.2,1/$ssh_command root@127.0.0.3" \
        --workdir "$work" --joblog +parallel.log \
        'r=reports/shard-{}.csv; if [ -s "$r" ]; then how="--resume $r"; else how="--report $r"; fi;
         PATH=$TESSREZ_PATH:$PATH tessrez-tree --shard {}/8 $how --journal journals/shard-{}.csv -q archive 300'
}
shards
# run again, as a user who is not sure it ended: each shard resumes its report, and takes nothing
shards
# the joblog has each shard of both runs, each with status 0
jobs=$(awk -F '\t' '$1 ~ /^[0-9]+$/ && NF >= 7 { n++; if ($7 != 0) bad++ } END { print n + 0, bad + 0 }' parallel.log)
[ "$jobs" = "16 0" ] || { echo "parallel.log has jobs and failures $jobs:"; cat parallel.log; exit 1; }

{ head -n 1 reports/shard-0.csv; for f in reports/shard-*.csv; do tail -n +2 "$f"; done; } > merged.csv
python3 - "$files" <<'PY'
import csv, collections, os, sys
done = collections.Counter()
with open("merged.csv", newline="", encoding="utf-8", errors="surrogateescape") as f:
    for r in csv.DictReader(f):
        if r["result"] == "folder":
            continue
        assert r["result"] == "rewritten", r
        done[r["path"]] += 1
on_disk = set()
for d, _, names in os.walk("archive"):
    on_disk.update(os.path.join(d, n) for n in names)
assert set(done) == on_disk and len(on_disk) == int(sys.argv[1]), (len(done), len(on_disk))
assert all(n == 1 for n in done.values())
PY
diff -r pristine archive

# The recipe for an archive too big for a walk in every shard: listed once, the list sharded.
rm -rf archive reports journals
cp -a original archive
mkdir -p reports journals
find archive -type f -print0 > archive.list
seq 0 7 | parallel --env TESSREZ_PATH --sshlogin "1/$ssh_command root@127.0.0.2,1/$ssh_command root@127.0.0.3" \
    --workdir "$work" \
    'PATH=$TESSREZ_PATH:$PATH tessrez-tree --shard {}/8 -0 --files-from archive.list \
        --report reports/shard-{}.csv --journal journals/shard-{}.csv -q 300'
diff -r pristine archive
status=0
"$build/tessrez-tree" --status reports/shard-*.csv > status.txt || status=$?
test "$status" = 0
printf 'done %s\nfailed 0\nrepeat 0\n' "$files" | cmp - status.txt
hosts=$(grep -l "Accepted publickey" ssh/sshd-*.log | wc -l)
test "$hosts" = 2
echo "parallel: 8 shards over $files files on 2 hosts, walked and listed; every file once, every page at 300 dpi"

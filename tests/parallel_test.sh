#!/bin/sh
# The guide's GNU parallel recipes across hosts (docs/guide.md, "Many machines"), taken from its
# text and run as they stand, as a user who is not root: two sshd processes of the test's own, on
# the loopback addresses 127.0.0.2 and 127.0.0.3 with host and user keys made here, stand for the
# machines host1 and host2 that share the archive's storage (an ssh configuration names them, and
# each session finds tessrez-tree on its PATH). The archive holds damaged files. The shards of the
# walk, and those of the list, are each run twice, as a user not sure the first run ended: the
# second run resumes every shard. Every file must be done exactly once, every damaged one failed
# once a run and left as it was, and every page of the others must hold the new resolution with
# every other byte as it was.
#
#   tests/parallel_test.sh BUILD_DIR
#
# Exits with 77 (skipped) when a package is missing, unless CI=true, where that is a failure.
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

. "$here/recipe_common.sh"
need parallel sshd ssh ssh-keygen cjb2 c44 djvm pbmmake python3 -- \
    parallel openssh-server openssh-client djvulibre-bin netpbm python3
start_work tessrez-parallel
mkdir -p ssh bin home scans
chmod 700 ssh
# the user's own copy of the programs: the build may lie in a folder only root can enter
cp "$build/tessrez-tree" "$build/tessrez" bin/
ssh-keygen -q -t ed25519 -N '' -f ssh/host_key
ssh-keygen -q -t ed25519 -N '' -f ssh/user_key
cp ssh/user_key.pub ssh/authorized_keys
# sshd wants the directory that holds its privilege separation, as Debian's own service makes it
[ "$(id -u)" != 0 ] || mkdir -p /run/sshd
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.2", 0)); print(s.getsockname()[1])')
for address in 127.0.0.2 127.0.0.3; do
    cat > "ssh/sshd-$address.conf" <<EOF
ListenAddress $address:$port
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PidFile $work/ssh/sshd-$address.pid
AllowUsers $user
PermitRootLogin no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
SetEnv PATH=$work/bin:/usr/local/bin:/usr/bin:/bin
EOF
    /usr/sbin/sshd -D -e -f "$work/ssh/sshd-$address.conf" > "ssh/sshd-$address.log" 2>&1 &
    pids="$pids $!"
done
# host1 and host2, as the recipes name them
cat > ssh/config <<EOF
Host host1
    HostName 127.0.0.2
Host host2
    HostName 127.0.0.3
Host *
    Port $port
    User $user
    IdentityFile $work/ssh/user_key
    IdentitiesOnly yes
    BatchMode yes
    StrictHostKeyChecking no
    UserKnownHostsFile /dev/null
    LogLevel ERROR
EOF
chown -R "$user" ssh bin home scans
for host in host1 host2; do
    tries=0
    until as_user ssh -F "$work/ssh/config" "$host" true 2> /dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then echo "sshd for $host did not come up:"; cat ssh/*.log; exit 1; fi
        sleep 0.1
    done
done

# The archive, with damaged files; and its copy as a run leaves it.
cd scans
make_archive 20 10 3
mv pristine ..
cd "$work"
archive=scans/archive
cp -a "$archive" original
chown -R "$user" scans

# The code blocks of the guide's "Many machines", in order; the shared folder of the recipes is
# the test's.
awk '/^### / { section = $0 } section == "### Many machines" && /^```/ { block++; next }
     section == "### Many machines" && block % 2 == 1 { print > ("recipe-" (block + 1) / 2) }' \
    "$top/docs/guide.md"
for n in 2 3; do
    grep -q 'parallel --sshlogin host1,host2' "recipe-$n" || { echo "recipe $n is not parallel's:"; cat "recipe-$n"; exit 1; }
    sed "s|/shared/scans|$work/scans|g" "recipe-$n" > "run-$n.sh"
done
recipe() { # the recipe's number
    as_user env HOME="$work/home" PARALLEL_SSH="ssh -F $work/ssh/config" sh "$work/run-$1.sh"
}

# The shards that hold a damaged file: by the FNV-1a of each path, as the runner reckons it.
cat > shards.py <<'PY'
def shard(path):
    h = 14695981039346656037
    for b in path.encode():
        h = ((h ^ b) * 1099511628211) % 2**64
    return h % 8
import os
damaged = {f"archive/box {d}/{n}" for d in os.environ["damaged_boxes"].split()
           for n in ("book cut.djvu", "notes.djvu")}
failing = {shard(p) for p in damaged}
PY
failing=$(python3 -c 'exec(open("shards.py").read()); print(len(failing))')

# twice RECIPE: runs the recipe twice. parallel ends with the number of shards that failed. Each
# failed file fails in the first run and again in the second, which resumes every shard (each
# summary counts the files done before); nothing else is taken again.
twice() {
    for run in first second; do
        status=0
        recipe "$1" 2> "recipe-$1-$run.err" || status=$?
        test "$status" = "$failing" || {
            echo "recipe $1: the $run run ended with $status, not $failing:"; cat "recipe-$1-$run.err"; exit 1
        }
    done
    resumed=$(grep -c ' done before$' "recipe-$1-second.err" || true)
    test "$resumed" = 8 || { echo "recipe $1: $resumed of 8 shards resumed:"; cat "recipe-$1-second.err"; exit 1; }
}
# check_joblog: in scans, the joblog has each shard of both runs: 1 for the shards that hold a
# damaged file, 0 for the rest.
check_joblog() {
    python3 - "$work/shards.py" <<'PY'
import csv, collections, sys
exec(open(sys.argv[1]).read())
jobs = collections.Counter()
with open("parallel.log", newline="") as f:
    # an added-to joblog has no header: Seq, Host, Starttime, JobRuntime, Send, Receive,
    # Exitval, Signal, Command
    for row in csv.reader(f, delimiter="\t"):
        if not row or not row[0].isdigit():
            continue
        shard_of_job = int(row[8].split("--shard ")[1].split("/")[0])
        expected = 1 if shard_of_job in failing else 0
        assert int(row[6]) == expected, (row, expected)
        jobs[shard_of_job] += 1
assert sorted(jobs.items()) == [(k, 2) for k in range(8)], jobs
PY
}

twice 2
cd scans
check_joblog
# every file once in the reports but the damaged ones, which each run took again
FAILED_RUNS=2 check_reports reports/shard-*.csv
cd "$work"
diff -r pristine "$archive"

# The recipe for an archive too big for a walk in every shard: listed once, the list sharded.
rm -rf "$archive" scans/reports scans/journals scans/parallel.log
cp -a original "$archive"
chown -R "$user" scans
twice 3
diff -r pristine "$archive"
(cd scans && check_joblog && FAILED_RUNS=2 check_reports reports/shard-*.csv)
hosts=$(grep -l "Accepted publickey for $user" ssh/sshd-*.log | wc -l)
test "$hosts" = 2
echo "parallel: the guide's recipes as $user, 8 shards over $files files (6 damaged) on host1 and host2, walked and listed, each twice; every file once, every damaged one failed and kept, every other page at 300 dpi"

#!/bin/sh
# The guide's Slurm recipe (docs/guide.md, "Many machines") on a one-machine cluster of the test's
# own: munged, slurmctld and slurmd from Debian's packages, with a private slurm.conf whose state,
# spool, log and pid files lie in a temporary folder, run in the foreground and stopped by their
# pids. The job is submitted by a user who is not root. An array of 8 shards goes over a tree of a
# few thousand real documents with damaged files among them; one task is cancelled while it runs and
# then submitted again, and resumes. Every file must be done exactly once in the merged reports but
# the damaged ones, which fail and stay as they were, and every other page must hold the new
# resolution with every other byte as it was.
#
#   tests/slurm_test.sh BUILD_DIR
#
# Exits with 77 (skipped) when a package is missing, unless CI=true, where that is a failure.
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

. "$here/recipe_common.sh"
need munged mungekey slurmctld slurmd sbatch squeue scancel cjb2 c44 djvm pbmmake python3 -- \
    slurm-wlm munge djvulibre-bin netpbm python3
start_work tessrez-slurm
# the job's folder and programs are the user's; the build may lie in a folder only root enters
mkdir -p munge munge-socket state spool log bin job
chmod 700 munge
chmod 755 munge-socket
cp "$build/tessrez-tree" "$work/tessrez-tree"
cp "$build/tessrez" bin/
PATH="$work/bin:$PATH"
export PATH

# Ports that nothing listens on now.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

mungekey --create --keyfile "$work/munge/munge.key" --force
munged --foreground --force --key-file="$work/munge/munge.key" --socket="$work/munge-socket/socket" \
    --pid-file="$work/munge/pid" --log-file="$work/munge/log" --seed-file="$work/munge/seed" \
    > log/munged.out 2>&1 &
pids="$pids $!"
node=$(hostname)
cat > slurm.conf <<EOF
ClusterName=tessreztest
SlurmctldHost=$node(127.0.0.1)
AuthType=auth/munge
AuthInfo=socket=$work/munge-socket/socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/pgid
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
ReturnToService=2
MpiDefault=none
KillWait=5
NodeName=$node NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
SLURM_CONF=$work/slurm.conf
export SLURM_CONF
# munged must be up before the Slurm daemons ask it for anything
until [ -S "$work/munge-socket/socket" ]; do sleep 0.1; done
slurmctld -D -f "$SLURM_CONF" > log/slurmctld.out 2>&1 &
pids="$pids $!"
slurmd -D -f "$SLURM_CONF" -N "$node" > log/slurmd.out 2>&1 &
pids="$pids $!"
tries=0
until sinfo -h -o %T 2> /dev/null | grep -qx idle; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ]; then
        echo "the cluster did not come up:"; cat log/*; exit 1
    fi
    sleep 0.1
done

# A few thousand real documents, with names that need care and damaged files; a book of 20
# pages, so that a shard writes more change lines than a pipe holds.
cd job
make_archive 40 25 20
chown -R "$user" "$work/job"

# The job script, exactly as the guide gives it: one shard a task, its own report and journal,
# and a report that is there already resumed. The tessrez-tree it finds first is this test's
# stand-in, which for the task that HOLD names runs the program on a pipe that nobody reads, so
# that the task can be cancelled while it runs; every other task runs the program itself.
awk '/^A Slurm job array/ { found = 1 } found && /^```$/ { if (inside) exit; inside = 1; next }
     inside { print }' "$top/docs/guide.md" > shard.sh
grep -q '^exec tessrez-tree' shard.sh
chmod +x shard.sh
cat > "$work/bin/tessrez-tree" <<STAND_IN
#!/bin/sh
if [ "\${HOLD:-}" = "\${SLURM_ARRAY_TASK_ID:-}" ]; then
    "$work/tessrez-tree" -j 2 "\$@" | { IFS= read -r line; touch "$work/job/held-\$SLURM_ARRAY_TASK_ID"; sleep 600; }
    exit
fi
exec "$work/tessrez-tree" "\$@"
STAND_IN
chmod +x "$work/bin/tessrez-tree"

job=$(as_user env HOLD=3 sbatch --parsable --chdir="$work/job" --export=ALL,HOLD=3 shard.sh)
until [ -e held-3 ]; do
    if ! squeue -h -j "$job" | grep -q .; then
        echo "the array ended before task 3 was held:"; cat log/* shard-*.out; exit 1
    fi
    sleep 0.1
done
as_user scancel "${job}_3"
while squeue -h -j "$job" | grep -q .; do sleep 0.2; done
# Task 3 was stopped in the middle: its report holds fewer rows than its shard has files.
echo "task 3 cancelled with $(($(grep -c . reports/shard-3.csv) - 1)) rows in its report"
again=$(as_user sbatch --parsable --chdir="$work/job" --array=3 --export=ALL,HOLD= shard.sh)
while squeue -h -j "$again" | grep -q .; do sleep 0.2; done
# each submission kept its own log, and the tasks ran as the user who submitted them
test "$(stat -c %U reports/shard-0.csv)" = "$user"
test -e "shard-${job}_3.out"
test -e "shard-${again}_3.out"

# The merged reports: the files in progress when task 3 was cancelled fail there, and are done by
# its resubmission.
check_reports reports/shard-*.csv
diff -r pristine archive
echo "slurm: 8 shards submitted by $user over $files files (6 damaged), task 3 cancelled and resumed; every damaged file failed and kept, every other page at 300 dpi"

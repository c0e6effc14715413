#!/bin/bash
# What one read of a node's record costs slurmctld, against a slurmctld that
# holds NODES node records (default 10000; none of them running slurmd):
# "scontrol show node NAME" (the whole node table) against "sinfo -n NAME"
# (the node's record alone), as the health check's gate and sweeps read it.
# slurmctld's own count and time of each RPC (sdiag), the bytes slurmctld
# sends for one read (strace of the socket reads), and the wall time of
# BURST reads started at once (default 300), as slurmd's checks come on
# every node in the same second without CYCLE.
#
#   bench/slurm_rpc.sh BUILD_DIR [OUT_MD]
#
# Runs in the test sandbox (tests/support/sandbox.sh) in a network
# namespace of its own; writes the table to OUT_MD (default
# bench/slurm_rpc.md), which bench/run.sh puts at the end of results.md.
set -u
if [ "${1:-}" != --inside ]; then
    build=$(cd "${1:?usage: bench/slurm_rpc.sh BUILD_DIR [OUT_MD]}" && pwd)
    src=$(cd "$(dirname "$0")/.." && pwd)
    md=${2:-$src/bench/slurm_rpc.md}
    out=$(mktemp -d)
    "$build/tests/support/private-mounts" /usr/bin/unshare --mount --ipc --pid --fork --mount-proc --kill-child \
        /bin/bash "$src/tests/support/sandbox.sh" "$build" "$src" "$out" \
        "NODES=${NODES:-10000} BURST=${BURST:-300} unshare --net --uts -- bash \$SRC/bench/slurm_rpc.sh --inside" || {
        echo "bench: the measurement failed" >&2
        exit 1
    }
    cp "$out/slurm_rpc.md" "$md"
    rm -rf "$out"
    cat "$md"
    exit 0
fi

nodes=$NODES burst=$BURST
mount -t tmpfs -o mode=755 tmpfs /run
CL=/run/cl
mkdir -p $CL/ctld $CL/etc /run/munge
ip link set lo up
ip link add br0 type bridge && ip addr add 10.77.0.1/24 dev br0 && ip link set br0 up
hostname ctl
{
    printf '127.0.0.1 localhost\n10.77.0.1 ctl\n'
    for i in $(seq 1 "$nodes"); do printf '10.%d.%d.%d n%d\n' $((80 + i / 65536)) $((i / 256 % 256)) $((i % 256)) "$i"; done
} > $CL/hosts
mount --bind $CL/hosts /etc/hosts
cat > $CL/etc/slurm.conf <<EOF
ClusterName=bench
SlurmctldHost=ctl(10.77.0.1)
SlurmUser=root
AuthType=auth/munge
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/linear
StateSaveLocation=$CL/ctld
SlurmctldPidFile=$CL/slurmctld.pid
SlurmctldLogFile=$CL/slurmctld.log
SlurmctldDebug=error
SlurmdTimeout=3600
MessageTimeout=30
NodeName=n[1-$nodes] CPUs=64 RealMemory=256000 State=UNKNOWN
PartitionName=all Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
mount --bind $CL/etc /etc/slurm
dd if=/dev/urandom of=$CL/munge.key bs=128 count=1 status=none
chmod 400 $CL/munge.key
munged --force --key-file=$CL/munge.key --pid-file=$CL/munged.pid --log-file=$CL/munged.log --seed-file=$CL/munged.seed
slurmctld -i
for _ in $(seq 1 300); do scontrol ping > /dev/null 2>&1 && break; sleep 0.1; done

single() { sinfo --noheader --Node --nodes=n1 --Format='StateComplete:|,Reason:|'; }
table() { scontrol show node n1; }
# stat TYPE: "COUNT TOTAL_US" of that RPC since the last reset.
stat() { sdiag | awk -v t="$1" '$1 == t { c = $4; u = $6; sub("count:", "", c); sub("total_time:", "", u); print c, u }'; }
per_call_us() {
    local f=$1 n=20 k ni pi ns
    sdiag -r > /dev/null
    for k in $(seq 1 $n); do "$f" > /dev/null; done
    ni=$(stat REQUEST_NODE_INFO) ns=$(stat REQUEST_NODE_INFO_SINGLE) pi=$(stat REQUEST_PARTITION_INFO)
    echo "$ni|$ns|$pi" | awk -F'|' -v n=$n '{ split($1, a, " "); split($2, b, " "); split($3, c, " ");
        printf "%d %d %d %.0f\n", a[1] / n, b[1] / n, c[1] / n, (a[2] + b[2] + c[2]) / n }'
}
bytes() {
    strace -f -yy -e trace=read,recvfrom,recvmsg -o $CL/st "$@" > /dev/null 2>&1
    awk '/TCP/ && / = [0-9]+$/ { n += $NF } END { print n + 0 }' $CL/st
}
burst_ms() {
    local f=$1 t0 k
    t0=$(date +%s%N)
    for k in $(seq 1 "$burst"); do "$f" > /dev/null 2>&1 & done
    wait
    echo $(( ($(date +%s%N) - t0) / 1000000 ))
}
read -r t_ni t_ns t_pi t_us <<< "$(per_call_us table)"
read -r s_ni s_ns s_pi s_us <<< "$(per_call_us single)"
t_bytes=$(bytes scontrol show node n1)
s_bytes=$(bytes sinfo --noheader --Node --nodes=n1 --Format='StateComplete:|,Reason:|')
t_burst=$(burst_ms table)
s_burst=$(burst_ms single)

# Projection for N nodes at interval I: slurmd runs every node's check
# once per interval. Before: every gate call read the table. Now: a gate
# call with nothing to change reads nothing; each sweep a gate starts
# (once per node per EVERY, 3600 s by default) reads the node alone, and so
# does every call of a node that must act (taken as 1% of the nodes: a
# fault on record).
project() {
    awk -v n="$1" -v i="$2" -v tb="$t_bytes" -v tu="$t_us" -v sb="$s_bytes" -v su="$s_us" -v every=3600 'BEGIN {
        before = n / i
        now = n / every + 0.01 * n / i
        printf "| %d s | %.1f | %.1f MB/s | %.0f ms/s | %.2f | %.1f KB/s | %.2f ms/s |\n",
            i, before, before * tb / 1e6, before * tu / 1000, now, now * sb / 1e3, now * su / 1000 }'
}
{
    echo "## Slurm: what the health check costs slurmctld"
    echo
    echo "Made by \`bench/slurm_rpc.sh\` on $(date -u '+%Y-%m-%d %H:%M:%S'), against a slurmctld holding $nodes node records (Slurm $(sinfo --version | awk '{print $2}')); each figure the mean of 20 reads of node n1, with slurmctld's own count and time of each RPC (sdiag)."
    echo
    echo "| One read of the node | RPCs (NODE_INFO / NODE_INFO_SINGLE / PARTITION_INFO) | slurmctld time | bytes from slurmctld | $burst reads at once |"
    echo "|---|---|---|---|---|"
    echo "| \`scontrol show node n1\` (before: every gate call) | $t_ni / $t_ns / $t_pi | $t_us us | $t_bytes | $t_burst ms |"
    echo "| \`sinfo -n n1\` (now: a call that must act, a sweep's start) | $s_ni / $s_ns / $s_pi | $s_us us | $s_bytes | $s_burst ms |"
    echo
    echo "Projected load at $nodes nodes (slurmd runs every node's check once per HealthCheckInterval). Before: every gate call read the whole node table. Now: a gate call with nothing to change makes no call (the 3-node cluster case \`SlurmCluster.GateCallsCostSlurmctldNothingWhenNothingChanges\` counts 0 RPCs in 30 idle gate calls, and 2 per sweep a gate starts); reads come from each sweep the gates start (one per node per EVERY=3600 s) and from the nodes that must act at every call (taken as 1% of them: a fault on record)."
    echo
    echo "| HealthCheckInterval | before: reads/s | before: bytes/s | before: slurmctld time/s | now: reads/s | now: bytes/s | now: slurmctld time/s |"
    echo "|---|---|---|---|---|---|---|"
    project "$nodes" 60
    project "$nodes" 300
    echo
    echo "Without CYCLE every node's check comes in the same second: before, each interval brought $nodes whole-table reads at once ($burst of them took $t_burst ms above); now a gate call with nothing to change asks nothing, and the sweeps one round of gates starts spread their one read over the interval (at most 60 s)."
} > "$OUT/slurm_rpc.md"
kill "$(cat $CL/slurmctld.pid)" "$(cat $CL/munged.pid)" 2> /dev/null
exit 0

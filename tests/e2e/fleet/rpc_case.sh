# What the health check costs slurmctld, counted by slurmctld itself
# (sdiag) on a real cluster of three idle nodes (cluster.sh): gate calls
# with nothing to change, then gate calls that start a sweep every time
# (EVERY=1). Between sdiag's reset and its reading the case asks slurmctld
# nothing itself. Also the bytes one read of the node's record takes, the
# single-node read against the whole table (strace of the socket reads).
#
# usage: rpc_case.sh HEALTHCHECK
# Writes KEY=VALUE lines to $OUT/facts.
set -u
healthcheck=$1
source "$SRC/tests/e2e/fleet/cluster.sh"

mkdir -p -m 755 /run/cl/hc
settings() {
    cat > /run/cl/hc/healthcheck.conf.new <<EOF2
CPUS=0
DURATION=
TIMEOUT=10
LIMIT=60
EVERY=$1
ZARVEL_OPTIONS=-o count=1,size=16
SYSLOG=no
LOG_FILE=/tmp/healthcheck.log
LOCK_FILE=/tmp/healthcheck.lock
EOF2
    mv /run/cl/hc/healthcheck.conf.new /run/cl/hc/healthcheck.conf
}
settings 100000
cat > /run/cl/hc/wrapper <<EOF2
#!/bin/bash
$healthcheck --config /run/cl/hc/healthcheck.conf
echo \$? >> /tmp/gate.times
EOF2
chmod 755 /run/cl/hc/wrapper
cluster_start 3 /run/cl/hc/wrapper

gates() { on_node "$1" cat /tmp/gate.times 2>/dev/null | wc -l; }
all_gates() { echo $(( $(gates 1) + $(gates 2) + $(gates 3) )); }
swept() { on_node "$1" grep -q ": good$" /tmp/healthcheck.log 2>/dev/null; }
for i in 1 2 3; do wait_for "n$i's first sweep" 60 swept "$i" || cluster_fail "no sweep on n$i"; done
no_sweep() { for i in 1 2 3; do on_node "$i" flock -n /tmp/healthcheck.lock true || return 1; done; }
wait_for "the sweeps to end" 60 no_sweep || cluster_fail "a sweep did not end"

# rpcs: sdiag's counts by message type, "TYPE=COUNT:TOTAL_US" words.
rpcs() {
    sdiag | sed -n '/by message type/,/by user/p' |
        awk '$1 ~ /^REQUEST_|^MESSAGE_/ { c = $4; t = $6; sub("count:", "", c); sub("total_time:", "", t);
              printf "%s=%s:%s ", $1, c, t }'
}
count_of() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=\([0-9]*\):.*/\1/p"; }
measure() {
    local name=$1 calls=$2 g0 got
    g0=$(all_gates)
    sdiag -r > /dev/null
    more() { [ "$(all_gates)" -ge $((g0 + calls)) ]; }
    wait_for "$calls gate calls" 120 more || cluster_fail "too few gate calls"
    got=$(rpcs)
    fact "$name.gates" "$(( $(all_gates) - g0 ))"
    fact "$name.rpcs" "$got"
    fact "$name.node_info" "$(count_of "$got" REQUEST_NODE_INFO)"
    fact "$name.node_info_single" "$(count_of "$got" REQUEST_NODE_INFO_SINGLE)"
    fact "$name.partition_info" "$(count_of "$got" REQUEST_PARTITION_INFO)"
    fact "$name.update_node" "$(count_of "$got" REQUEST_UPDATE_NODE)"
}

# Nothing to change: every node swept, no sweep due.
measure idle 30
# A sweep due at every gate call.
settings 1
measure due 30
settings 100000
wait_for "the sweeps to end" 60 no_sweep || cluster_fail "a sweep did not end"

# Bytes in from slurmctld for one read: the node's record alone, and the
# whole node table with the partitions (what scontrol show node sends).
socket_bytes() {
    strace -f -yy -e trace=read,recvfrom,recvmsg -o /run/cl/st "$@" > /dev/null 2>&1
    awk '/TCP/ && / = [0-9]+$/ { n += $NF } END { print n + 0 }' /run/cl/st
}
fact bytes.single "$(socket_bytes sinfo --noheader --Node --nodes=n1 --Format='StateComplete:|,Reason:|')"
fact bytes.table "$(socket_bytes scontrol show node n1)"
cluster_stop
none_left() { [ -z "$(leftovers)" ]; }
wait_for "the nodes' last sweeps to end" 60 none_left
fact_leftovers

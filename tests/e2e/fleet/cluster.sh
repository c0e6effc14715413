# A Slurm cluster of real daemons inside one end-to-end case: munged and
# slurmctld on a bridge, and NODES slurmd, each in a network, UTS, IPC and
# mount namespace of its own (own host name, address, /tmp and System V IPC).
# Sourced by a case script that runs inside the sandbox and in a network
# namespace of its own (no way out to the host's network).
#
#   cluster_start N HEALTHCHECK   start it; HEALTHCHECK is slurmd's health
#                                 check program (the same on every node)
#   node_pid I                    a process inside node I's namespaces
#   node_kill I, node_start I     end node I's slurmd (its namespaces go with
#                                 it; its /var/lib, under $CL, stays), start it again
#   on_node I CMD...              run CMD inside node I's namespaces
#   node_state I, node_reason I   what slurmctld says of node I
#   wait_for DESCRIPTION SECONDS CMD...  poll CMD until it succeeds
#   cluster_stop                  end every daemon and wait for each
#   fact KEY VALUE                a finding, a KEY=VALUE line in $OUT/facts
#   fact_leftovers                the processes still running, as a fact
#
# Everything lives under /run (a tmpfs private to the case) and the nodes'
# own /tmp; /etc/slurm and /etc/hosts are replaced inside the case only.
# Before cluster_start: CLUSTER_CONFIGLESS=1 gives the nodes no slurm.conf
# (an empty /etc/slurm; slurmd fetches it with --conf-server and keeps its
# link /run/slurm/conf); CLUSTER_CONF adds lines to slurm.conf;
# CLUSTER_SPOOL is SlurmdSpoolDir (default /tmp/slurmd).
# The daemons run in the foreground as children of the case's shell, so the
# case (and the pid namespace around it) ends them all.

# The case's findings, which the test reads.
: > "$OUT/facts"
fact() { printf '%s=%s\n' "$1" "$2" >> "$OUT/facts"; }
fact_leftovers() {
    local left
    left=$(leftovers)
    fact leftovers "$(printf '%s' "$left" | paste -s -d'|' -)"
}

CL=/run/cl
cluster_pids=()
node_pids=()
# Sourcing makes the case's /run, where the case puts its own files too.
mount -t tmpfs -o mode=755 tmpfs /run || exit 70
mkdir -p "$CL"

cluster_log() { printf 'cluster: %s\n' "$*" >&2; }

cluster_fail() {
    cluster_log "$*"
    local f
    for f in "$CL"/*.log $(for i in "${!node_pids[@]}"; do printf '/proc/%s/root/tmp/healthcheck.log ' "${node_pids[$i]}"; done); do
        [ -f "$f" ] || continue
        printf -- '--- %s (last lines)\n' "$f" >&2
        tail -n 25 "$f" >&2
    done
    cluster_stop
    exit 70
}

# wait_for DESCRIPTION SECONDS CMD...: the daemons change state on their
# own clock, so the case polls for the state it waits for, with a deadline.
wait_for() {
    local what=$1 seconds=$2 end
    shift 2
    end=$(( $(date +%s) + seconds ))
    until "$@" > /dev/null 2>&1; do
        [ "$(date +%s)" -lt "$end" ] || { cluster_log "timed out waiting for $what"; return 1; }
        sleep 0.2
    done
}

node_pid() { printf '%s\n' "${node_pids[$1]}"; }

on_node() {
    local i=$1
    shift
    # --root: entering a mount namespace also sets the root to the
    # namespace's own, which in a chroot is the host's; keep the node's.
    nsenter --target "${node_pids[$i]}" --net --uts --ipc --mount --root -- "$@"
}

node_state() { scontrol show node "n$1" 2>/dev/null | sed -n 's/^ *State=\([^ ]*\).*/\1/p'; }
node_reason() { scontrol show node "n$1" 2>/dev/null | sed -n 's/^ *Reason=//p'; }

# slurmd needs a cgroup file system at /sys/fs/cgroup: cgroup2 where the
# kernel runs cgroup2 alone, else the named v1 hierarchy "systemd"; a chroot
# or a container may have none mounted. The case then mounts the one the
# kernel has (/proc/self/cgroup) there, in its own mount namespace.
cluster_cgroup() {
    [ "$(stat -f -c %T /sys/fs/cgroup 2>/dev/null)" = cgroup2fs ] && return 0
    [ "$(stat -f -c %T /sys/fs/cgroup/systemd 2>/dev/null)" = cgroupfs ] && return 0
    local need="the cluster cases need a cgroup file system for slurmd, and /sys/fs/cgroup has none"
    if ! grep -qv '^0::' /proc/self/cgroup; then
        mount -t cgroup2 cgroup2 /sys/fs/cgroup 2>/dev/null || cluster_fail "$need; cgroup2 cannot be mounted there"
    elif grep -q ':name=systemd:' /proc/self/cgroup; then
        { mount -t tmpfs -o mode=755 tmpfs /sys/fs/cgroup && mkdir /sys/fs/cgroup/systemd &&
            mount -t cgroup -o none,name=systemd cgroup /sys/fs/cgroup/systemd; } 2>/dev/null ||
            cluster_fail "$need; the v1 hierarchy name=systemd cannot be mounted there"
    else
        cluster_fail "$need, and the kernel has neither cgroup2 alone nor the v1 hierarchy name=systemd"
    fi
}

cluster_start() {
    local nodes=$1 healthcheck=$2 i
    cluster_cgroup
    mkdir -p "$CL/ctld" /run/munge /run/lock /run/zarvel
    chmod 755 /run/munge

    ip link set lo up
    ip link add br0 type bridge
    ip addr add 10.77.0.1/24 dev br0
    ip link set br0 up
    hostname ctl

    {
        printf '127.0.0.1 localhost\n10.77.0.1 ctl\n'
        for i in $(seq 1 "$nodes"); do printf '10.77.0.%d n%d\n' $((10 + i)) "$i"; done
    } > "$CL/hosts"
    mount --bind "$CL/hosts" /etc/hosts

    mkdir -p "$CL/etc"
    cat > "$CL/etc/slurm.conf" <<EOF
ClusterName=zarvel
SlurmctldHost=ctl(10.77.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
MpiDefault=none
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/linear
SwitchType=switch/none
ReturnToService=2
StateSaveLocation=$CL/ctld
SlurmctldPidFile=$CL/slurmctld.pid
SlurmctldLogFile=$CL/slurmctld.log
SlurmdSpoolDir=${CLUSTER_SPOOL:-/tmp/slurmd}
SlurmdPidFile=/tmp/slurmd.pid
SlurmdLogFile=$CL/slurmd.%n.log
SlurmctldDebug=info
SlurmdDebug=info
SlurmctldTimeout=10
SlurmdTimeout=${SLURMD_TIMEOUT:-30}
MessageTimeout=5
HealthCheckInterval=2
HealthCheckNodeState=ANY
HealthCheckProgram=$healthcheck
NodeName=n[1-$nodes] NodeAddr=10.77.0.[11-$((10 + nodes))] CPUs=1 RealMemory=100 State=UNKNOWN
PartitionName=all Nodes=ALL Default=YES MaxTime=INFINITE State=UP
${CLUSTER_CONF:-}
EOF
    [ "${CLUSTER_CONFIGLESS:-}" != 1 ] || echo "SlurmctldParameters=enable_configless" >> "$CL/etc/slurm.conf"
    mount --bind "$CL/etc" /etc/slurm

    dd if=/dev/urandom of="$CL/munge.key" bs=128 count=1 status=none
    chmod 400 "$CL/munge.key"
    munged --force --foreground --key-file="$CL/munge.key" --pid-file="$CL/munged.pid" \
        --log-file="$CL/munged.log" --seed-file="$CL/munged.seed" 2>> "$CL/munged.log" &
    cluster_pids+=($!)
    wait_for "munged" 10 test -S /run/munge/munge.socket.2 || cluster_fail "munged did not start"

    slurmctld -D -i 2>> "$CL/slurmctld.log" &
    cluster_pids+=($!)
    wait_for "slurmctld" 15 scontrol ping || cluster_fail "slurmctld did not answer"

    for i in $(seq 1 "$nodes"); do node_start "$i"; done
    for i in $(seq 1 "$nodes"); do
        wait_for "node n$i to register" 20 node_is "$i" 'IDLE(\+DRAIN)?' ||
            cluster_fail "node n$i did not come up (state $(node_state "$i"))"
    done
}

node_start() {
    local i=$1
    rm -f "$CL/n$i.up" "$CL/n$i.go"
    mkfifo "$CL/n$i.up" "$CL/n$i.go"
    mkdir -p -m 755 "$CL/n$i.varlib"
    # The veth can be moved into the node's namespaces only once they
    # exist: the node says so on one FIFO, then waits on the other until
    # its interface is there. /var/lib is the node's own and outlives it.
    unshare --net --uts --ipc --mount --propagation private bash -c '
        i=$1 CL=$2
        echo up > "$CL/n$i.up"
        read -r _ < "$CL/n$i.go"
        hostname "n$i"
        ip link set lo up
        ip addr add "10.77.0.$((10 + i))/24" dev eth0
        ip link set eth0 up
        mount -t tmpfs -o mode=1777 tmpfs /tmp
        mount -t tmpfs -o mode=755 tmpfs /run/lock
        # The processor locks of zarvel: one set per node, as per machine.
        mount -t tmpfs -o mode=700 tmpfs /run/zarvel
        mount --bind "$CL/n$i.varlib" /var/lib
        [ -x "$CL/n$i.setup" ] && "$CL/n$i.setup"
        server=()
        if [ "$3" = 1 ]; then
            mount -t tmpfs -o mode=755 tmpfs /etc/slurm
            mkdir -p /run/slurm && mount -t tmpfs -o mode=755 tmpfs /run/slurm
            server=(--conf-server 10.77.0.1)
        fi
        exec slurmd -D -N "n$i" "${server[@]}" 2>> "$CL/slurmd.n$i.log"' node "$i" "$CL" "${CLUSTER_CONFIGLESS:-}" &
    node_pids[$i]=$!
    read -r _ < "$CL/n$i.up"
    ip link add "v$i" type veth peer name eth0 netns "${node_pids[$i]}" ||
        cluster_fail "no veth for node $i"
    ip link set "v$i" master br0 up
    echo go > "$CL/n$i.go"
}

node_kill() {
    kill -KILL "${node_pids[$1]}" 2> /dev/null
    wait "${node_pids[$1]}" 2> /dev/null
    ip link del "v$1" 2> /dev/null
    unset "node_pids[$1]"
}

# node_is I PATTERN: the node's state matches the extended regex.
node_is() { node_state "$1" | grep -Eq "^($2)\$"; }

cluster_stop() {
    local p
    for p in "${node_pids[@]}" "${cluster_pids[@]}"; do
        kill -TERM "$p" 2> /dev/null
    done
    for p in "${node_pids[@]}" "${cluster_pids[@]}"; do
        wait "$p" 2> /dev/null
    done
    node_pids=()
    cluster_pids=()
}

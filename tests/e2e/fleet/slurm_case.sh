# The health check on a real Slurm cluster of three nodes (cluster.sh), run
# by the sandbox in a network namespace of its own. Node n2 has an
# uncompress that corrupts its output only when bound to processor BAD; the
# health check must drain n2 alone, naming that processor, keep n3 drained
# once an operator drains it, and resume n2 once the fault is gone.
#
# usage: slurm_case.sh HEALTHCHECK BAD
# Writes its findings as KEY=VALUE lines to $OUT/facts; the test reads them.
set -u
healthcheck=$1 bad=$2
source "$SRC/tests/e2e/fleet/cluster.sh"

# The settings file and the one-line wrapper slurmd runs, as a site has
# them (root's, in a directory only root can change).
mkdir -p -m 755 /run/cl/hc
cat > /run/cl/hc/healthcheck.conf <<EOF
# processors 0 and $bad, one short round, no syslog; per node (private /tmp)
CPUS=0,$bad
DURATION=
TIMEOUT=10
LIMIT=40
ZARVEL_OPTIONS=-o count=2,size=16
SYSLOG=no
LOG_FILE=/tmp/healthcheck.log
LOCK_FILE=/tmp/healthcheck.lock
EOF
printf '#!/bin/sh\nexec %s --config /run/cl/hc/healthcheck.conf\n' "$healthcheck" > /run/cl/hc/wrapper
chmod 755 /run/cl/hc/wrapper

# The fault: flip.sh puts it into the mount namespace it runs in; n2 has it
# from the start.
cat > /run/cl/flip.sh <<'EOF'
#!/bin/bash
stub_tool /usr/bin/uncompress 'cpus=$(awk "/^Cpus_allowed_list/ {print \$2}" /proc/self/status)
[ "$cpus" = BAD ] || exec /mnt/.stubs/uncompress.real "$@"
f=/mnt/.stubs/u.$$
/mnt/.stubs/uncompress.real "$@" > $f || exit
b=$(od -An -tu1 -j 1000 -N1 $f)
printf "\\$(printf %03o $(( b ^ 8 )))" | dd of=$f bs=1 seek=1000 conv=notrunc 2>/dev/null
cat $f
rm -f $f'
EOF
sed -i "s/BAD/$bad/" /run/cl/flip.sh
chmod 755 /run/cl/flip.sh
ln -s flip.sh /run/cl/n2.setup
# n3 starts without uncompress: not tested, nothing drained.
printf '#!/bin/bash\nhide_tool /usr/bin/uncompress\n' > /run/cl/n3.setup
chmod 755 /run/cl/n3.setup

cluster_start 3 /run/cl/hc/wrapper

# verdicts I: the verdict lines node I has logged ("nI: ..."), leaving out
# the evidence lines before them ("nI: fault: ...") and the runs that found
# another still running (slurmd starts one every HealthCheckInterval, also
# while the last one runs); runs I: how many.
log_lines() { on_node "$1" sh -c 'grep "^[^ ]* n'"$1"': " /tmp/healthcheck.log 2>/dev/null | cut -d" " -f2-'; }
verdicts() { log_lines "$1" | grep -v -e "^n$1: fault: " -e "another zarvel-healthcheck is running"; }
runs() { verdicts "$1" | wc -l; }
last_verdict() { verdicts "$1" | tail -n 1; }
ran_since() { [ "$(runs "$1")" -ge "$2" ]; }
drained_by_zarvel() { node_is "$1" '.*DRAIN.*' && node_reason "$1" | grep -q '^zarvel:'; }
srun_nodes() { srun -N "$1" --immediate=10 hostname 2>&1 | sort | paste -s -d' ' -; }

# 1. The faulty node is drained, the others have run clean.
wait_for "n2 drained" 30 drained_by_zarvel 2 || cluster_fail "n2 was not drained"
for i in 1 2 3; do wait_for "a run on n$i" 30 ran_since "$i" 1 || cluster_fail "no run on n$i"; done
for i in 1 2 3; do
    fact "state.n$i" "$(node_state "$i")"
    fact "reason.n$i" "$(node_reason "$i" | sed 's/ \[[^]]*\]$//')"
done
fact log.n1 "$(verdicts 1 | head -n 1)"
fact log.n3 "$(verdicts 3 | head -n 1)"
fact log.n2 "$(verdicts 2 | head -n 1)"
fact evidence.n2 "$(log_lines 2 | grep -m 1 "^n2: fault: ")"
fact srun.first "$(srun_nodes 2)"

# 2. An operator's drain stays, through two more runs of its clean check.
on_node 3 umount -l /usr/bin
scontrol update NodeName=n3 State=DRAIN Reason="operator: fan"
before=$(runs 3)
wait_for "two runs on n3" 30 ran_since 3 $((before + 2)) || cluster_fail "n3 ran no checks"
fact state.n3.operator "$(node_state 3)"
fact reason.n3.operator "$(node_reason 3 | sed 's/ \[[^]]*\]$//')"
fact log.n3.operator "$(last_verdict 3)"

# 3. The fault goes: n2 is resumed by its next clean run.
on_node 2 umount -l /usr/bin/uncompress
resumed() { node_is 2 'IDLE' && last_verdict 2 | grep -q 'resumed'; }
wait_for "n2 resumed" 30 resumed || cluster_fail "n2 was not resumed"
fact state.n2.after "$(node_state 2)"
fact reason.n2.after "$(node_reason 2)"
fact log.n2.after "$(last_verdict 2)"
fact srun.after "$(srun_nodes 2)"

# 4. A fault on a node an operator drained: logged, the operator's reason kept.
scontrol update NodeName=n1 State=DRAIN Reason="operator: dimm"
on_node 1 /run/cl/flip.sh
before=$(runs 1)
wait_for "two runs on n1" 30 ran_since 1 $((before + 2)) || cluster_fail "n1 ran no checks"
fact state.n1.operator "$(node_state 1)"
fact reason.n1.operator "$(node_reason 1 | sed 's/ \[[^]]*\]$//')"
fact log.n1.operator "$(last_verdict 1)"

cluster_stop
fact_leftovers

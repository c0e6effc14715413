# The health check on a configless node (cluster.sh, CLUSTER_CONFIGLESS=1):
# no slurm.conf on the node, slurmd fetches it from slurmctld, and its
# SlurmdSpoolDir is not the default (/tmp/slurmd.%n). The check finds the
# spool directory through slurmd's link /run/slurm/conf, so a job allocated
# while a long sweep runs has the node's processors within 1 s, and no
# sweep runs under a job.
#
# usage: configless_case.sh HEALTHCHECK MODE
#   MODE steps  the job's first sign is its step daemon's socket (srun)
#   MODE marks  PrologFlags=Alloc with a prolog that leaves the allocation
#               mark (/run/zarvel/alloc/JOBID) and an epilog that removes
#               it: a job without a step (salloc --no-shell) is the sign,
#               and a sweep needs no call to slurmctld to know the node free
# Writes KEY=VALUE lines to $OUT/facts.
set -u
healthcheck=$1 mode=$2
CLUSTER_CONFIGLESS=1
CLUSTER_SPOOL=/tmp/slurmd.%n
spool=/tmp/slurmd.n1
if [ "$mode" = marks ]; then
    CLUSTER_CONF="Prolog=/run/cl/hc/prolog
Epilog=/run/cl/hc/epilog
PrologFlags=Alloc"
fi
source "$SRC/tests/e2e/fleet/cluster.sh"

last=$(last_cpu)
mkdir -p -m 755 /run/cl/hc
settings() {
    cat > /run/cl/hc/healthcheck.conf.new <<EOF
CPUS=0,$last
DURATION=$1
TIMEOUT=10
LIMIT=120
EVERY=4
ZARVEL_OPTIONS=-o count=2,size=16
SYSLOG=no
LOG_FILE=/tmp/healthcheck.log
LOCK_FILE=/tmp/healthcheck.lock
EOF
    mv /run/cl/hc/healthcheck.conf.new /run/cl/hc/healthcheck.conf
}
settings 60
cat > /run/cl/hc/wrapper <<EOF
#!/bin/bash
$healthcheck --config /run/cl/hc/healthcheck.conf
echo \$? >> /tmp/gate.times
EOF
# The allocation marks as the prolog and epilog leave them.
cat > /run/cl/hc/prolog <<'EOF'
#!/bin/bash
umask 077
mkdir -p -m 700 /run/zarvel/alloc
printf 'cpus= start=%s\n' "$(date +%s)" > "/run/zarvel/alloc/.$SLURM_JOB_ID.new"
mv "/run/zarvel/alloc/.$SLURM_JOB_ID.new" "/run/zarvel/alloc/$SLURM_JOB_ID"
EOF
printf '#!/bin/bash\nrm -f "/run/zarvel/alloc/$SLURM_JOB_ID"\n' > /run/cl/hc/epilog
chmod 755 /run/cl/hc/wrapper /run/cl/hc/prolog /run/cl/hc/epilog
cluster_start 1 /run/cl/hc/wrapper

fact conf.etc "$(on_node 1 sh -c 'ls /etc/slurm | wc -l')"
fact conf.link "$(on_node 1 readlink /run/slurm/conf)"

cat > /run/cl/instances.py <<'EOF'
import os
_me = os.readlink("/proc/self/ns/uts")
def instances():
    n = 0
    for p in os.listdir("/proc"):
        try:
            if p.isdigit() and open(f"/proc/{p}/comm").read().strip() == "zarvel" and os.readlink(f"/proc/{p}/ns/uts") == _me:
                n += 1
        except OSError:
            pass
    return n
EOF
# The watcher: waits for the job's first local sign (a step socket in the
# spool directory, or an allocation mark) and says how long the sweep's
# instances took to be gone after it.
cat > /run/cl/free.py <<'EOF'
import os, sys, time
sys.path.insert(0, "/run/cl")
from instances import instances
spool, mode = sys.argv[1], sys.argv[2]
def sign():
    if mode == "marks":
        try:
            return any(n[0].isdigit() for n in os.listdir("/run/zarvel/alloc"))
        except OSError:
            return False
    for name in os.listdir(spool):
        job, _, ids = name.rpartition("_")
        if job and "." in ids and ids.replace(".", "").isdigit():
            return True
    return False
if mode == "step":
    print(instances())
    sys.exit(0)
open("/tmp/watching", "w").close()
end = time.monotonic() + 60
while time.monotonic() < end and not sign():
    pass
t0 = time.monotonic()
while instances() > 0 and time.monotonic() - t0 < 30:
    time.sleep(0.002)
print(int((time.monotonic() - t0) * 1000))
EOF
instances() { on_node 1 python3 -c 'import sys; sys.path.insert(0, "/run/cl"); from instances import instances; print(instances())'; }
log_lines() { on_node 1 sh -c 'grep "^[^ ]* n1: " /tmp/healthcheck.log 2>/dev/null | cut -d" " -f2-'; }
sweeps() { log_lines | grep -c "^n1: sweeping "; }
gates() { on_node 1 cat /tmp/gate.times 2>/dev/null | wc -l; }
no_sweep_running() { on_node 1 flock -n /tmp/healthcheck.lock true; }

long_sweep() { [ "$(instances)" -ge 2 ]; }
wait_for "a long sweep on n1" 90 long_sweep || cluster_fail "no long sweep on n1"
on_node 1 python3 /run/cl/free.py "$spool" "$mode" > /run/cl/free.out 2>&1 &
watcher=$!
watching() { on_node 1 test -e /tmp/watching; }
wait_for "the watcher on n1" 20 watching || cluster_fail "no watcher on n1"
if [ "$mode" = marks ]; then
    sdiag -r > /dev/null
    job=$(salloc --no-shell -w n1 --immediate=10 2>&1 | sed -n 's/.*Granted job allocation \([0-9]*\).*/\1/p')
    [ -n "$job" ] || cluster_fail "no allocation on n1"
else
    fact free.at_step "$(srun -w n1 --immediate=10 python3 /run/cl/free.py "$spool" step 2>&1)"
fi
wait "$watcher"
fact free.ms "$(cat /run/cl/free.out)"
ended() { log_lines | grep -q "^n1: not tested: a job"; }
wait_for "n1's cancelled sweep to log" 20 ended || cluster_fail "n1 did not log its cancelled sweep"
fact log.job "$(log_lines | grep "^n1: not tested: a job" | tail -n 1)"
fact log.spool "$(log_lines | grep -c "SlurmdSpoolDir")"

# A job on the node (the allocation above, or a batch job): gate calls that
# would start a sweep on an idle node (EVERY=4) start none.
settings ""
wait_for "n1's sweep to end" 40 no_sweep_running || cluster_fail "the sweep on n1 did not end"
if [ "$mode" != marks ]; then
    job=$(sbatch --parsable -w n1 -o /dev/null --wrap "sleep 300" 2>&1) || cluster_fail "no job: $job"
    wait_for "the job on n1" 20 node_is 1 'ALLOCATED|MIXED' || cluster_fail "the job did not start on n1"
fi
s0=$(sweeps) g0=$(gates)
more_gates() { [ "$(gates)" -ge $((g0 + 4)) ]; }
wait_for "gate calls on n1 during the job" 30 more_gates || cluster_fail "no gate calls on n1"
fact job.sweeps "$(( $(sweeps) - s0 ))"
scancel "$job"
wait_for "n1 idle again" 30 node_is 1 'IDLE' || cluster_fail "n1 did not become idle"
if [ "$mode" = marks ]; then
    # Free again: the next sweep knows it from the marks, without a call.
    s0=$(sweeps)
    sdiag -r > /dev/null
    swept_again() { [ "$(sweeps)" -gt "$s0" ] && no_sweep_running; }
    wait_for "a sweep on n1 after the job" 60 swept_again || cluster_fail "no sweep on n1 after the job"
    fact idle.rpcs "$(sdiag | sed -n '/by message type/,/by user/p' | grep -c -e REQUEST_NODE_INFO -e REQUEST_PARTITION_INFO)"
fi
cluster_stop
none_left() { [ -z "$(leftovers)" ]; }
wait_for "the last sweep to end" 90 none_left
fact_leftovers

# The health check on a real Slurm cluster of three nodes (cluster.sh), run
# by the sandbox in a network namespace of its own. Node n2 has an
# uncompress that corrupts its output only when bound to processor BAD.
# The gate (slurmd's HealthCheckProgram) starts idle sweeps detached; the
# case checks what they drain and resume, that a data error drains the node
# while its sweep still runs (and how long after the fault was found), that
# a job keeps sweeps away and
# ends a running one at once, that a node back from "Not responding" with a
# fault on record is drained at its first gate, and how long every gate
# call took, slurmctld stopped too.
#
# usage: slurm_case.sh HEALTHCHECK BAD
# Writes its findings as KEY=VALUE lines to $OUT/facts; the test reads them.
set -u
healthcheck=$1 bad=$2
SLURMD_TIMEOUT=10
source "$SRC/tests/e2e/fleet/cluster.sh"

# The settings file and the wrapper slurmd runs, as a site has them (root's,
# in a directory only root can change); the wrapper also notes when each
# gate call began and ended, in nanoseconds. settings DURATION [NODE
# [EVERY]]: the settings of every node, or of one node alone.
mkdir -p -m 755 /run/cl/hc
settings() {
    cat > "/run/cl/hc/${2:-healthcheck}.conf.new" <<EOF
# processors 0 and $bad, one short round, no syslog; per node (private /tmp)
CPUS=0,$bad
DURATION=$1
TIMEOUT=10
LIMIT=$(( ${1:-0} + 45 ))
EVERY=${3:-4}
ZARVEL_OPTIONS=-o count=2,size=16
SYSLOG=no
LOG_FILE=/tmp/healthcheck.log
LOCK_FILE=/tmp/healthcheck.lock
EOF
    mv "/run/cl/hc/${2:-healthcheck}.conf.new" "/run/cl/hc/${2:-healthcheck}.conf"
}
settings ""
cat > /run/cl/hc/wrapper <<EOF
#!/bin/bash
t0=\$(date +%s%N)
conf=/run/cl/hc/healthcheck.conf
[ ! -e "/run/cl/hc/\$(hostname).conf" ] || conf=/run/cl/hc/\$(hostname).conf
$healthcheck --config "\$conf"
rc=\$?
echo "\$t0 \$(date +%s%N) \$rc" >> /tmp/gate.times
exit \$rc
EOF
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

# log_lines I: what node I's health check has logged ("nI: ..."); verdicts
# I: the verdict lines of its sweeps and gate calls, leaving out the
# evidence lines ("nI: fault: ..."), the start of each sweep, and the runs
# that found another still running; runs I: how many.
log_lines() { on_node "$1" sh -c 'grep "^[^ ]* n'"$1"': " /tmp/healthcheck.log 2>/dev/null | cut -d" " -f2-'; }
verdicts() {
    log_lines "$1" | grep -v -e "^n$1: fault: " -e "^n$1: sweeping " -e "another zarvel-healthcheck is running" \
        -e "(the sweep goes on)"
}
runs() { verdicts "$1" | wc -l; }
last_verdict() { verdicts "$1" | tail -n 1; }
ran_since() { [ "$(runs "$1")" -ge "$2" ]; }
sweeps() { log_lines "$1" | grep -c "^n$1: sweeping "; }
gates() { on_node "$1" cat /tmp/gate.times 2>/dev/null | wc -l; }
sweep_running() { ! on_node "$1" flock -n /tmp/healthcheck.lock true; }
no_sweep_running() { ! sweep_running "$1"; }
drained_by_zarvel() { node_is "$1" '.*DRAIN.*' && node_reason "$1" | grep -q '^zarvel:'; }
srun_nodes() { srun -N "$1" --immediate=10 hostname 2>&1 | sort | paste -s -d' ' -; }
# The zarvel processes of the node it runs on (its UTS namespace), for the
# watchers below and for instances I: how many node I has.
cat > /run/cl/instances.py <<'EOF'
import os, sys
_me = os.readlink("/proc/self/ns/uts")
def instances(cpu=None):
    """How many, of those bound to processor cpu alone when it is given."""
    n = 0
    for p in os.listdir("/proc"):
        try:
            if not p.isdigit() or open(f"/proc/{p}/comm").read().strip() != "zarvel" or os.readlink(f"/proc/{p}/ns/uts") != _me:
                continue
            if cpu is not None:
                bound = [l.split()[1] for l in open(f"/proc/{p}/status") if l.startswith("Cpus_allowed_list:")]
                if bound != [cpu]:
                    continue
            n += 1
        except OSError:
            pass
    return n
if __name__ == "__main__":
    print(instances())
EOF
instances() { on_node "$1" python3 /run/cl/instances.py; }

# 1. The faulty node is drained, the others have run clean.
wait_for "n2 drained" 60 drained_by_zarvel 2 || cluster_fail "n2 was not drained"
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

# 2. An operator's drain stays, through two more clean sweeps.
on_node 3 umount -l /usr/bin
scontrol update NodeName=n3 State=DRAIN Reason="operator: fan"
before=$(runs 3)
wait_for "two runs on n3" 40 ran_since 3 $((before + 2)) || cluster_fail "n3 ran no checks"
fact state.n3.operator "$(node_state 3)"
fact reason.n3.operator "$(node_reason 3 | sed 's/ \[[^]]*\]$//')"
fact log.n3.operator "$(last_verdict 3)"

# 3. The fault goes: n2 is resumed by its next clean sweep.
on_node 2 umount -l /usr/bin/uncompress
resumed() { node_is 2 'IDLE' && last_verdict 2 | grep -q 'resumed'; }
wait_for "n2 resumed" 30 resumed || cluster_fail "n2 was not resumed"
fact state.n2.after "$(node_state 2)"
fact reason.n2.after "$(node_reason 2)"
fact log.n2.after "$(last_verdict 2)"
fact srun.after "$(srun_nodes 2)"

# 4. A data error drains the node at once, while its sweep goes on. The
#    gate starts no sweep on n2 (EVERY) while the fault is put back and a
#    watcher on n2 gets ready; then a sweep of 15 s runs. The watcher waits
#    for the first instance on processor BAD to end (its round ended with
#    the data error: the fault is found), then asks slurmctld until n2 is
#    drained, and says how long that took, whether the sweep still held its
#    lock then, and how many instances it saw testing after the drain.
settings 15 n2 100000
wait_for "n2's last sweep to end" 40 no_sweep_running 2 || cluster_fail "a sweep on n2 did not end"
on_node 2 /run/cl/flip.sh
cat > /run/cl/found.py <<'EOF'
import subprocess, sys, time
from instances import instances
bad = sys.argv[1]
def drained():
    out = subprocess.run(["scontrol", "show", "node", "n2"], capture_output=True, text=True).stdout
    state = [w for w in out.split() if w.startswith("State=")]
    return bool(state) and "DRAIN" in state[0] and "Reason=zarvel:" in out
open("/tmp/watching", "w").close()
end = time.monotonic() + 90
while instances(bad) == 0:
    if time.monotonic() > end:
        print("none"); sys.exit(0)
    time.sleep(0.002)
while instances(bad) > 0:
    time.sleep(0.002)
found = time.monotonic()
while not drained() and time.monotonic() - found < 30:
    pass
ms = int((time.monotonic() - found) * 1000)
def sweeping():
    return subprocess.run(["flock", "-n", "/tmp/healthcheck.lock", "true"]).returncode != 0
held = sweeping()
# Between two rounds no instance runs: the sweep goes on if one runs after
# the drain while the sweep still holds its lock.
seen = instances()
while seen == 0 and held and sweeping():
    time.sleep(0.002)
    seen = instances()
print(ms, "yes" if held else "no", seen)
EOF
on_node 2 python3 /run/cl/found.py "$bad" > /run/cl/found.out 2>&1 &
watcher=$!
watching_fault() { on_node 2 test -e /tmp/watching; }
wait_for "the watcher on n2" 20 watching_fault || cluster_fail "no watcher on n2"
before=$(runs 2)
settings 15 n2
wait "$watcher"
read -r found_ms found_held found_instances < /run/cl/found.out
fact found.ms "$found_ms"
fact found.sweeping "$found_held"
fact found.instances "$found_instances"
fact found.reason "$(node_reason 2 | sed 's/ \[[^]]*\]$//')"
fact found.log "$(log_lines 2 | grep -F "(the sweep goes on)" | tail -n 1)"
# The sweep ends with the same drain; repaired, the next sweep resumes n2.
rm /run/cl/hc/n2.conf
on_node 2 umount -l /usr/bin/uncompress
wait_for "n2's long sweep to end" 60 ran_since 2 $((before + 1)) || cluster_fail "n2's long sweep did not end"
fact found.end "$(verdicts 2 | sed -n "$((before + 1))p")"
resumed_again() { node_is 2 'IDLE' && [ "$(runs 2)" -gt $((before + 1)) ] && last_verdict 2 | grep -q 'resumed'; }
wait_for "n2 resumed again" 60 resumed_again || cluster_fail "n2 was not resumed after the long sweep"
fact found.after "$(node_state 2)"

# 5. A job on n1 starts no sweep there, through gate calls that would start
#    one on an idle node (EVERY=4).
job=$(sbatch --parsable -w n1 -o /dev/null --wrap "sleep 300" 2>&1) || cluster_fail "no job: $job"
wait_for "the job on n1" 20 node_is 1 'ALLOCATED|MIXED' || cluster_fail "the job did not start on n1"
wait_for "n1's last sweep to end" 40 no_sweep_running 1 || cluster_fail "a sweep on n1 did not end"
s0=$(sweeps 1) g0=$(gates 1)
more_gates() { [ "$(gates 1)" -ge $((g0 + 4)) ]; }
wait_for "gate calls on n1 during the job" 30 more_gates || cluster_fail "no gate calls on n1"
fact job.sweeps "$(( $(sweeps 1) - s0 ))"
fact job.state "$(node_state 1)"
scancel "$job"
wait_for "n1 idle again" 30 node_is 1 'IDLE' || cluster_fail "n1 did not become idle"

# 6. A job allocated while a long sweep runs on n1 has the node's
#    processors to itself within 1 s. A watcher on n1 waits for the job's
#    first local sign (its step daemon's socket in slurmd's spool directory,
#    made before any process of the job runs) and says how long before it
#    saw that it last saw zarvel instances of n1 (its UTS namespace) run,
#    and how long they took to be gone after; the job's own step says how
#    many it met. The sweep's log says it was ended by the job.
settings 60 n1
cat > /run/cl/free.py <<'EOF'
import os, sys, time
from instances import instances
def step():
    for name in os.listdir("/tmp/slurmd"):
        job, _, ids = name.rpartition("_")
        if job and "." in ids and ids.replace(".", "").isdigit():
            return True
    return False
if sys.argv[1:] == ["step"]:
    print(instances())
    sys.exit(0)
open("/tmp/watching", "w").close()
end = time.monotonic() + 60
seen = time.monotonic()
while time.monotonic() < end:
    if instances() > 0:
        seen = time.monotonic()  # the sweep ran at this scan
    if step():
        break
t0 = time.monotonic()
while instances() > 0 and time.monotonic() - t0 < 30:
    time.sleep(0.002)
print(int((t0 - seen) * 1000), int((time.monotonic() - t0) * 1000))
EOF
long_sweep() { [ "$(instances 1)" -ge 2 ]; }
wait_for "a long sweep on n1" 60 long_sweep || cluster_fail "no long sweep on n1"
on_node 1 python3 /run/cl/free.py > /run/cl/free.out 2>&1 &
watcher=$!
watching() { on_node 1 test -e /tmp/watching; }
wait_for "the watcher on n1" 20 watching || cluster_fail "no watcher on n1"
fact free.at_step "$(srun -w n1 --immediate=10 python3 /run/cl/free.py step 2>&1)"
wait "$watcher"
free=$(cat /run/cl/free.out)
fact free.seen_ms "${free% *}"
fact free.ms "${free#* }"
rm /run/cl/hc/n1.conf
job_started() { last_verdict 1 | grep -q "a job started"; }
wait_for "n1's cancelled sweep to log" 20 job_started || cluster_fail "n1 did not log its cancelled sweep"
fact log.n1.job "$(last_verdict 1)"

# 7. A fault on a node an operator drained: logged, the operator's reason kept.
scontrol update NodeName=n1 State=DRAIN Reason="operator: dimm"
on_node 1 /run/cl/flip.sh
before=$(runs 1)
wait_for "two runs on n1" 40 ran_since 1 $((before + 2)) || cluster_fail "n1 ran no checks"
fact state.n1.operator "$(node_state 1)"
fact reason.n1.operator "$(node_reason 1 | sed 's/ \[[^]]*\]$//')"
fact log.n1.operator "$(last_verdict 1)"

# 8. n2's slurmd dies; slurmctld calls it "Not responding". A sweep by hand
#    meanwhile (no Slurm: it only records) finds its fault. slurmd comes
#    back: its start-up gate drains the node before it serves again.
wait_for "n2's last sweep to end" 40 no_sweep_running 2 || cluster_fail "a sweep on n2 did not end"
node_kill 2
not_responding() { node_reason 2 | grep -q '^Not responding'; }
wait_for "n2 not responding" 60 not_responding || cluster_fail "n2 was never 'Not responding'"
fact state.n2.down "$(node_state 2)"
unshare --mount --propagation private bash -c '
    mount --bind /run/cl/n2.varlib /var/lib
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    /run/cl/flip.sh
    SLURMD_NODENAME= "$1" --config /run/cl/hc/healthcheck.conf > /dev/null 2>&1
    echo $? > /run/cl/n2.byhand' sh "$healthcheck"
fact byhand.rc "$(cat /run/cl/n2.byhand)"
served=no
node_start 2
back() {
    case $(node_state 2) in IDLE | MIXED | ALLOCATED) served=yes ;; esac
    drained_by_zarvel 2
}
wait_for "n2 drained when back" 60 back || cluster_fail "n2 came back undrained ($(node_state 2))"
fact state.n2.back "$(node_state 2)"
fact reason.n2.back "$(node_reason 2 | sed 's/ \[[^]]*\]$//')"
fact log.n2.back "$(log_lines 2 | head -n 1)"
fact served.n2 "$served"

# 9. Every gate call returns within 2 s, slurmctld stopped too. Without
#    slurmctld no periodic checks come (slurmctld asks for them); a slurmd
#    that starts runs its gate all the same, and waits for it.
for i in 1 2 3; do on_node "$i" cat /tmp/gate.times; done > /run/cl/gate.times
kill -TERM "${cluster_pids[1]}"
wait "${cluster_pids[1]}" 2> /dev/null
n3_lines=$(log_lines 3 | wc -l)
node_kill 3
node_start 3
start_gate() { [ "$(gates 3)" -ge 1 ]; }
wait_for "n3's start-up gate without slurmctld" 60 start_gate || cluster_fail "no gate call on n3 without slurmctld"
# With nothing to change the gate asks slurmctld nothing, so it says
# nothing; a sweep it starts finds no slurmctld and says so.
fact log.n3.noctld "$(log_lines 3 | tail -n +$((n3_lines + 1)) | grep -v "^n3: cannot read the node's state: " |
    paste -s -d'|' -)"
on_node 3 cat /tmp/gate.times > /run/cl/gate.noctld
cat /run/cl/gate.times /run/cl/gate.noctld > "$OUT/gate.times"
max_ms() { awk '{ ms = ($2 - $1) / 1e6; if (ms > max) max = ms } END { printf "%d", max }' "$1"; }
fact gate.calls "$(wc -l < /run/cl/gate.times)"
fact gate.max_ms "$(max_ms /run/cl/gate.times)"
fact gate.noctld_max_ms "$(max_ms /run/cl/gate.noctld)"
fact gate.rcs "$(cat /run/cl/gate.times /run/cl/gate.noctld | awk '{print $3}' | sort -u | paste -s -d' ' -)"

cluster_stop
# A sweep a gate started before slurmctld stopped ends on its own: its
# scontrol calls are bounded (5 s each, the drain at its end 10 s in all).
none_left() { [ -z "$(leftovers)" ]; }
wait_for "the nodes' last sweeps to end" 90 none_left
fact_leftovers

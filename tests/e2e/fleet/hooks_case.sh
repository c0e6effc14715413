# The health check's three Slurm hooks on a real cluster of one node
# (cluster.sh): the gate (HealthCheckProgram, called rarely here), the
# Prolog (PrologFlags=Alloc) and the Epilog. Jobs run back to back on n1;
# a data fault comes on its processor BAD. The epilog's sweeps find it and
# drain the node; an operator's resume lets no job run (the prolog refuses
# the node and puts zarvel's reason back), nor an salloc --no-shell; the
# status names the jobs that may have been affected; the node stays
# drained after the repair until --clear, then a job runs. The case also
# times every prolog and epilog call, and has a broken check in the epilog.
#
# usage: hooks_case.sh HEALTHCHECK BAD
# Writes its findings as KEY=VALUE lines to $OUT/facts; the test reads them.
set -u
healthcheck=$1 bad=$2
SLURMD_TIMEOUT=10
HEALTHCHECK_INTERVAL=3600
# CYCLE: the gate's sweeps start at once (no spread over the interval).
HEALTHCHECK_NODE_STATE=ANY,CYCLE
CLUSTER_CONF="PrologFlags=Alloc
Prolog=/run/cl/hc/prolog
Epilog=/run/cl/hc/epilog
PrologEpilogTimeout=30
SchedulerParameters=nohold_on_prolog_fail"
source "$SRC/tests/e2e/fleet/cluster.sh"

mkdir -p -m 755 /run/cl/hc
# settings EVERY [EXTRA]: processors 0 and BAD, one short gate sweep, the
# epilog's sweep 4 s at most.
settings() {
    cat > /run/cl/hc/healthcheck.conf.new <<EOF
CPUS=0,$bad
DURATION=2
TIMEOUT=8
LIMIT=40
EVERY=$1
EPILOG_DURATION=4
ZARVEL_OPTIONS=-o count=2,size=16
SYSLOG=no
LOG_FILE=/tmp/healthcheck.log
LOCK_FILE=/tmp/healthcheck.lock
PROM=/tmp/zarvel.prom
${2:-}
EOF
    mv /run/cl/hc/healthcheck.conf.new /run/cl/hc/healthcheck.conf
}
settings 2
# One wrapper per hook; each notes its job, start and end (ns) and exit.
for hook in gate prolog epilog; do
    option=--$hook
    [ "$hook" = gate ] && option=
    cat > "/run/cl/hc/$hook" <<EOF
#!/bin/bash
t0=\$(date +%s%N)
$healthcheck --config /run/cl/hc/healthcheck.conf $option
rc=\$?
echo "\${SLURM_JOB_ID:--} \$t0 \$(date +%s%N) \$rc" >> /tmp/$hook.times
exit \$rc
EOF
    chmod 755 "/run/cl/hc/$hook"
done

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

cluster_start 1 /run/cl/hc/gate

log_lines() { on_node 1 sh -c 'grep "^[^ ]* n1: " /tmp/healthcheck.log 2>/dev/null | cut -d" " -f2-'; }
sweep_running() { ! on_node 1 flock -n /tmp/healthcheck.lock true; }
no_sweep_running() { ! sweep_running; }
drained_by_zarvel() { node_is 1 '.*DRAIN.*' && node_reason 1 | grep -q '^zarvel:'; }
reason() { node_reason 1 | sed 's/ \[[^]]*\]$//'; }
times() { on_node 1 cat "/tmp/$1.times" 2>/dev/null; }
hc_on_node() { on_node 1 env SLURMD_NODENAME= "$healthcheck" --config /run/cl/hc/healthcheck.conf "$@"; }
mkdir -m 1777 /run/cl/ran

# 1. The start-up gate's sweep ends clean; then jobs run back to back, and
#    the fault comes after the first of them.
wait_for "the start-up sweep to end" 60 no_sweep_running || cluster_fail "the start-up sweep did not end"
hc_on_node --idle-sweep > /dev/null 2>&1
wait_for "the first sweep to end" 60 no_sweep_running || cluster_fail "the first sweep did not end"
jobs=()
for k in $(seq 1 8); do
    jobs+=("$(sbatch --parsable -w n1 -o /dev/null --wrap "touch /run/cl/ran/\$SLURM_JOB_ID; sleep 1")")
done
first_ran() { [ -e "/run/cl/ran/${jobs[0]}" ]; }
wait_for "the first job" 30 first_ran || cluster_fail "the first job did not run"
on_node 1 /run/cl/flip.sh
fault_at=$(date +%s)
wait_for "n1 drained" 90 drained_by_zarvel || cluster_fail "n1 was not drained ($(node_state 1), $(node_reason 1))"
fact drain.s "$(( $(date +%s) - fault_at ))"
fact drain.reason "$(reason)"
fact drain.log "$(log_lines | grep -m 1 'drained')"
found_after=$(log_lines | grep -m 1 -o 'sweeping .*, after job [0-9]*' | grep -o '[0-9]*$')
fact drain.job "$found_after"
# The jobs that ran since the last clean sweep, up to the one whose end
# found the fault, newest first: the fault came while the first ran, and
# under load the first epilogs may have had no sweep due.
affected=""
for j in "${jobs[@]}"; do
    affected="$j${affected:+ $affected}"
    [ "$j" = "$found_after" ] && break
done
fact drain.affected "$affected"
# The metrics show the fault, written with the drain.
fact drain.prom "$(on_node 1 grep "^zarvel_cpu_fault{cpu=\"$bad\"}" /tmp/zarvel.prom)"
# The epilog that found it ends its sweep (and drains again at its end).
wait_for "the epilog's sweep to end" 30 no_sweep_running || cluster_fail "the epilog's sweep did not end"

# 2. The operator resumes the node. First with a prolog that refuses the
#    node but cannot drain it (its scontrol fails): Slurm drains the node
#    itself (its own reason, measured here) and requeues the job; the next
#    gate call puts zarvel's reason back. Then with the prolog as shipped:
#    it drains with zarvel's reason before it fails. No job runs.
ls /run/cl/ran > /run/cl/ran.before
refusals() { times prolog | awk '$4 != 0' | wc -l; }
refused() { [ "$(refusals)" -gt "$r0" ]; }
settings 2 SCONTROL=/bin/false
r0=$(refusals)
scontrol update NodeName=n1 State=RESUME
wait_for "a prolog refusing n1 after the resume" 40 refused || cluster_fail "no prolog refused n1 after the resume"
refused_job=$(times prolog | awk '$4 != 0' | tail -n 1 | cut -d' ' -f1)
wait_for "Slurm's own drain" 30 node_is 1 '.*DRAIN.*'
fact slurm.state "$(node_state 1)"
fact slurm.reason "$(reason)"
wait_for "the refused job requeued" 30 sh -c "squeue -h -j $refused_job -o %T | grep -q PENDING"
fact slurm.job "$(squeue -h -j "$refused_job" -o %T)"
settings 2
sweeps() { log_lines | grep -c "^n1: sweeping "; }
s0=$(sweeps)
on_node 1 env SLURMD_NODENAME=n1 /run/cl/hc/gate
fact gate.reason "$(reason)"
fact gate.log "$(log_lines | tail -n 1)"
# The gate re-tests a node drained by zarvel: a sweep detached, let end.
swept() { [ "$(sweeps)" -gt "$s0" ]; }
wait_for "the gate's sweep" 30 swept || cluster_fail "the gate started no sweep"
wait_for "the gate's sweep to end" 40 no_sweep_running || cluster_fail "the gate's sweep did not end"
# A requeued job waits for its begin time: a new one is the next.
scancel -u root
wait_for "no jobs" 30 sh -c '[ -z "$(squeue -h)" ]'
wait_for "n1 drained, no job left on it" 30 node_is 1 'IDLE\+DRAIN'
sbatch -w n1 -o /dev/null --wrap "touch /run/cl/ran/\$SLURM_JOB_ID" > /dev/null
r0=$(refusals) g0=$(times gate | wc -l)
scontrol update NodeName=n1 State=RESUME
# n1's state once a refused job is done completing there (Slurm shows
# COMPLETING for a moment after the prolog failed); as it is after the bound.
settled_state() {
    wait_for "n1 done with the refused job" 30 node_is 1 'IDLE\+DRAIN' || true
    node_state 1
}
# The job's prolog refuses the node, or the gate slurmd runs when the node
# registers again drains it first.
refused_or_gated() { refused || { [ "$(times gate | wc -l)" -gt "$g0" ] && drained_by_zarvel; }; }
wait_for "the next prolog or gate refusing n1" 40 refused_or_gated || cluster_fail "nothing refused n1 after the second resume"
wait_for "n1 drained by zarvel" 30 drained_by_zarvel
if refused; then fact resume.by prolog; else fact resume.by gate; fi
fact resume.state "$(settled_state)"
fact resume.reason "$(reason)"
fact resume.ran "$(ls /run/cl/ran | diff /run/cl/ran.before - | grep -c '^>')"
scancel -u root
wait_for "no jobs" 30 sh -c '[ -z "$(squeue -h)" ]'
wait_for "n1 drained, no job left on it" 30 node_is 1 'IDLE\+DRAIN'
# An allocation without a shell is refused likewise.
scontrol update NodeName=n1 State=RESUME
wait_for "n1 idle" 30 node_is 1 IDLE || cluster_fail "n1 not resumed ($(node_state 1))"
r0=$(refusals)
timeout 60 salloc --no-shell -w n1 --immediate=20 > /run/cl/salloc.out 2>&1
fact salloc.rc $?
fact salloc.out "$(paste -s -d'|' /run/cl/salloc.out)"
wait_for "the salloc's prolog" 30 refused
fact salloc.refused "$(refusals)"
wait_for "n1 drained after salloc" 30 drained_by_zarvel
salloc_job=$(times prolog | awk '$4 != 0' | tail -n 1 | cut -d' ' -f1)
fact salloc.job_state "$(squeue -h -j "$salloc_job" -o %T 2>&1)"
fact salloc.state "$(settled_state)"
fact salloc.reason "$(reason)"
scancel -u root

# 3. The status names the jobs that ran since the last clean sweep.
hc_on_node --status > /run/cl/status.txt 2>&1
cp /run/cl/status.txt "$OUT/status.txt"
fact status.jobs "$(sed -n 's/^jobs that may have been affected: //p' /run/cl/status.txt)"
hc_on_node --status --json > "$OUT/status.json" 2>&1

# 4. Repaired, a clean sweep leaves the node drained; --clear resumes it,
#    and a job runs there again.
on_node 1 umount -l /usr/bin/uncompress
hc_on_node --idle-sweep > /dev/null 2>&1
fact repaired.state "$(node_state 1)"
fact repaired.reason "$(reason)"
on_node 1 env SUDO_USER=op SLURMD_NODENAME= "$healthcheck" --config /run/cl/hc/healthcheck.conf --clear > /dev/null 2>&1
fact clear.rc $?
fact cleared.state "$(node_state 1)"
fact cleared.prom "$(on_node 1 grep "^zarvel_cpu_fault{cpu=\"$bad\"}" /tmp/zarvel.prom)"
fact cleared.srun "$(srun -w n1 --immediate=20 hostname 2> /run/cl/srun.err)"
fact cleared.srun_err "$(paste -s -d'|' /run/cl/srun.err) ($(node_state 1), $(reason))"

# 5. No sweep due (EVERY long): every epilog call is short. Then a broken
#    check (a setting it refuses) in the epilog: the job ends, exit 0,
#    nothing drained.
settings 100000
times epilog > /run/cl/epilog.due
: > /run/cl/notdue.jobs
for k in 1 2 3 4 5; do srun -w n1 --immediate=20 printenv SLURM_JOB_ID >> /run/cl/notdue.jobs 2> /dev/null; done
notdue_done() { [ "$(times epilog | grep -c -w -F -f /run/cl/notdue.jobs)" -ge 5 ]; }
wait_for "the epilogs of the jobs" 30 notdue_done || cluster_fail "not every epilog ran"
times epilog | awk 'NR == FNR { j[$1] = 1; next } $1 in j' /run/cl/notdue.jobs - > /run/cl/epilog.notdue
settings 2 BROKEN=1
broken=$(sbatch --parsable -w n1 -o /dev/null --wrap true)
broken_done() { times epilog | grep -q "^$broken "; }
wait_for "the broken epilog" 30 broken_done
sleep_idle() { node_is 1 IDLE; }
wait_for "n1 idle" 20 sleep_idle
fact broken.epilog "$(times epilog | awk -v j="$broken" '$1 == j { print $4 }')"
fact broken.state "$(node_state 1)"
settings 2

ms() { awk '{ ms = ($3 - $2) / 1e6; if (ms > max) max = ms } END { printf "%d", max }' "$1"; }
fact epilog.due_max_ms "$(ms /run/cl/epilog.due)"
fact epilog.due_calls "$(wc -l < /run/cl/epilog.due)"
fact epilog.notdue_max_ms "$(ms /run/cl/epilog.notdue)"
times prolog | awk '$4 == 0' > /run/cl/prolog.ok
fact prolog.ok_max_ms "$(ms /run/cl/prolog.ok)"
fact prolog.ok_calls "$(wc -l < /run/cl/prolog.ok)"
cp /run/cl/epilog.due /run/cl/epilog.notdue /run/cl/prolog.ok "$OUT/" 2>/dev/null
fact marks "$(on_node 1 ls /run/zarvel/alloc 2>/dev/null | wc -l)"

cp "$CL"/*.log "$OUT/" 2>/dev/null
on_node 1 cat /tmp/healthcheck.log > "$OUT/healthcheck.log" 2>/dev/null
cluster_stop
none_left() { [ -z "$(leftovers)" ]; }
wait_for "the node's last sweeps to end" 60 none_left
fact_leftovers

# The cost of zarvel-healthcheck's Slurm prolog and epilog to jobs, at the
# shipped defaults (EPILOG_DURATION 5 s, the sweep's zarvel options), on a
# real cluster of one node (tests/e2e/fleet/cluster.sh), run in the test
# sandbox. Jobs run back to back; slurmd waits for each hook, so its time
# is what the job's start (prolog) or the next job on its processors
# (epilog) waits for.
#   due      EVERY=0: every epilog sweeps (what a node pays once per EVERY)
#   not due  EVERY=3600 (the default): the epilog notes the job's end only
# Writes $OUT/epilog_cost.md.
#
# usage: epilog_case.sh HEALTHCHECK JOBS
set -u
healthcheck=$1 jobs=$2
HEALTHCHECK_INTERVAL=3600
# CYCLE: the gate's sweeps start at once (no spread over the interval).
HEALTHCHECK_NODE_STATE=ANY,CYCLE
CLUSTER_CONF="PrologFlags=Alloc
Prolog=/run/cl/hc/prolog
Epilog=/run/cl/hc/epilog
SchedulerParameters=nohold_on_prolog_fail"
source "$SRC/tests/e2e/fleet/cluster.sh"

mkdir -p -m 755 /run/cl/hc
settings() {
    printf 'EVERY=%s\nSYSLOG=no\nLOG_FILE=/tmp/healthcheck.log\nLOCK_FILE=/tmp/healthcheck.lock\nPROM=/tmp/zarvel.prom\n' \
        "$1" > /run/cl/hc/healthcheck.conf.new
    mv /run/cl/hc/healthcheck.conf.new /run/cl/hc/healthcheck.conf
}
settings 3600
# One wrapper per hook; each notes its job, start and end (ns) and exit.
for hook in gate prolog epilog; do
    option=--$hook
    [ "$hook" = gate ] && option=
    {
        printf '#!/bin/bash\nt0=$(date +%%s%%N)\n'
        printf '%s --config /run/cl/hc/healthcheck.conf %s\n' "$healthcheck" "$option"
        printf 'rc=$?\necho "${SLURM_JOB_ID:--} $t0 $(date +%%s%%N) $rc" >> /tmp/%s.times\nexit $rc\n' "$hook"
    } > "/run/cl/hc/$hook"
    chmod 755 "/run/cl/hc/$hook"
done
cluster_start 1 /run/cl/hc/gate
no_sweep_running() { on_node 1 flock -n /tmp/healthcheck.lock true; }
wait_for "the start-up sweep to end" 120 no_sweep_running || cluster_fail "the start-up sweep did not end"
times() { on_node 1 cat "/tmp/$1.times" 2>/dev/null; }

# run_jobs NAME EVERY [srun]: JOBS jobs back to back (batch jobs queued at
# once, or srun one after the other); NAME.epilog, NAME.prolog,
# NAME.wall (milliseconds from the first submission to the last epilog's
# end), NAME.ended (epilog sweeps ended by a job that started on the node).
run_jobs() {
    local name=$1 k t0
    settings "$2"
    ep0=$(times epilog | wc -l)
    local pr0
    pr0=$(times prolog | wc -l)
    t0=$(date +%s%N)
    for k in $(seq 1 "$jobs"); do
        if [ -n "${3:-}" ]; then srun -w n1 --immediate=60 true > /dev/null 2>&1
        else sbatch -w n1 -o /dev/null --wrap true > /dev/null; fi
    done
    done_all() { [ "$(times epilog | wc -l)" -ge $((ep0 + jobs)) ]; }
    wait_for "the last epilog" 120 done_all || cluster_fail "the epilogs did not end"
    echo $(( ($(date +%s%N) - t0) / 1000000 )) > "/run/cl/$name.wall"
    times epilog | tail -n +$((ep0 + 1)) > "/run/cl/$name.epilog"
    times prolog | tail -n +$((pr0 + 1)) > "/run/cl/$name.prolog"
    # The epilogs' sweeps a job starting on the node ended (the job watch).
    local ended
    ended=$(on_node 1 grep -c "n1: not tested: a job started" /tmp/healthcheck.log)
    echo $((ended - ${ended0:-0})) > "/run/cl/$name.ended"
    ended0=$ended
}
run_jobs due 0
run_jobs notdue 3600
run_jobs srun 0 srun

# stats FILE: median (min–max) of the calls' milliseconds.
stats() {
    awk '{ print ($3 - $2) / 1e6 }' "$1" | sort -n | awk '{ v[NR] = $1 } END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.1f (%.1f–%.1f) ms", m, v[1], v[NR] }'
}
{
    printf "# The Slurm hooks' cost to jobs\n\n"
    printf 'Made by `bench/epilog_cost.sh` on %s: one node of a real Slurm cluster (slurm-wlm %s) in the test sandbox, ' \
        "$(date -u '+%Y-%m-%d %H:%M:%S')" "$(slurmd -V | awk '{print $2}')"
    printf '%s batch jobs (`sbatch --wrap true`, all queued at once) back to back per row, the shipped defaults (EPILOG_DURATION 5 s: a sweep of 3 s; every online processor, %s here). ' \
        "$jobs" "$(nproc)"
    printf "slurmd waits for each hook: the prolog delays the job's start, the epilog holds the job's processors from the next job. "
    printf 'Times are the median (minimum–maximum) of the calls, measured around the wrapper.\n\n'
    printf '| Case | Epilog | Prolog | Wall time of the jobs | Epilog sweeps ended by a job starting |\n|---|---|---|---|---|\n'
    printf '| A sweep due at every job end (EVERY=0: what a node pays once per EVERY) | %s | %s | %s ms | %s |\n' \
        "$(stats /run/cl/due.epilog)" "$(stats /run/cl/due.prolog)" "$(cat /run/cl/due.wall)" "$(cat /run/cl/due.ended)"
    printf '| No sweep due (EVERY=3600, the default) | %s | %s | %s ms | %s |\n' \
        "$(stats /run/cl/notdue.epilog)" "$(stats /run/cl/notdue.prolog)" "$(cat /run/cl/notdue.wall)" \
        "$(cat /run/cl/notdue.ended)"
    printf '| A sweep due at every job end, jobs by srun one after the other | %s | %s | %s ms | %s |\n' \
        "$(stats /run/cl/srun.epilog)" "$(stats /run/cl/srun.prolog)" "$(cat /run/cl/srun.wall)" "$(cat /run/cl/srun.ended)"
    printf '\nGoals: an epilog with a sweep within EPILOG_DURATION + 1 s (6 s); without one, and the prolog, under 50 ms.\n'
    printf '\nslurmctld (select/linear here) may start the next job on the node while the last one'"'"'s epilog still runs '
    printf '(the last column): the job watch then ends the sweep at once, its processors "not tested: a job started", '
    printf 'so such an epilog costs the job little and tests little; the next epilog that is due tries again.\n'
} > "$OUT/epilog_cost.md"
on_node 1 cat /tmp/healthcheck.log > "$OUT/healthcheck.log" 2>/dev/null
cluster_stop

#!/bin/bash
# The benchmarks: what zarvel costs against the floor of its own work.
#
#   bench/run.sh BUILD_DIR [RESULTS_MD]
#
# Runs as root in a namespace of its own (private mounts, System V IPC and
# process table, a private tmpfs on /tmp and on /run), so that the host's
# /tmp/tolm.pid, queues and processor locks are never touched. Prints the table and writes
# it to RESULTS_MD (default bench/results.md beside this script); the raw
# samples and the last run's output of every side go to
# BUILD_DIR/bench-out/.
#
# Environment: BENCH_CPU (the processor to pin both sides to; default the
# least busy online one other than 0, measured over one second),
# BENCH_RUNS (measured rounds of each pair, default 15, at least 5),
# BENCH_WARMUP (unmeasured rounds first, default 1).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "bench: must run as root (processor binding, the suite kernel's files)" >&2
    exit 2
fi
if [ $# -lt 1 ]; then
    echo "usage: bench/run.sh BUILD_DIR [RESULTS_MD]" >&2
    exit 2
fi

if [ -z "${BENCH_INSIDE:-}" ]; then
    build=$(cd "$1" && pwd)
    src=$(cd "$(dirname "$0")/.." && pwd)
    results=${2:-$src/bench/results.md}
    results=$(cd "$(dirname "$results")" && pwd)/$(basename "$results")
    # private-mounts first: in a chroot unshare alone cannot make the
    # mounts private, and the tmpfs mounts below would reach the host.
    [ -x "$build/tests/support/private-mounts" ] ||
        { echo "bench: $build/tests/support/private-mounts is missing (build first)" >&2; exit 2; }
    exec "$build/tests/support/private-mounts" unshare --mount --ipc --pid --fork --mount-proc --propagation private \
        env BENCH_INSIDE=1 bash "$src/bench/run.sh" "$build" "$results" "$src"
fi

build=$1 results=$2 src=$3
# The trees may lie under /tmp: reach them through /mnt before /tmp is
# replaced.
mount -t tmpfs -o mode=755,size=16m tmpfs /mnt
mkdir -p /mnt/build /mnt/src /mnt/results
mount --bind "$build" /mnt/build
mount --bind "$src" /mnt/src
mount --bind "$(dirname "$results")" /mnt/results
results=/mnt/results/$(basename "$results")
mount -t tmpfs -o mode=1777 tmpfs /tmp
# A private /run too: zarvel's processor locks (/run/zarvel) of a run on the
# host must not turn the benchmark's runs away, nor its runs the host's.
mount -t tmpfs -o mode=755 tmpfs /run
cd /tmp
# The environment of a test engineer's root shell, the same for every run.
export LANG=C.UTF-8 LC_ALL=
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
unset NLSPATH

B=/mnt/build
STAGE=$B/stage
ZARVEL=$STAGE/bin/zarvel
TOLMK=$STAGE/bin/tolmk
OUT=$B/bench-out
mkdir -p "$OUT"
RUNS=${BENCH_RUNS:-15}
WARMUP=${BENCH_WARMUP:-1}
[ "$RUNS" -ge 5 ] || { echo "bench: BENCH_RUNS must be at least 5" >&2; exit 2; }

for prog in "$ZARVEL" "$B/bench/bench_pair" "$B/bench/cuc_floor" "$B/bench/usage_floor" "$B/bench/g0_bench"; do
    [ -x "$prog" ] || { echo "bench: $prog is missing (build first)" >&2; exit 2; }
done

# The least busy online processor other than 0, over one second.
least_busy() {
    local online cpus a b
    online=$(cat /sys/devices/system/cpu/online)
    cpus=$(awk -v list="$online" 'BEGIN {
        n = split(list, parts, ",")
        for (i = 1; i <= n; i++) {
            m = split(parts[i], r, "-"); lo = r[1]; hi = (m > 1) ? r[2] : r[1]
            for (c = lo; c <= hi; c++) printf "%d ", c
        }}')
    a=$(grep '^cpu[0-9]' /proc/stat)
    sleep 1
    b=$(grep '^cpu[0-9]' /proc/stat)
    paste <(echo "$a") <(echo "$b") | awk -v cpus=" $cpus" '
        { n = NF / 2; c = substr($1, 4) + 0
          if (index(cpus, " " c " ") == 0) next
          t = 0; for (i = 2; i <= n; i++) t += $(i + n) - $i
          busy = t - (($(5 + n) - $5) + ($(6 + n) - $6))
          f = t > 0 ? busy / t : 1
          if (c != 0 && (best == "" || f < bestf)) { best = c; bestf = f }
          if (c == 0) zero = f }
        END { print (best == "" ? 0 : best) }'
}
CPU=${BENCH_CPU:-$(least_busy)}
DEV=cpu-unit$CPU

load() { cut -d' ' -f1-3 /proc/loadavg; }
LOAD_START=$(load)
STARTED=$(date '+%Y-%m-%d %H:%M:%S')

# pair NAME [bench_pair args...] -- A... --vs B...: one line of figures.
pair() {
    local name=$1
    shift
    echo "bench: $name" >&2
    "$B/bench/bench_pair" --cpu "${PIN:-$CPU}" --runs "$RUNS" --warmup "$WARMUP" \
        --raw "$OUT/$name.tsv" --log "$OUT/$name" "$@"
}

# Fields of a bench_pair line (1-based): 1 rounds; 2-4 A; 5-7 B; 8-10 A/B;
# 11-13 A-B; 14-16 peak RSS of A (KB); 17-19 processor-time ratio.
f() { echo "$1" | cut -f"$2"; }
# fmt SCALE DIGITS LINE FIRST: "median (min–max)" of fields FIRST..FIRST+2.
fmt() {
    echo "$3" | awk -F'\t' -v s="$1" -v d="$2" -v i="$4" \
        '{ printf "%.*f (%.*f–%.*f)", d, $i * s, d, $(i + 1) * s, d, $(i + 2) * s }'
}
# met VALUE OP LIMIT
met() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN { ok = (op == "<=") ? v <= l : v >= l; print ok ? "yes" : "**no**" }'; }

rows=()
notes=()
row() { rows+=("| $1 | $2 | $3 | $4 | $5 | $6 |"); }

# --- CUC cost: 50 passes at 128 KB, 2 MB and 4 KB --------------------------
cuc() {
    local label=$1 kb=$2 goal=$3 line
    line=$(pair "cuc-$kb" -- "$ZARVEL" -o "dev=$DEV,count=50,test=cuc,size=$kb" \
        --vs "$B/bench/cuc_floor" "$CPU" 50 "$kb")
    local ratio
    ratio=$(f "$line" 8)
    if [ "$goal" = report ]; then
        row "$label" "$(fmt 1 3 "$line" 2) s" "$(fmt 1 3 "$line" 5) s" "A/B $(fmt 1 3 "$line" 8)" "report" "—"
    else
        row "$label" "$(fmt 1 3 "$line" 2) s" "$(fmt 1 3 "$line" 5) s" "A/B $(fmt 1 3 "$line" 8)" "A/B ≤ $goal" \
            "$(met "$ratio" '<=' "$goal")"
    fi
    notes+=("$label: processor-time ratio A/B $(fmt 1 3 "$line" 17).")
}
cuc "CUC cost, 50 passes at 128 KB" 128 1.02
cuc "CUC cost, 50 passes at 2 MB" 2048 1.02
cuc "CUC cost, 50 passes at 4 KB" 4 report
# The 128 KB row against a floor that starts as the test does: it takes
# the environment's locale, as the test must, and starts its tools in its
# own memory instead of a fork, as the test does without -d. What is left
# is the test's own work around each tool.
line=$(pair cuc-128-alike -- "$ZARVEL" -o "dev=$DEV,count=50,test=cuc,size=128" \
    --vs "$B/bench/cuc_floor" -l -s "$CPU" 50 128)
row "CUC cost, 50 passes at 128 KB, floor started alike (locale taken, \`LANG=$LANG\`; tools started in shared memory)" \
    "$(fmt 1 3 "$line" 2) s" "$(fmt 1 3 "$line" 5) s" "A/B $(fmt 1 3 "$line" 8)" "report" "—"

# --- Start-up to exit: zarvel -u against a static program printing the same
"$ZARVEL" -u > "$OUT/usage.out" 2> "$OUT/usage.err" || true
# Command substitution drops trailing newlines: keep them.
usage_out=$(cat "$OUT/usage.out"; echo .) usage_err=$(cat "$OUT/usage.err"; echo .)
line=$(RUNS=$((RUNS > 51 ? RUNS : 51)) pair startup -- "$ZARVEL" -u \
    --vs "$B/bench/usage_floor" "${usage_out%.}" "${usage_err%.}")
cmp -s "$OUT/startup.A.log" "$OUT/startup.B.log" ||
    notes+=("Start-up: the floor's output differs from zarvel -u's (see $OUT/startup.*.log).")
row "Start-up to exit (\`zarvel -u\`)" "$(fmt 1000 2 "$line" 2) ms" "$(fmt 1000 2 "$line" 5) ms" \
    "A − B $(fmt 1000 2 "$line" 11) ms" "A − B ≤ 3 ms" "$(met "$(f "$line" 11)" '<=' 0.003)"

# --- Message path under -s --------------------------------------------------
if [ -x "$TOLMK" ] && [ -x "$B/bench/msg_floor" ]; then
    # One run of zarvel under the kernel stand-in tells how many records it
    # sends; the floor sends as many, of the same length.
    lines=10000
    "$TOLMK" "$ZARVEL" -v -o "dev=$DEV,test=g0,count=$lines" > "$OUT/msgpath.records" 2> "$OUT/msgpath.err"
    records=$(wc -l < "$OUT/msgpath.records")
    line=$(pair msgpath -- "$TOLMK" "$ZARVEL" -v -o "dev=$DEV,test=g0,count=$lines" \
        --vs "$TOLMK" "$B/bench/msg_floor" "$records" "$CPU")
    # Lines per second: records / time; the ratio of rates is B's time over A's.
    rate() { echo "$line" | awk -F'\t' -v r="$records" -v i="$1" \
        '{ printf "%.0f (%.0f–%.0f)", r / $i, r / $(i + 2), r / $(i + 1) }'; }
    ratio=$(echo "$line" | awk -F'\t' '{ printf "%.3f (%.3f–%.3f)", 1 / $8, 1 / $10, 1 / $9 }')
    row "Message path under -s ($records records)" "$(rate 2) lines/s" "$(rate 5) lines/s" "A/B $ratio" \
        "A/B ≥ 0.25" "$(met "$(echo "$line" | awk -F'\t' '{ print 1 / $8 }')" '>=' 0.25)"
else
    row "Message path under -s" "—" "—" "pending: tolmk not yet available" "A/B ≥ 0.25" "—"
fi

# --- Sweep against its floor ------------------------------------------------
# The floor of a sweep is the bare CUC work of a default run (10 passes at
# 128 KB) started on every processor it tests at once: what remains is the
# kernel stand-in's and zarvel's own cost, not the machine's scaling.
if [ -x "$TOLMK" ] && "$TOLMK" sweep --help > /dev/null 2>&1; then
    all=$(tr ',' '\n' < /sys/devices/system/cpu/online | awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) printf "%d ", c }')
    # floor_on COUNT CPU...: the CUC floor on every CPU at once, each in a
    # folder of its own made beforehand (the sweep's work files differ by
    # processor too).
    floor_on() {
        local count=$1 c
        shift
        for c in "$@"; do mkdir -p "/tmp/par.$c"; done
        printf 'pids=; for c in %s; do %s $c %s 128 /tmp/par.$c & pids="$pids $!"; done
            for p in $pids; do wait $p || exit 1; done' "$*" "$B/bench/cuc_floor" "$count"
    }
    # The sweep binds each instance itself: nothing is pinned here.
    line=$(PIN=none pair sweep -- "$TOLMK" sweep --vs /bin/bash -c "$(floor_on 10 $all)")
    row "Sweep of all online processors, default passes" "$(fmt 1 3 "$line" 2) s" "$(fmt 1 3 "$line" 5) s" \
        "A/B $(fmt 1 3 "$line" 8)" "A/B ≤ 1.03" "$(met "$(f "$line" 8)" '<=' 1.03)"
    notes+=("Sweep of all online processors: the floor is the CUC floor of a default run (10 passes at 128 KB) on every online processor at once; processor time A/B $(fmt 1 3 "$line" 17).")
    line=$(PIN=none pair sweep-one -- "$TOLMK" sweep --cpus "$CPU" -- -o count=1 \
        --vs /bin/bash -c "$(floor_on 1 "$CPU")")
    row "Sweep of one processor, one pass" "$(fmt 1000 1 "$line" 2) ms" "$(fmt 1000 1 "$line" 5) ms" \
        "A/B $(fmt 1 3 "$line" 8)" "A/B ≤ 1.4" "$(met "$(f "$line" 8)" '<=' 1.4)"
    notes+=("Sweep of one processor, one pass: the floor is one pass of the CUC floor at 128 KB on that processor; A − B $(fmt 1000 1 "$line" 11) ms.")
    # The sweep at scale: rounds per processor, starts, long runs, the kernel log.
    . /mnt/src/bench/scale.sh
else
    row "Sweep of all online processors, default passes" "—" "—" "pending: sweep not yet available" "A/B ≤ 1.03" "—"
    row "Sweep of one processor, one pass" "—" "—" "pending: sweep not yet available" "A/B ≤ 1.4" "—"
fi

# --- G0 probe: one g0_asm call ----------------------------------------------
echo "bench: g0" >&2
taskset -c "$CPU" "$B/bench/g0_bench" --benchmark_repetitions="$RUNS" --benchmark_min_warmup_time=0.1 \
    --benchmark_format=csv > "$OUT/g0.csv" 2> "$OUT/g0.err"
g0=$(awk -F, '$1 == "\"g0_asm_call\"" { print $3 }' "$OUT/g0.csv" | sort -g |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.1f (%.1f–%.1f)", m, v[1], v[NR] }')
row "G0 probe, one \`g0_asm\` call (254 iterations)" "$g0 ns" "—" "$g0 ns per call" "report" "—"

# --- Peak memory of the default run -----------------------------------------
line=$(pair peak-rss -- "$ZARVEL" -o "dev=$DEV")
row "Peak memory, default run" "$(fmt 0.0009765625 2 "$line" 14) MB" "—" "$(fmt 0.0009765625 2 "$line" 14) MB" \
    "≤ 8 MB" "$(met "$(f "$line" 14)" '<=' 8192)"
notes+=("Peak memory is ru_maxrss of the waited process: the larger of zarvel itself and the tool children it waited for.")

# --- Profile: where A's extra time goes ------------------------------------
# Counts, not times: page faults and system calls of the whole process tree
# are the same from run to run, where a shared machine blurs the times.
profile=()
# counts NAME CMD...: "<page faults> <system calls>" of one run of CMD.
counts() {
    local name=$1 faults calls
    shift
    perf stat -x, -e page-faults -o "$OUT/$name.perf" taskset -c "$CPU" "$@" > /dev/null 2>&1 || return 1
    strace -f -c -o "$OUT/$name.strace" taskset -c "$CPU" "$@" > /dev/null 2>&1 || return 1
    faults=$(awk -F, '/page-faults/ { print $1 }' "$OUT/$name.perf")
    calls=$(awk '$NF == "total" { print $4 }' "$OUT/$name.strace")
    # taskset's own exec is in both counts alike.
    echo "$faults $calls"
}
# per NAME UNITS UNIT A-COUNTS B-COUNTS: one row of the profile table.
per() {
    local a b
    read -r -a a <<< "$4"
    read -r -a b <<< "$5"
    profile+=("| $1 | ${a[0]} / ${b[0]} | $(awk -v a="${a[0]}" -v b="${b[0]}" -v n="$2" 'BEGIN { printf "%.1f", (a - b) / n }') | ${a[1]} / ${b[1]} | $(awk -v a="${a[1]}" -v b="${b[1]}" -v n="$2" 'BEGIN { printf "%.1f", (a - b) / n }') | $3 |")
}
if command -v perf > /dev/null && command -v strace > /dev/null; then
    echo "bench: profile" >&2
    if a=$(counts prof-cuc-A "$ZARVEL" -o "dev=$DEV,count=50,test=cuc,size=4") &&
        b=$(counts prof-cuc-B "$B/bench/cuc_floor" "$CPU" 50 4); then
        per "CUC, 50 passes at 4 KB" 150 "tool run (150)" "$a" "$b"
    fi
    if [ -x "$TOLMK" ] && [ -n "${records:-}" ] &&
        a=$(counts prof-msg-A "$TOLMK" "$ZARVEL" -v -o "dev=$DEV,test=g0,count=$lines") &&
        b=$(counts prof-msg-B "$TOLMK" "$B/bench/msg_floor" "$records" "$CPU"); then
        per "Message path, $records records" "$records" "record" "$a" "$b"
    fi
else
    profile+=("| (perf or strace missing: make bench-deps) | | | | | |")
fi

# --- The table --------------------------------------------------------------
model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
[ -n "$model" ] || model=$(uname -m)
{
    echo "# Benchmark results"
    echo
    echo "Made by \`make bench\` on $STARTED."
    echo
    echo "- Processor: $model, $(nproc --all) configured, $(cat /sys/devices/system/cpu/online) online; both sides pinned to processor $CPU."
    echo "- Load average (1, 5, 15 min) at start: $LOAD_START; at end: $(load). The machine is shared: other builds and tests ran at the same time, so the ratios (A and B alternated run by run) matter, not the absolute times."
    echo "- $RUNS measured rounds of each pair after $WARMUP warm-up round(s); median (minimum–maximum). Ratios and differences are taken per round."
    echo
    echo "| Figure | A | B (the floor) | Result | Goal | Met |"
    echo "|---|---|---|---|---|---|"
    printf '%s\n' "${rows[@]}"
    echo
    for n in "${notes[@]}"; do echo "- $n"; done
    echo
    echo "Profile (one run of each side, whole process tree, counts as A / B and A's extra per unit):"
    echo
    echo "| Run | Page faults | Extra per unit | System calls | Extra per unit | Unit |"
    echo "|---|---|---|---|---|---|"
    printf '%s\n' "${profile[@]}"
    # bench/hang_load.sh's section, measured on its own, is kept.
    if [ -f "$results" ] && grep -q '^<!-- hang-load begin' "$results"; then
        echo
        sed -n '/^<!-- hang-load begin/,/^<!-- hang-load end/p' "$results"
    fi
    # The Slurm figures, measured apart (bench/slurm_rpc.sh).
    if [ -f /mnt/src/bench/slurm_rpc.md ]; then
        echo
        cat /mnt/src/bench/slurm_rpc.md
    fi
} > "$results.new"
mv "$results.new" "$results"
cat "$results"

#!/bin/bash
# The verdict of a spinning hang, a sleeping hang and a good processor
# under 0, 1, 8 and 100 busy loops of an ordinary user bound to that
# processor: what the sweep makes of a hang beside other load.
#
#   bench/hang_load.sh BUILD_DIR [RESULTS_MD]
#
# Runs as root in a namespace of its own, as bench/run.sh does. Each sweep
# is "tolmk sweep --timeout 3 --cpus 0,CPU -- -o count=2,size=16", the
# uncompress on CPU replaced by a script that spins or sleeps for ever (for
# the hangs); a good processor also with more work (count=10,size=1024),
# which 100 loops starve past the cap. Writes its section of RESULTS_MD (default bench/results.md),
# between its two marker lines, and keeps the rest of the file.
#
# Environment: BENCH_CPU (default the least busy online processor other
# than 0), BENCH_RUNS (sweeps per cell, default 5).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    echo "bench: must run as root" >&2
    exit 2
fi
if [ $# -lt 1 ]; then
    echo "usage: bench/hang_load.sh BUILD_DIR [RESULTS_MD]" >&2
    exit 2
fi
if [ -z "${BENCH_INSIDE:-}" ]; then
    build=$(cd "$1" && pwd)
    src=$(cd "$(dirname "$0")/.." && pwd)
    results=${2:-$src/bench/results.md}
    results=$(cd "$(dirname "$results")" && pwd)/$(basename "$results")
    [ -x "$build/tests/support/private-mounts" ] ||
        { echo "bench: $build/tests/support/private-mounts is missing (build first)" >&2; exit 2; }
    exec "$build/tests/support/private-mounts" unshare --mount --ipc --pid --fork --mount-proc --propagation private \
        env BENCH_INSIDE=1 bash "$src/bench/hang_load.sh" "$build" "$results" "$src"
fi

build=$1 results=$2
mount -t tmpfs -o mode=755,size=16m tmpfs /mnt
mkdir -p /mnt/build /mnt/results /mnt/.stubs
mount --bind "$build" /mnt/build
mount --bind "$(dirname "$results")" /mnt/results
results=/mnt/results/$(basename "$results")
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=755 tmpfs /run
cd /tmp
export LANG=C.UTF-8 LC_ALL=
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
S=/mnt/build/stage
runs=${BENCH_RUNS:-5}

least_busy() {
    local a b
    a=$(grep '^cpu[0-9]' /proc/stat)
    sleep 1
    b=$(grep '^cpu[0-9]' /proc/stat)
    paste <(echo "$a") <(echo "$b") | awk '{n = NF / 2; idle = $(n + 5) - $5; c = substr($1, 4); if (c != 0 && (best == "" || idle > max)) { max = idle; best = c } } END { print best }'
}
cpu=${BENCH_CPU:-$(least_busy)}

cp /usr/bin/uncompress /mnt/.stubs/uncompress.real
bound='cpus=$(awk "/^Cpus_allowed_list/ {print \$2}" /proc/self/status)'
# stub KIND: the uncompress on $cpu spins, sleeps, or is the real one.
stub() {
    local body
    case $1 in
        spin) body='while :; do :; done' ;;
        sleep) body='exec sleep 1000' ;;
        good | heavy) umount /usr/bin/uncompress 2>/dev/null || true; return ;;
    esac
    printf '#!/bin/bash\n%s\n[ "$cpus" = %s ] || exec /mnt/.stubs/uncompress.real "$@"\n%s\n' "$bound" "$cpu" "$body" \
        > /mnt/.stubs/uncompress
    chmod 755 /mnt/.stubs/uncompress
    umount /usr/bin/uncompress 2>/dev/null || true
    mount --bind /mnt/.stubs/uncompress /usr/bin/uncompress
}
loops_pids=()
start_loops() {
    local n=$1 i
    for ((i = 0; i < n; i++)); do
        setpriv --reuid=65534 --regid=65534 --clear-groups -- taskset -c "$cpu" sh -c 'while :; do :; done' &
        loops_pids+=($!)
    done
}
stop_loops() {
    [ ${#loops_pids[@]} -eq 0 ] && return
    kill -KILL "${loops_pids[@]}" 2>/dev/null || true
    wait "${loops_pids[@]}" 2>/dev/null || true
    loops_pids=()
}

# One sweep with zarvel's -o WORK: "class|verdict|seconds of the deciding
# round" of $cpu.
sweep_once() {
    $S/bin/tolmk sweep --kmsg none --quiet --timeout 3 --cpus "0,$cpu" --json /tmp/j -- -o "$1" \
        > /tmp/table 2> /tmp/err || true
    python3 - "$cpu" <<'PY'
import json, sys
cpu = int(sys.argv[1])
for line in open('/tmp/j', encoding='utf-8'):
    o = json.loads(line)
    if o.get('kind') == 'verdict' and o['processor'] == cpu:
        rounds = [r for r in o['round_list'] if not r['retest']]
        what = o['reason'] if o['class'] == 'not tested' else o['verdict']
        print('%s|%s|%.2f' % (o['class'], what, rounds[-1]['seconds'] if rounds else 0))
PY
}

declare -A cell
for loops in 0 1 8 100; do
    for kind in spin sleep good heavy; do
        work=count=2,size=16
        [ "$kind" = heavy ] && work=count=10,size=1024
        stub "$kind"
        start_loops "$loops"
        out=()
        for ((r = 0; r < runs; r++)); do out+=("$(sweep_once "$work")"); done
        stop_loops
        # "fault: hung 5/5, 4.1 s" : each verdict with its count, and the
        # median seconds of the round that decided.
        median=$(printf '%s\n' "${out[@]}" | cut -d'|' -f3 | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')
        cell[$loops,$kind]=$(printf '%s\n' "${out[@]}" | cut -d'|' -f1,2 | sort | uniq -c |
            awk -v runs="$runs" -v m="$median" '
                { n = $1; $1 = ""; sub(/^ /, ""); sub(/\|/, ": "); s = s (s == "" ? "" : "; ") $0 " " n "/" runs }
                END { printf "%s (median round %s s)", s, m }')
        echo "loops $loops, $kind: ${cell[$loops,$kind]}" >&2
    done
done

section=$(
    echo "<!-- hang-load begin: written by bench/hang_load.sh -->"
    echo "## Hangs beside other load"
    echo
    echo "- Measured $(date -u +%Y-%m-%d), processor $cpu, $runs sweeps per cell: \`tolmk sweep --timeout 3 --cpus 0,$cpu -- -o count=2,size=16\`, busy loops of an ordinary user bound to processor $cpu (\`bench/hang_load.sh\`). The uncompress on $cpu spins or sleeps for ever (the hangs), or is the real one."
    echo "- A hang is told by progress (no read or write, no tool started or ended, no record for 3 s while not waiting for the processor); the cap is 12 s. The machine is shared with other builds and tests."
    echo
    echo "| Busy loops | Spinning hang | Sleeping hang | Good processor | Good processor, count=10,size=1024 |"
    echo "|---|---|---|---|---|"
    for loops in 0 1 8 100; do
        echo "| $loops | ${cell[$loops,spin]} | ${cell[$loops,sleep]} | ${cell[$loops,good]} | ${cell[$loops,heavy]} |"
    done
    echo
    echo "Before hangs were told by progress (a timeout of wall time less the run-queue wait credited), the same sweep made a spinning hang beside 3 to 8 loops \"not tested: starved by other load\", and once in 18 runs of the suite a good processor beside 100 loops \"fault: hung\"."
    echo "<!-- hang-load end -->"
)
if [ -f "$results" ] && grep -q '^<!-- hang-load begin' "$results"; then
    awk -v s="$section" '/^<!-- hang-load begin/ { print s; skip = 1; next } /^<!-- hang-load end/ { skip = 0; next } !skip' \
        "$results" > "$results.new"
else
    { [ -f "$results" ] && cat "$results" && echo; echo "$section"; } > "$results.new"
fi
mv "$results.new" "$results"
echo "$section"

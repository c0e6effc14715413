#!/bin/bash
# The sweep at scale: rounds per processor as processors are added, tolmk's
# own processor time per instance start, its peak memory over a long
# --duration, and the kernel log's scan rate.
#
#   bench/scale.sh BUILD_DIR        on its own (as root): prints the rows
#   . bench/scale.sh                from bench/run.sh, inside its namespace:
#                                   adds to its rows and notes
#
# Environment: SCALE_LONG (seconds of the long --duration, default 200; 0
# leaves it out).
if [ -z "${BENCH_INSIDE:-}" ] && [ -z "${SCALE_INSIDE:-}" ]; then
    set -euo pipefail
    [ "$(id -u)" -eq 0 ] || { echo "scale: must run as root" >&2; exit 2; }
    build=$(cd "$1" && pwd)
    exec "$build/tests/support/private-mounts" unshare --mount --ipc --pid --fork --mount-proc --propagation private \
        env SCALE_INSIDE=1 bash "$(cd "$(dirname "$0")" && pwd)/scale.sh" "$build"
fi
if [ -n "${SCALE_INSIDE:-}" ]; then
    set -euo pipefail
    mount -t tmpfs -o mode=755,size=16m tmpfs /mnt
    mkdir -p /mnt/build
    mount --bind "$1" /mnt/build
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t tmpfs -o mode=755 tmpfs /run
    cd /tmp
    export LANG=C.UTF-8 LC_ALL=
    B=/mnt/build
    TOLMK=$B/stage/bin/tolmk
    OUT=$B/bench-out
    mkdir -p "$OUT"
    rows=() notes=()
    row() { rows+=("| $1 | $2 | $3 | $4 | $5 | $6 |"); }
fi

# The online processors, in order.
scale_online=$(tr ',' '\n' < /sys/devices/system/cpu/online |
    awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) printf "%d ", c }')
# scale_list N: the first N online processors after 0 (0 keeps the
# machine's housekeeping), as a --cpus list; fewer where there are not N.
scale_list() {
    echo $scale_online | tr ' ' '\n' | awk -v n="$1" '$1 != 0 && k < n { printf "%s%s", (k++ ? "," : ""), $1 }'
}

# scale_run NAME ARGS...: runs tolmk ARGS, sampling its processor time
# (utime + stime, in ticks) and its peak memory (VmHWM, kB) until it
# ends. Prints "<ticks> <kB>".
scale_run() {
    local name=$1 pid ticks=0 hwm=0 t h
    shift
    "$TOLMK" "$@" > "$OUT/scale-$name.table" 2> "$OUT/scale-$name.err" &
    pid=$!
    while kill -0 "$pid" 2> /dev/null; do
        t=$(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat" 2> /dev/null) && [ -n "$t" ] && ticks=$t
        h=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2> /dev/null) && [ -n "$h" ] && hwm=$h
        sleep 0.05
    done
    wait "$pid" || true
    echo "$ticks $hwm"
}

# scale_rounds FILE: the rounds of the sweep's verdict lines, added up.
scale_rounds() {
    python3 -c 'import json, sys
print(sum(json.loads(l)["rounds"] for l in open(sys.argv[1]) if l.startswith("{\"kind\":\"verdict\"")))' "$1"
}

scale_median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

if [ -x "$TOLMK" ]; then
    echo "bench: scale" >&2
    hz=$(getconf CLK_TCK)
    # --- Rounds per processor, the smallest round, 3 s --------------------
    declare -A per_cpu=()
    ratios=() starts_cost=()
    for pass in 1 2 3; do
        for n in 1 4 8 12; do
            list=$(scale_list "$n")
            got=$(echo "$list" | tr ',' '\n' | wc -l)
            read -r ticks _ < <(scale_run "rounds-$n" sweep --kmsg none --cpus "$list" --duration 3 \
                --json "$OUT/scale-rounds-$n.json" -- -o test=g0,count=1)
            rounds=$(scale_rounds "$OUT/scale-rounds-$n.json")
            per_cpu[$n]+="$(awk -v r="$rounds" -v n="$got" 'BEGIN { printf "%.1f", r / n / 3 }') "
            if [ "$n" = 12 ]; then
                starts_cost+=("$(awk -v t="$ticks" -v r="$rounds" -v hz="$hz" 'BEGIN { printf "%.1f", t / hz / r * 1e6 }')")
            fi
            if [ "$n" = 1 ]; then one=$(awk -v r="$rounds" 'BEGIN { print r / 3 }'); fi
            if [ "$n" = 12 ]; then
                ratios+=("$(awk -v r="$rounds" -v n="$got" -v one="$one" 'BEGIN { printf "%.3f", r / n / 3 / one }')")
            fi
        done
    done
    for n in 1 4 8 12; do
        m=$(echo ${per_cpu[$n]} | tr ' ' '\n' | scale_median)
        if [ "$n" = 1 ]; then m1=$m; fi
        row "Rounds per processor, $n processor$([ "$n" = 1 ] || echo s), \`-o test=g0,count=1\`, 3 s" \
            "$m rounds/s" "—" "$(awk -v m="$m" -v o="$m1" 'BEGIN { printf "%.3f of one", m / o }')" "report" "—"
    done
    r12=$(printf '%s\n' "${ratios[@]}" | scale_median)
    row "Rounds per processor at 12 against 1 (median of 3 pairs)" "—" "—" "$r12 ($(echo "${ratios[@]}" | tr ' ' '/'))" \
        "≥ 0.7" "$(awk -v r="$r12" 'BEGIN { print (r >= 0.7) ? "yes" : "no" }')"
    # The machine's own scaling, without tolmk: zarvel run in a shell loop
    # on each processor (its records go nowhere).
    ZARVEL_BIN=$(dirname "$TOLMK")/zarvel
    scale_floor() {
        local c
        for c in $(scale_list "$1" | tr ',' ' '); do
            (
                end=$(($(date +%s%N) + 3000000000)) k=0
                while [ "$(date +%s%N)" -lt "$end" ]; do
                    taskset -c "$c" "$ZARVEL_BIN" -o "dev=cpu-unit$c,test=g0,count=1" > /dev/null 2>&1 || true
                    k=$((k + 1))
                done
                echo "$k"
            ) &
        done | awk -v n="$1" '{ s += $1 } END { printf "%.1f", s / n / 3 }'
    }
    f1=$(scale_floor 1)
    f12=$(scale_floor 12)
    row "Floor: zarvel in a shell loop per processor, 12 against 1" "$f12 rounds/s" "$f1 rounds/s" \
        "$(awk -v a="$f12" -v b="$f1" 'BEGIN { printf "%.3f", a / b }')" "report" "—"
    cost=$(printf '%s\n' "${starts_cost[@]}" | scale_median)
    row "tolmk's own processor time per instance start (12 processors)" "$cost µs" "—" "$cost µs per round" "report" "—"
    notes+=("Rounds per processor: \`tolmk sweep --duration 3 --json FILE -- -o test=g0,count=1\` on the first N processors after 0; rounds are the verdict lines' counts. tolmk's processor time is its own utime + stime (not its children's), sampled every 50 ms, over the rounds it started.")

    # --- Peak memory over a long --duration ------------------------------
    for secs in 20 ${SCALE_LONG:-200}; do
        [ "$secs" -gt 0 ] || continue
        read -r _ hwm < <(scale_run "long-$secs" sweep --kmsg none --cpus "$(scale_list 4)" --duration "$secs" \
            --json "$OUT/scale-long-$secs.json" -- -o test=g0,count=1)
        rounds=$(scale_rounds "$OUT/scale-long-$secs.json")
        widest=$(grep -v '^{"kind":"record"' "$OUT/scale-long-$secs.json" | awk '{ if (length($0) > w) w = length($0) } END { print w }')
        row "tolmk peak memory, $secs s of \`--duration\` on 4 processors ($rounds rounds)" \
            "$(awk -v k="$hwm" 'BEGIN { printf "%.1f", k / 1024 }') MB" "—" "longest line but the records: $widest bytes" \
            "< 12 MB, ≤ 64 KB" "$(awk -v k="$hwm" -v w="$widest" 'BEGIN { print (k < 12 * 1024 && w <= 65536) ? "yes" : "no" }')"
    done

    # --- The kernel log's scan rate --------------------------------------
    awk 'BEGIN { for (i = 0; i < 1000000; i++)
                   printf "[%6d.%06d] usb 1-1: new high-speed USB device number %d using xhci_hcd\n", i / 1000, i % 1000, i }' \
        > /tmp/scale-kmsg
    echo 'mce: [Hardware Error]: CPU 1: Machine Check: 0 Bank 5: be00000000800400' >> /tmp/scale-kmsg
    with=() without=()
    for pass in 1 2 3; do
        for log in /tmp/scale-kmsg none; do
            s=$(date +%s.%N)
            "$TOLMK" sweep --kmsg "$log" --cpus "$(scale_list 1)" -- -o test=g0,count=1 > "$OUT/scale-kmsg-$(basename "$log").table" 2>&1 || true
            e=$(date +%s.%N)
            if [ "$log" = none ]; then without+=("$(awk -v s="$s" -v e="$e" 'BEGIN { print e - s }')")
            else with+=("$(awk -v s="$s" -v e="$e" 'BEGIN { print e - s }')"); fi
        done
    done
    tw=$(printf '%s\n' "${with[@]}" | scale_median)
    tn=$(printf '%s\n' "${without[@]}" | scale_median)
    shown=$(grep -c 'kernel: mce: \[Hardware Error\]: CPU 1: Machine Check' "$OUT/scale-kmsg-scale-kmsg.table" || true)
    row "Kernel log scan, 1,000,000 lines ($(du -m /tmp/scale-kmsg | cut -f1) MB) in \`--kmsg FILE\`" \
        "$(awk -v t="$tw" 'BEGIN { printf "%.0f ms", t * 1000 }')" "$(awk -v t="$tn" 'BEGIN { printf "%.0f ms", t * 1000 }') (--kmsg none)" \
        "$(awk -v a="$tw" -v b="$tn" 'BEGIN { d = a - b; if (d <= 0) d = 0.001; printf "%.1f M lines/s", 1 / d }')" \
        "the last line's machine check shown" "$([ "$shown" -ge 1 ] && echo yes || echo no)"
    rm -f /tmp/scale-kmsg
fi

if [ -n "${SCALE_INSIDE:-}" ]; then
    echo "| Figure | A | B | Result | Goal | Met |"
    echo "|---|---|---|---|---|---|"
    printf '%s\n' "${rows[@]}"
    for n in "${notes[@]}"; do echo "- $n"; done
fi

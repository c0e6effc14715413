#!/bin/bash
# Runs the fuzz targets, each for SECONDS, in a private /tmp and IPC
# namespace (the library looks for /tmp/tolm.pid and the kernel's queue,
# which must never be the host's), from the seed corpus beside it plus what
# earlier runs found (kept under BUILD_DIR/run/<target>/corpus).
#
# usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# A failing input is left as BUILD_DIR/run/<target>/crash-* (or timeout-*);
# reproduce it with: fuzz/run.sh BUILD_DIR 0 <target> (runs the inputs given
# in FUZZ_INPUTS instead, when set).
set -u
build=$(cd "$1" && pwd) seconds=$2
shift 2
src=$(cd "$(dirname "$0")/.." && pwd)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(msgfile suboptions stdoptions lines)

failed=0
for t in "${targets[@]}"; do
    dir=$build/run/$t
    mkdir -p "$dir/corpus"
    rm -rf "$dir/seeds" && cp -r "$src/fuzz/corpus/$t" "$dir/seeds" || exit 2
    # Real message files are seeds too.
    [ "$t" = msgfile ] && cp "$src/zarvel/zarvel.msg" "$src/tests/fixture/fixture.msg" "$dir/seeds/"
    cp "$build/fuzz_$t" "$dir/" || exit 2
    if [ -n "${FUZZ_INPUTS:-}" ]; then
        inputs=() args=()
        for f in $FUZZ_INPUTS; do cp "$f" "$dir/" && inputs+=("$(basename "$f")"); done
    else
        inputs=(corpus seeds) args=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1)
    fi
    # The run directory may lie under /tmp (a clone there): it is bound
    # elsewhere before /tmp is replaced, and every path below is relative.
    # private-mounts first: in a chroot unshare alone cannot make the
    # mounts private.
    "$build/tests/support/private-mounts" unshare --mount --ipc --fork bash -c '
        dir=$1; shift
        mount -t tmpfs tmpfs /mnt && mkdir /mnt/run && mount --bind "$dir" /mnt/run &&
            mount -t tmpfs -o mode=1777 tmpfs /tmp && cd /mnt/run && exec "$@"' - \
        "$dir" ./fuzz_"$t" "${args[@]}" "${inputs[@]}" > "$dir/log" 2>&1
    rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
    [ -n "${FUZZ_INPUTS:-}" ] && runs=${#inputs[@]}
    if [ $rc -eq 0 ]; then
        echo "fuzz $t: ${runs:-?} inputs, no failure"
    else
        failed=1
        echo "fuzz $t: FAILED (exit $rc) after ${runs:-?} inputs; log: $dir/log"
        grep -E '^(fuzz: property failed|==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$dir/log" | head -5
        ls "$dir" | grep -E '^(crash|timeout|leak|oom)-' | sed "s|^|    $dir/|"
    fi
done
exit $failed

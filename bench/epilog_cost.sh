#!/bin/bash
# The Slurm prolog's and epilog's cost to jobs, measured on the test
# cluster (bench/epilog_case.sh in the end-to-end sandbox; as root, after a
# build with tests):
#
#   bench/epilog_cost.sh BUILD_DIR [JOBS]
#
# Writes bench/epilog_cost.md. JOBS per row, default 20.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "bench: must run as root" >&2; exit 2; }
[ $# -ge 1 ] || { echo "usage: bench/epilog_cost.sh BUILD_DIR [JOBS]" >&2; exit 2; }
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$build/tests/support/private-mounts" /usr/bin/unshare --mount --ipc --pid --fork --mount-proc --kill-child \
    /bin/bash "$src/tests/support/sandbox.sh" "$build" "$src" "$out" \
    "unshare --net --uts -- bash \"\$SRC/bench/epilog_case.sh\" \"\$STAGE/bin/zarvel-healthcheck\" ${2:-20}"
mkdir -p "$build/bench-out"; cp "$out/healthcheck.log" "$build/bench-out/epilog-healthcheck.log" 2>/dev/null || true
cp "$out/epilog_cost.md" "$src/bench/epilog_cost.md"
cat "$src/bench/epilog_cost.md"

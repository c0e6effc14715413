#!/bin/bash
# Builds the Debian package in a build directory of its own (configured in
# the package's layout, without the tests) and prints the package's path.
#
# usage: packaging/build-deb.sh BUILD_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: build-deb.sh BUILD_DIR}
jobs=${JOBS:-$(nproc)}

mkdir -p "$build"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARVEL_TESTS=OFF -DZARVEL_PACKAGE=ON > "$build/configure.log" 2>&1 ||
        { cat "$build/configure.log" >&2; exit 1; }
    rm -f "$build/configure.log"
fi
cmake --build "$build" -j "$jobs" -- --no-print-directory > /dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB > cpack.log 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
ls "$build"/*.deb

#!/bin/bash
# Runs one end-to-end case in a namespace of its own (started by the harness
# under `unshare --mount --ipc --pid --fork --mount-proc`): a private tmpfs
# on /tmp and on /run, private System V IPC, and a private process table, so that cases
# run in parallel and never see the host's /tmp/tolm.pid or queues.
#
# usage: sandbox.sh BUILD_DIR SOURCE_DIR OUT_DIR SCRIPT
#
# Inside, the case script finds:
#   $STAGE   the staged install tree (bin/zarvel, bin/tolmk, lib/locale/...)
#   $BUILD   the build tree          $SRC the source tree
#   $OUT     a directory the test reads back after the case
# and the helper functions below. Its exit status is the case's result.
set -u
build=$1 src=$2 out=$3 script=$4

# The trees may lie under /tmp (a clone in /tmp): bind them elsewhere before
# /tmp is replaced.
mount -t tmpfs -o mode=755,size=64m tmpfs /mnt || exit 90
mkdir -p /mnt/build /mnt/src /mnt/out
mount --bind "$build" /mnt/build && mount --bind "$src" /mnt/src && mount --bind "$out" /mnt/out || exit 91
mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 92
# A private /run as well: zarvel's processor locks live in /run/zarvel, and
# cases on one processor must not turn each other away.
mount -t tmpfs -o mode=755,size=4m tmpfs /run || exit 93

export STAGE=/mnt/build/stage BUILD=/mnt/build SRC=/mnt/src OUT=/mnt/out
# In the sanitizer build every report of every process goes to a file of its
# own under $OUT/.sanitizer, where the harness looks for them, also when the
# case has sent the process's standard error elsewhere.
mkdir -p /mnt/out/.sanitizer
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=/mnt/out/.sanitizer/asan"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=/mnt/out/.sanitizer/ubsan:print_stacktrace=1"
export LANG=C.UTF-8 LC_ALL=
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# stub_tool PATH BODY: replace the program at PATH with a shell script whose
# body is BODY (the real program stays reachable as $STUBS/NAME.real). The
# stubs live in $STUBS, outside /tmp, since tolmk sweep gives its instances
# a /tmp of their own; /tmp/.stubs leads there too, for the cases that run
# zarvel themselves. A stub that tells the case something does it in
# $STUBS, which the sweep's instances share with the case.
export STUBS=/mnt/.stubs
stub_tool() {
    local path=$1 body=$2 name STUBS=${STUBS:-/mnt/.stubs}
    name=$(basename "$path")
    mkdir -p "$STUBS"
    [ -e /tmp/.stubs ] || [ -L /tmp/.stubs ] || ln -s "$STUBS" /tmp/.stubs
    cp "$path" "$STUBS/$name.real" 2>/dev/null || true
    printf '#!/bin/bash\n%s\n' "$body" > "$STUBS/$name"
    chmod 755 "$STUBS/$name"
    mount --bind "$STUBS/$name" "$path"
}

# hide_tool PATH...: make the programs disappear (an overlay with whiteouts
# over their directory).
hide_tool() {
    local p dir
    for p in "$@"; do
        dir=$(dirname "$(readlink -f "$p")")
        mkdir -p "/tmp/.wh$dir"
        mknod "/tmp/.wh$dir/$(basename "$p")" c 0 0
    done
    for dir in $(cd /tmp/.wh && find . -mindepth 1 -type d -printf '/%P\n'); do
        [ -n "$(find "/tmp/.wh$dir" -maxdepth 1 -type c)" ] || continue
        mount -t overlay overlay -o "lowerdir=/tmp/.wh$dir:$dir" "$dir"
    done
}

# as_user CMD...: run a command as an ordinary user.
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }

# leftovers: the processes still running in this case other than the shells
# that run it (one command line each, nothing when none). Run it in the
# case's own shell, not in a pipeline.
leftovers() {
    local pid ppid cmd skip=" 1 " p=$BASHPID
    while [ "$p" -gt 1 ]; do
        skip+="$p "
        read -r _ _ _ p _ < "/proc/$p/stat" || break
    done
    for pid in /proc/[0-9]*; do
        pid=${pid#/proc/}
        case "$skip" in *" $pid "*) continue ;; esac
        [ -r "/proc/$pid/cmdline" ] || continue
        cmd=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null) || continue
        [ -n "$cmd" ] && printf '%s\n' "${cmd% }"
    done
}

# last_cpu: the highest online processor.
last_cpu() { awk -F'[-,]' '{print $NF}' /sys/devices/system/cpu/online; }

export -f stub_tool hide_tool as_user leftovers last_cpu
cd /tmp
bash -c "$script"

#!/bin/bash
# A newcomer on a fresh Debian 12, end to end: a minimal root made with
# debootstrap (--variant=minbase) gets a copy of the tree, and, as root in
# it, the README's first command must end with the test's summary and exit
# 0, and `make deb` must make the package. The package then goes into a
# second fresh root, where `zarvel -v -o dev=cpu-unit0` and `tolmk sweep`
# pass from PATH, and `apt purge` leaves no file of it.
#
# usage: minbase_test.sh SOURCE_DIR WORK_DIR PRIVATE_MOUNTS
#
# The roots live in WORK_DIR (under the build tree) and are removed at the
# end; everything is mounted in a private mount namespace, so that no mount
# outlives the case, and the System V queues that the runs leave (zarvel's
# reply queue) are in an IPC namespace of its own. apt downloads from the
# mirror this machine uses.
set -u
src=$(cd "$1" && pwd) work=$2 private_mounts=$3

# The README's first command, word for word.
first='apt-get update && apt-get install -y make && make run'
grep -qF -- "$first" "$src/README.md" || { echo "FAIL: the README's first command is not: $first"; exit 1; }

if [ -z "${ZARVEL_MINBASE_NS:-}" ]; then
    rm -rf "$work" && mkdir -p "$work" || exit 90
    ZARVEL_MINBASE_NS=1 unshare --ipc "$private_mounts" "$0" "$@"
    rc=$?
    rm -rf "$work"
    exit $rc
fi

failures=0
fail() {
    echo "FAIL: $*" | head -n 40
    failures=$((failures + 1))
}
step() { printf '== %s (%s)\n' "$*" "$(date +%T)"; }
# packages ROOT: how many packages ROOT has installed, and its size.
packages() {
    printf '  %s packages installed, %s in the root\n' "$(chroot "$1" dpkg-query -W -f='${db:Status-Abbrev}\n' |
        grep -c '^ii')" "$(du -sh -x "$1" | cut -f1)"
}

# The Debian mirror of this machine's sources (deb822 or one-line form).
mirror=$(sed -n 's/^URIs: *\([^ ]*\/debian\)\/*$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb  *\(http[^ ]*\/debian\)\/* .*/\1/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}

# in_root ROOT CMD: a root shell's command in ROOT, with the kernel's file
# systems mounted and /tmp and /run on tmpfs, as a booted machine has them
# (in this namespace only).
mounted=""
in_root() {
    local root=$1
    shift
    case " $mounted " in
        *" $root "*) ;;
        *)
            mount -t proc proc "$root/proc" && mount --rbind /sys "$root/sys" && mount --rbind /dev "$root/dev" &&
                mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" && mount -t tmpfs -o mode=755 tmpfs "$root/run" ||
                return 125
            mounted+=" $root"
            ;;
    esac
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive ${JOBS:+JOBS=$JOBS} /bin/bash -c "$*"
}

step "debootstrap --variant=minbase bookworm from $mirror"
debootstrap --variant=minbase bookworm "$work/fresh" "$mirror" > "$work/debootstrap.log" 2>&1 ||
    { fail "debootstrap: $(tail -n 20 "$work/debootstrap.log")"; exit 1; }
base=$(chroot "$work/fresh" dpkg-query -W -f='${Package}\n' | wc -l)
echo "minbase root: $base packages"
packages "$work/fresh"
cp -a "$work/fresh" "$work/build" && cp -a "$work/fresh" "$work/install" || exit 91

# A clone's files: what git tracks and what it does not ignore.
step "copying the tree"
mkdir -p "$work/build/root/zarvel"
(cd "$src" && if git rev-parse --git-dir > /dev/null 2>&1; then
    git ls-files -z -c -o --exclude-standard | tar --null -T - -cf -
else
    tar --exclude='./build*' -cf - .
fi) | tar -C "$work/build/root/zarvel" -xf - || exit 92

step "the first command: $first"
out=$(in_root "$work/build" "cd /root/zarvel && ($first)" 2>&1)
rc=$?
printf '%s\n' "$out" | grep -E 'newly installed|Stopped successfully|^installing:' | sed 's/^/  /'
[ $rc -eq 0 ] || fail "the first command: exit $rc: $(tail -n 30 <<<"$out")"
grep -q 'Stopped successfully' <<<"$(tail -n 5 <<<"$out")" || fail "the first command does not end with the summary: $(tail -n 5 <<<"$out")"
packages "$work/build"

step "make deb"
out=$(in_root "$work/build" "cd /root/zarvel && make deb" 2>&1)
rc=$?
printf '%s\n' "$out" | grep -E 'newly installed|^installing:' | sed 's/^/  /'
deb=$(ls "$work"/build/root/zarvel/build-deb/zarvel_*.deb 2>/dev/null | head -n 1)
[ $rc -eq 0 ] && [ -n "$deb" ] || { fail "make deb: exit $rc: $(tail -n 30 <<<"$out")"; exit 1; }
echo "  $(basename "$deb")"
packages "$work/build"

step "the package in another fresh root"
cp "$deb" "$work/install/root/" || exit 93
before=$(cd "$work/install" && find . -xdev | sort)
out=$(in_root "$work/install" "apt-get update -qq && apt-get install -y -qq /root/$(basename "$deb")" 2>&1) ||
    fail "apt-get install: $(tail -n 20 <<<"$out")"
out=$(in_root "$work/install" "cd / && zarvel -v -o dev=cpu-unit0" 2>&1) ||
    fail "zarvel -v -o dev=cpu-unit0: exit $?: $(tail -n 10 <<<"$out")"
out=$(in_root "$work/install" "cd / && tolmk sweep" 2>&1) || fail "tolmk sweep: exit $?: $(tail -n 20 <<<"$out")"
grep -q 'every processor passed' <<<"$out" || fail "tolmk sweep: $(tail -n 5 <<<"$out")"
out=$(in_root "$work/install" "apt-get purge -y -qq zarvel" 2>&1) || fail "apt purge: $(tail -n 20 <<<"$out")"
left=$(cd "$work/install" && find . -xdev \( -iname '*zarvel*' -o -iname '*tolmk*' \) ! -path './root/zarvel_*.deb' \
           ! -path './var/lib/apt/lists/*' ! -path './var/cache/apt/*' ! -path './var/log/*' | sort)
[ -z "$left" ] || fail "left after apt purge: $left"
state=$(chroot "$work/install" dpkg-query -W -f='${db:Status-Abbrev}' zarvel 2>/dev/null)
case $state in "" | "un "* | "pn "*) ;; *) fail "dpkg still knows zarvel: $state" ;; esac

[ $failures -eq 0 ] && echo "PASS: minbase root, the first command, make deb, the package installed and purged"
exit $((failures > 0))

#!/bin/bash
# The Debian package, end to end: builds it (packaging/build-deb.sh), runs
# lintian on it, installs it into a throw-away root (an overlay over / with
# its upper layer on a tmpfs, in private mount, IPC and process namespaces,
# entered with chroot), runs what it installed from PATH there, removes it
# and checks that nothing of it is left. The host's packages, /tmp and
# queues are never touched, and what the host has installed or run does
# not matter: the root is first made a host without the package, and what
# is left is what changed since. It runs twice: on the host as it is, and
# on the host as one that has used the package (its state in
# /var/lib/zarvel, its runtime files, the timer enabled), simulated in a
# layer of the throw-away root only.
#
# usage: package_test.sh SOURCE_DIR DEB_BUILD_DIR
set -u
src=$(cd "$1" && pwd) debbuild=$2

if [ -z "${ZARVEL_PACKAGE_NS:-}" ]; then
    # The host's package database before and after: the test must not
    # change it.
    before=$(md5sum < /var/lib/dpkg/status)
    deb=$("$src/packaging/build-deb.sh" "$debbuild" | tail -n 1) || { echo "FAIL: building the package"; exit 1; }
    # In a chroot unshare alone cannot make the mounts private:
    # private-mounts (tests/support) first, when the build has it.
    pm=()
    [ -n "${PRIVATE_MOUNTS:-}" ] && pm=("$PRIVATE_MOUNTS")
    rc=0
    for host in as-is used; do
        echo "== on the host $host"
        ZARVEL_PACKAGE_NS=1 "${pm[@]}" unshare --mount --ipc --pid --fork --mount-proc --uts -- \
            "$0" "$src" "$deb" "$host" || rc=1
    done
    after=$(md5sum < /var/lib/dpkg/status)
    if [ "$before" != "$after" ]; then
        echo "FAIL: the host's package database changed"
        rc=1
    fi
    exit $rc
fi

# Inside the namespaces. $2 is now the package file, $3 the host's kind.
deb=$2 host=$3
failures=0
# fail WHAT: report a failed check (its output cut to 12 lines) and go on.
fail() {
    echo "FAIL: $*" | head -n 12
    failures=$((failures + 1))
}

# Everything this test writes lives on this tmpfs, which goes with the
# namespace: the overlay's upper layer, the root, a copy of the package.
scratch=/mnt
mount -t tmpfs -o mode=755 tmpfs $scratch || exit 90
mkdir -p $scratch/upper $scratch/work $scratch/root $scratch/pkg
cp "$deb" $scratch/pkg/ && chmod 644 $scratch/pkg/*.deb
pkg=$scratch/pkg/$(basename "$deb")
mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 91

# What the package holds (dpkg-deb's list), and what it must hold besides
# the programs: the man pages and the health check's units.
files=$(dpkg-deb -c "$pkg" | awk '{print $6}' | sed 's|^\./|/|')
pages="zarvel tolmk zarvel-healthcheck"
units="/usr/lib/systemd/system/zarvel-healthcheck.service /usr/lib/systemd/system/zarvel-healthcheck.timer"

# The package's own checks, once.
if [ "$host" = as-is ]; then
# lintian: no error, and every warning fixed or overridden with a reason.
out=$(cd /tmp && setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp \
      lintian --fail-on error,warning "$pkg" 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "lintian ($rc): $out"
grep -qE '^[EW]: ' <<<"$out" && fail "lintian reports errors or warnings: $out"

for unit in $units; do
    grep -qx "$unit" <<<"$files" || fail "the package has no $unit"
done

# Every man page names the version packed in its header.
version=$(dpkg-deb -f "$pkg" Version)
upstream=${version%-*}
mkdir -p $scratch/pages && dpkg-deb -x "$pkg" $scratch/pages
for page in $(find $scratch/pages/usr/share/man -name '*.gz'); do
    header=$(zcat "$page" | head -n 1)
    case $header in
        ".TH "*" \"zarvel $upstream\" "*) ;;
        *) fail "${page#$scratch/pages}: header does not name zarvel $upstream: $header" ;;
    esac
done
fi

# A used host: what running the health check and enabling the timer leave,
# in a layer between the host's / and the root's upper layer.
lower=/ used=$scratch/used
if [ "$host" = used ]; then
    mkdir -p $used/var/lib/zarvel $used/etc/systemd/system/timers.target.wants
    echo "version=1" > $used/var/lib/zarvel/state
    ln -s /usr/lib/systemd/system/zarvel-healthcheck.timer \
        $used/etc/systemd/system/timers.target.wants/zarvel-healthcheck.timer
    lower=$used:/
fi
root=$scratch/root
mount -t overlay overlay -o lowerdir=$lower,upperdir=$scratch/upper,workdir=$scratch/work $root || exit 92
mount -t proc proc $root/proc && mount --rbind /dev $root/dev && mount --rbind /sys $root/sys &&
    mount -t tmpfs -o mode=1777 tmpfs $root/tmp && mount -t tmpfs -o mode=755 tmpfs $root/run &&
    mkdir -p $root/mnt/pkg && mount --bind $scratch/pkg $root/mnt/pkg || exit 93
if [ "$host" = used ]; then
    mkdir -m 700 $root/run/zarvel && touch $root/run/zarvel/zarvel.00.lock $root/run/zarvel-healthcheck.lock
fi
# The man-db trigger would index every manual page of this machine again
# in the throw-away root, which takes minutes on a machine with many pages
# that is busy; the checks need only where the pages are (man -w). Its
# switch is turned off in the root only.
rm -f $root/var/lib/man-db/auto-update

# in_root CMD...: run a command in the throw-away root with a clean
# environment, as an operator's root shell has it.
in_root() {
    chroot $root env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=${LANG_IN_ROOT-C.UTF-8} TERM=dumb "$@"
}

# A host without the package: an installed zarvel purged, what a plain
# install's runs or an operator left removed. What changes from here on is
# the package's doing.
if in_root dpkg-query -W -f='${Status}' zarvel 2>/dev/null | grep -q 'ok installed'; then
    out=$(in_root dpkg --purge zarvel 2>&1) || fail "dpkg --purge of the host's zarvel: $out"
fi
rm -rf $root/var/lib/zarvel $root/run/zarvel $root/run/zarvel-healthcheck.lock
rm -f $root/etc/systemd/system/*.wants/zarvel-healthcheck.* $root/etc/systemd/system/zarvel-healthcheck.*
# upper_layer: every entry of the upper layer, a file with its size and
# time (so that a changed one differs), a whiteout (a file removed from
# the lower layers) and a folder by name.
upper_layer() {
    (cd $scratch/upper && find . ! -type d ! -type c -printf '%y %s %T@ %P\n' &&
        find . -type c -printf 'c %P\n' && find . -mindepth 1 -type d -printf 'd %P\n') | sort
}
before=$(upper_layer)

out=$(in_root dpkg -i /mnt/pkg/$(basename "$pkg") 2>&1) || fail "dpkg -i: $out"

# zarvel from PATH, from / and from a directory of its own, with Debian's
# default LANG and with none: its own texts, no "Could not find text".
for lang in C.UTF-8 ""; do
    for dir in / /tmp; do
        out=$(LANG_IN_ROOT=$lang in_root sh -c "cd $dir && zarvel -v -o dev=cpu-unit0" 2>&1)
        rc=$?
        case_name="zarvel -v -o dev=cpu-unit0 (LANG=$lang, in $dir)"
        [ $rc -eq 0 ] || fail "$case_name: exit $rc: $out"
        grep -q 'Could not find text' <<<"$out" && fail "$case_name: texts not found: $out"
        grep -q '"Subtests selected: CUC+g0."' <<<"$out" || fail "$case_name: not its own texts: $out"
        grep -q '"zarvel: Stopped successfully."' <<<"$out" || fail "$case_name: no summary: $out"
    done
done

out=$(in_root tolmk sweep --cpus 0 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "tolmk sweep --cpus 0: exit $rc: $out"
grep -qE '^0 +1 +good ' <<<"$out" || fail "tolmk sweep --cpus 0: no good row: $out"

# The health check from PATH finds the tolmk of its tree; without Slurm it
# only reports.
out=$(in_root zarvel-healthcheck --cpus 0 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "zarvel-healthcheck --cpus 0: exit $rc: $out"

for page in $pages; do
    out=$(in_root man -w "$page" 2>&1) || fail "man -w $page: $out"
    case $out in /usr/share/man/*) ;; *) fail "man -w $page: $out" ;; esac
done

# shellcheck disable=SC2086
out=$(in_root systemd-analyze verify $units 2>&1) || fail "systemd-analyze verify $units: $out"
[ -z "$out" ] || fail "systemd-analyze verify $units: $out"

# As an operator does; the purge must take the links away too.
out=$(in_root systemctl enable zarvel-healthcheck.timer 2>&1) || fail "systemctl enable: $out"

# Removed (and purged), the package leaves no file of its own, its runtime
# files included, and no file of the host's is gone.
out=$(in_root dpkg --purge zarvel 2>&1) || fail "dpkg --purge: $out"
while read -r f; do
    [ -n "$f" ] || continue
    if [ -L "$root$f" ] || { [ -e "$root$f" ] && [ ! -d "$root$f" ]; }; then
        fail "left after removal: $f"
    fi
done <<<"$files"
for f in /run/zarvel /run/zarvel-healthcheck.lock /var/lib/zarvel; do
    [ ! -e "$root$f" ] || fail "left after purge: $f"
done
# What else changed in the root since the package came: dpkg's own
# records, the man index and the man-db switch turned off above only. A
# new folder counts when the lower layers do not have it.
changed=$(comm -13 <(echo "$before") <(upper_layer) |
          grep -vE ' (var/lib/dpkg(/|$)|var/log/dpkg\.log$|var/log/apt(/|$)|var/cache/(man|debconf)(/|$)|var/lib/man-db/auto-update$)')
while read -r kind rest; do
    [ -n "$kind" ] || continue
    case $kind in
        d) [ -d "/$rest" ] || [ -d "$used/$rest" ] || fail "folder left after removal: /$rest" ;;
        c) fail "removed from the root: /$rest" ;;
        *) fail "left or changed in the root after removal: /${rest#* * }" ;;
    esac
done <<<"$changed"

[ $failures -eq 0 ] && echo "package test: good"
exit $((failures > 0))

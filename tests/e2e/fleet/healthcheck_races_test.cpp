// zarvel-healthcheck against a user who swaps names under a root run while
// it runs (renameat2 RENAME_EXCHANGE in a loop): the settings file, the
// program it runs and the directory of its outputs. Whatever the timing,
// root never reads the user's settings, never runs the user's program and
// never writes anywhere but where the names led when they were checked.
// (The host's fs.protected_symlinks does not matter here: the links swapped
// are the user's own, in the user's own directory or in /tmp.)
#include <string>

#include <gtest/gtest.h>

#include "fleet_support.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// swap A B READY: exchanges the two names until killed; READY appears after
// the first exchange.
const char* const races_prelude = R"sh(
mount -t tmpfs -o mode=755 tmpfs /var/lib
cat > /mnt/swap.py <<'EOF'
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = sys.argv[1].encode(), sys.argv[2].encode()
libc.renameat2(-100, a, -100, b, 2)
open(sys.argv[3], "w").close()
while True:
    libc.renameat2(-100, a, -100, b, 2)
EOF
swap() { as_user python3 /mnt/swap.py "$@" & swapper=$!; while [ ! -e "$3" ]; do sleep 0.01; done; }
mkdir -m 755 /tmp/hc
printf '#!/bin/sh\necho "$@" >> /tmp/hc/ran\nexit 1\n' > /tmp/hc/scontrol; chmod 755 /tmp/hc/scontrol
mkdir -m 755 /tmp/u; chown 65534:65534 /tmp/u
printf '#!/bin/sh\ntouch /tmp/owned\nexit 1\n' > /tmp/u/evil; chmod 755 /tmp/u/evil; chown 65534 /tmp/u/evil
)sh";

// --config names a user's link that the user keeps exchanging between a
// link to root's settings and one to the user's; root's settings name a
// program that the user swaps the same way. 30 runs of each.
TEST(HealthcheckRaces, SwappedSettingsAndProgramAreNeverTheUsers) {
    FLEET_NEEDS_SWEEP();
    e2e::Run r = e2e::sandbox(std::string(races_prelude) + R"sh(
printf 'SYSLOG=no\nSCONTROL=/tmp/hc/scontrol\nLOCK_FILE=/tmp/hc/lock\n' > /tmp/hc/conf
printf 'SYSLOG=no\nSCONTROL=/tmp/u/evil\nLOCK_FILE=/tmp/hc/lock\nLOG_FILE=/tmp/hc/users-log\n' > /tmp/u/conf
chown 65534 /tmp/u/conf
as_user ln -s /tmp/hc/conf /tmp/conf; as_user ln -s /tmp/u/conf /tmp/u/conf.link
swap /tmp/conf /tmp/u/conf.link /tmp/u/ready1
for i in $(seq 30); do
    SLURMD_NODENAME=n1 "$STAGE/bin/zarvel-healthcheck" --config /tmp/conf 2>> $OUT/config.err; echo $? >> $OUT/config.rc
done
kill $swapper; wait $swapper 2>/dev/null

as_user ln -s /tmp/hc/scontrol /tmp/sc; as_user ln -s /tmp/u/evil /tmp/u/sc.link
printf '%s\n' SYSLOG=no SCONTROL=/tmp/sc LOCK_FILE=/tmp/hc/lock CPUS=0 DURATION= 'ZARVEL_OPTIONS=-o count=1,size=16' \
    > /tmp/hc/swapped.conf
swap /tmp/sc /tmp/u/sc.link /tmp/u/ready2
for i in $(seq 30); do
    SLURMD_NODENAME=n1 "$STAGE/bin/zarvel-healthcheck" --config /tmp/hc/swapped.conf 2>> $OUT/program.err
    echo $? >> $OUT/program.rc
done
kill $swapper; wait $swapper 2>/dev/null

# Root's own program, named directly, runs (a script, from its descriptor):
# a sweep by hand, which must read the node (the gate, with nothing to
# change, would ask nothing).
SLURMD_NODENAME=n1 "$STAGE/bin/zarvel-healthcheck" --config /tmp/hc/conf --idle-sweep 2> $OUT/own.err
[ -e /tmp/owned ] && echo owned >> $OUT/found
[ -e /tmp/hc/users-log ] && echo users-settings-read >> $OUT/found
cp /tmp/hc/ran $OUT/ran 2>/dev/null
exit 0
)sh");
    std::string codes;
    for (int i = 0; i < 30; ++i) codes += "64\n";
    EXPECT_EQ(codes, r.file("config.rc")) << r.file("config.err");
    EXPECT_EQ(30, [&] {
        int n = 0;
        for (const std::string& l : e2e::lines(r.file("config.err")))
            n += has(l, "/tmp/conf is a link of another user");
        return n;
    }()) << r.file("config.err");
    // No SCONTROL to run: a report-only sweep (good); the user's link never runs.
    codes.clear();
    for (int i = 0; i < 30; ++i) codes += "0\n";
    EXPECT_EQ(codes, r.file("program.rc")) << r.file("program.err");
    EXPECT_TRUE(has(r.file("program.err"), "n1: SCONTROL is not run: /tmp/sc is a link of another user: report only"))
        << r.file("program.err");
    EXPECT_EQ("", r.file("found")) << r.file("program.err");
    EXPECT_EQ("show node n1\n", r.file("ran")) << r.file("own.err");
}

// The metrics and log directory below a directory of another account (the
// prometheus account's /var/lib/prometheus): the account keeps exchanging
// node-exporter/ with a link to a directory of root's elsewhere. 40 runs:
// the metrics file and the log's lines land in node-exporter/ or nowhere.
TEST(HealthcheckRaces, SwappedOutputDirectoryNeverTakesTheFiles) {
    FLEET_NEEDS_SWEEP();
    e2e::Run r = e2e::sandbox(std::string(races_prelude) + R"sh(
mkdir -m 755 /tmp/target /tmp/lib; mkdir -m 755 /tmp/lib/prometheus; chown 65534:65534 /tmp/lib/prometheus
mkdir -m 755 /tmp/lib/prometheus/node-exporter
as_user ln -s /tmp/target /tmp/lib/prometheus/elsewhere
printf '%s\n' SYSLOG=no CPUS=0 DURATION= LOCK_FILE=/tmp/hc/lock 'ZARVEL_OPTIONS=-o count=1,size=16' \
    PROM=/tmp/lib/prometheus/node-exporter/zarvel.prom LOG_FILE=/tmp/lib/prometheus/node-exporter/hc.log > /tmp/hc/conf
swap /tmp/lib/prometheus/node-exporter /tmp/lib/prometheus/elsewhere /tmp/u/ready
for i in $(seq 40); do
    "$STAGE/bin/zarvel-healthcheck" --config /tmp/hc/conf > /dev/null 2>> $OUT/err; echo $? >> $OUT/rc
done
kill $swapper; wait $swapper 2>/dev/null
ls -A /tmp/target > $OUT/target
find /tmp/lib -name zarvel.prom -newer /tmp/hc/conf | wc -l > $OUT/written
exit 0
)sh");
    std::string codes;
    for (int i = 0; i < 40; ++i) codes += "0\n";
    EXPECT_EQ(codes, r.file("rc")) << r.err << r.file("err");
    EXPECT_EQ("", r.file("target")) << r.file("err");
    // Where the name led when it was checked, or (every run refused) nowhere.
    EXPECT_TRUE(r.file("written") == "1\n" || r.file("written") == "0\n") << r.file("written");
}

}  // namespace

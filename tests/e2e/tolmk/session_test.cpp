// tolmk's session, as a hostile neighbour or an odd start would meet it:
// the pid file and queues of another user, inherited signal dispositions
// and masks, PATH unset, and tolmk itself killed. Each case runs tolmk for
// real in its own sandbox, with the client of tools/tolmk/testclient.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox.h"

namespace {

const std::string prelude = R"sh(
T=$STAGE/bin/tolmk
C=$BUILD/tools/tolmk/tolmk-testclient
gone() { echo "left=$(ls -A /tmp | grep -cv '^\.stubs$\|^f$\|^e$\|^target$') queues=$(ipcs -q | grep -c '^0x')"; }
# msgget through the C library: squat KEY with a queue of MODE (octal).
squat() { python3 -c 'import ctypes, sys; sys.exit(0 if ctypes.CDLL(None).msgget(int(sys.argv[1]), 0o1000 | int(sys.argv[2], 8)) >= 0 else 1)' "$@"; }
)sh";

using support::has;

e2e::Run sandbox(const std::string& script) { return e2e::sandbox(prelude + script); }

TEST(TolmkSession, NoUserBlocksTheKernelWithAPidFile) {
    struct Row {
        const char* name;
        std::string plant;  // shell that plants something at /tmp/tolm.pid
        std::string warning;
    } rows[] = {
        {"a user's pid file naming pid 1", "as_user sh -c 'echo 1 > /tmp/tolm.pid'",
         "warning: /tmp/tolm.pid is a file of uid 65534, not a kernel's pid file: removed"},
        {"root's pid file that anyone may write", "echo 1 > /tmp/tolm.pid; chmod 666 /tmp/tolm.pid",
         "warning: /tmp/tolm.pid is a file of uid 0 that anyone may write, not a kernel's pid file: removed"},
        {"a user's link to a file of root", "echo keep > /tmp/target; as_user ln -s /tmp/target /tmp/tolm.pid",
         "warning: /tmp/tolm.pid is a symbolic link of uid 65534, not a kernel's pid file: removed"},
        {"a user's directory with a file in it", "as_user sh -c 'mkdir /tmp/tolm.pid; echo 1 > /tmp/tolm.pid/x'",
         "warning: /tmp/tolm.pid is a directory of uid 65534, not a kernel's pid file: moved aside to "
         "/tmp/.tolm.pid."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        e2e::Run r = sandbox(row.plant + R"sh(
            $T -- $C send 4 x; rc=$?
            rm -rf /tmp/.tolm.pid.*  # a directory moved aside
            echo "rc=$rc $(gone)"
            [ ! -e /tmp/target ] || echo "target=$(cat /tmp/target)"
        )sh");
        EXPECT_EQ(0, r.code) << r.err;
        std::vector<std::string> want = {"4 INFO x", "rc=0 left=0 queues=0"};
        if (has(row.plant, "target")) want.push_back("target=keep");
        EXPECT_EQ(want, e2e::lines(r.out)) << r.err;
        EXPECT_TRUE(has(r.err, row.warning)) << r.err;
        EXPECT_FALSE(has(r.err, "another kernel")) << r.err;
    }
}

TEST(TolmkSession, AForeignQueueUnderEitherKeyIsRemovedNeverUsed) {
    // The keys derive from the inode of the pid file tolmk is about to
    // make: the user squats the keys of the next inodes of /tmp with queues
    // everyone may use, for both letters.
    e2e::Run r = sandbox(R"sh(
        # One processor for all, in case /tmp hands out inode numbers in
        # batches per processor.
        taskset -pc "$(cut -d, -f1 /sys/devices/system/cpu/online | cut -d- -f1)" $$ > /dev/null
        touch /tmp/probe
        read -r ino dev < <(stat -c '%i %d' /tmp/probe)
        rm /tmp/probe
        for i in $(seq 1 16); do
            for letter in 65 75; do  # 'A' and 'K'
                as_user bash -c "$(declare -f squat); squat $(( (letter << 24) | ((dev & 0xff) << 16) | ((ino + i) & 0xffff) )) 666" || echo "squat failed"
            done
        done
        before=$(ipcs -q | grep -c '^0x')
        $T --reply first -- $C send 4 go replies; echo "rc=$?"
        echo "removed=$((before - $(ipcs -q | grep -c '^0x')))"
        # None of the user's queues holds a record or a reply.
        ipcs -q | awk '/^0x/ && $6 != 0 {print "used: " $0}'
    )sh");
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ((std::vector<std::string>{"4 INFO go", "4 INFO reply 5 first", "4 INFO replies 1", "rc=0", "removed=2"}),
              e2e::lines(r.out))
        << r.err;
    EXPECT_TRUE(has(r.err, "warning: removed a foreign queue under the kernel key")) << r.err;
    EXPECT_TRUE(has(r.err, "warning: removed a foreign queue under the reply key")) << r.err;
    EXPECT_TRUE(has(r.err, "owner uid 65534, mode 666): it is never used")) << r.err;
}

TEST(TolmkSession, TheTestStartsWithDefaultSignalsWhateverTolmkInherited) {
    // ignoring and blocking start a command the way a script's background
    // job or nohup does, and a caller that blocks signals before exec.
    const std::string helpers = R"sh(
        # Both run in the background job's own shell, which exec replaces.
        ignoring() { trap '' INT TERM QUIT HUP; exec "$@"; }
        blocking() {
            exec python3 -c 'import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGHUP})
os.execv(sys.argv[1], sys.argv[1:])' "$@"
        }
        mkfifo /tmp/f
    )sh";
    struct Row {
        const char* name;
        std::string start;  // what runs tolmk
    } rows[] = {
        {"as started from a terminal", "$T"},
        {"INT, TERM, QUIT and HUP ignored", "ignoring $T"},
        {"INT, TERM, QUIT and HUP blocked", "blocking $T"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The client reports how it found its signals, then waits; the
        // TERM that tolmk passes on must end it.
        e2e::Run r = sandbox(helpers + row.start + R"sh( -- $C signals pause > /tmp/f &
            pid=$!
            exec 3< /tmp/f
            read -r line <&3
            kill -TERM $pid
            cat <&3 > /dev/null
            wait $pid
            echo "rc=$? $line $(gone)"
        )sh");
        EXPECT_EQ(0, r.code) << r.err;
        EXPECT_EQ((std::vector<std::string>{"rc=143 4 INFO signals - - left=0 queues=0"}), e2e::lines(r.out)) << r.err;
        EXPECT_TRUE(has(r.err, "passing SIGTERM on to the test")) << r.err;
    }
}

TEST(TolmkSession, WithoutPathProgramsAreFoundAsExecvpFindsThem) {
    e2e::Run r = sandbox(R"sh(
        env -u PATH $T -- true; echo "true: rc=$?"
        env -u PATH $T -- tolmk-testclient 2> $OUT/err; echo "elsewhere: rc=$?"
        PATH=$BUILD/tools/tolmk $T -- tolmk-testclient send 4 found; echo "in PATH: rc=$?"
    )sh");
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ((std::vector<std::string>{"true: rc=0", "elsewhere: rc=127", "4 INFO found", "in PATH: rc=0"}),
              e2e::lines(r.out))
        << r.err;
    EXPECT_TRUE(has(r.file("err"), "tolmk: cannot run tolmk-testclient: No such file or directory"))
        << r.file("err");
}

TEST(TolmkSession, TheTestEndsWhenTolmkIsKilled) {
    // Both tolmk and the test write to the fifo /tmp/e; cat sees its end
    // only when both have gone.
    e2e::Run r = sandbox(R"sh(
        mkfifo /tmp/f /tmp/e
        cat /tmp/e > /dev/null &
        reader=$!
        $T -- $C send 4 ready pause > /tmp/f 2> /tmp/e &
        pid=$!
        exec 3< /tmp/f
        read -r line <&3
        kill -KILL $pid
        wait $pid; echo "tolmk: rc=$? $line"
        wait $reader; echo "the test is gone"
        left=$(leftovers)
        echo "running: $(grep -c testclient <<< "$left")"
    )sh");
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ((std::vector<std::string>{"tolmk: rc=137 4 INFO ready", "the test is gone", "running: 0"}),
              e2e::lines(r.out))
        << r.err;
}

}  // namespace

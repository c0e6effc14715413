// zarvel under the suite kernel when the kernel misbehaves: it stops
// reading until its queue is full, it removes its queue in the middle of a
// run, or something else than its pid file lies at /tmp/tolm.pid. The
// kernel queue is kept small (msgmnb 2048 in the case's IPC namespace), so
// that a run of zarvel fills it many times over.
#include <regex>

#include "leftovers.h"

namespace {

using rel::has;

const std::string small_queue = R"sh(
echo 2048 > /proc/sys/kernel/msgmnb
A="-v -d -o dev=cpu-unit0,count=10,size=4,retain=purge"
# The records of a run, time stamps left out.
records() { sed -E 's|[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}|<stamp>|' "$@"; }
# Record numbers in an undisturbed run: the last one before the first line
# of a compress child, and the one after the fifth CUC pass.
"$T" $Z $A > /tmp/ref 2>/dev/null || echo "reference run failed"
child=$(( $(grep -n 'z_fd=' /tmp/ref | head -1 | cut -d: -f1) - 1 ))
pass5=$(grep -n 'Pass 5 good' /tmp/ref | head -1 | cut -d: -f1)
)sh";

// The kernel stalls after a record until the test waits in msgsnd, then
// reads on: every record arrives, in the order of an undisturbed run.
TEST(ReliabilityQueue, StalledKernelGetsEveryLineInOrder) {
    for (const char* at : {"1", "$child", "$pass5"}) {
        SCOPED_TRACE(at);
        e2e::Run r = rel::sandbox(small_queue + "n=" + at + R"sh(
            "$T" --stall $n $Z $A > /tmp/got 2> /tmp/kernel
            echo "code=$? $(state)"
            records /tmp/ref > /tmp/ref.x; records /tmp/got > /tmp/got.x
            cmp -s /tmp/ref.x /tmp/got.x && echo same || diff /tmp/ref.x /tmp/got.x >&2
            grep -c "stalled after $n records until the kernel queue was full" /tmp/kernel
            wc -l < /tmp/got
        )sh");
        EXPECT_EQ((std::vector<std::string>{"code=0 " + rel::clean(false), "same", "1", "47"}), e2e::lines(r.out))
            << r.err;
    }
}

// The kernel removes its queue. A line sent after the removal finds no
// queue (8010); a sender that waits in msgsnd on the full queue fails there
// (6050). Either ends the sender with 97 at once, without clean-up: a tool
// child that fails so makes the test end with 97 too, through its own
// next line. No process and no queue is left.
//
// tolmk removes the queue after the record given, at three moments of a
// run; whether the test waits on the full queue by then depends on who is
// faster, so either report may come first. The last row removes the queue
// once the test waits in msgsnd (its wchan), which must give 6050.
TEST(ReliabilityQueue, RemovedQueueEndsWith97) {
    struct Row {
        const char* what;
        const char* at;  // tolmk removes the queue after this record; "": once the test waits
    } const rows[] = {
        {"after the start message", "1"},
        {"before a tool child's line", "$child"},
        {"in the CUC passes", "$pass5"},
        {"while the test waits in msgsnd", ""},
    };
    const std::string kernel = R"sh(
        "$T" --remove-queue-after $n $Z $A > /tmp/got 2> /tmp/kernel
        echo "code=$? $(state)"
        [ "$(wc -l < /tmp/got)" = $n ] && echo "records=n"
    )sh";
    const std::string waiting = R"sh(
        "$KQ" create
        $Z -s -v -o dev=cpu-unit0,count=10,size=4 2> /tmp/kernel & z=$!
        for i in $(seq 4000); do [ "$(cat /proc/$z/wchan)" = do_msgsnd ] && break; sleep 0.005; done
        "$KQ" destroy
        wait $z
        echo "code=$? $(state)"
        echo "records=n"
    )sh";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const bool wait = row.at[0] == '\0';
        e2e::Run r = rel::sandbox(small_queue + "n=" + row.at + "\n" + (wait ? waiting : kernel) + R"sh(
            grep -v '^tolmk: ' /tmp/kernel | head -1 | cut -d' ' -f1
            grep -c 'IPC message' /tmp/kernel
        )sh");
        std::vector<std::string> out = e2e::lines(r.out);
        ASSERT_EQ(4u, out.size()) << r.out << r.err;
        EXPECT_EQ("97", rel::field(out[0], "code"));
        EXPECT_EQ("", rel::field(out[0], "left"));
        EXPECT_EQ("", rel::field(out[0], "sems"));
        EXPECT_EQ("records=n", out[1]);
        if (wait) {
            // Only the test's reply queue ('K' on the pid file) is left.
            std::string queues = rel::field(out[0], "queues");
            EXPECT_TRUE(queues.size() == 10 && queues.rfind("0x4b", 0) == 0) << queues;
            EXPECT_EQ("ZEPHtolm.libtest.6050", out[2]);
        } else {
            EXPECT_EQ("", rel::field(out[0], "queues"));
            EXPECT_TRUE(out[2] == "ZEPHtolm.libtest.6050" || out[2] == "ZEPHtolm.libtest.8010") << out[2];
        }
        // Each process that failed reports once: the test, and a child
        // before it.
        int reports = std::stoi(out[3]);
        EXPECT_TRUE(reports == 1 || reports == 2) << out[3];
    }
}

// Something else than the kernel's pid file at /tmp/tolm.pid, with a
// kernel queue keyed on it. A FIFO neither blocks the open nor the read:
// each line warns that the file cannot be read (4020) and is delivered. A
// link is not opened: the line cannot be delivered (8020, 97), and the
// file behind it is neither written nor truncated. A dangling link gives
// no key (8011). A directory reads as an unreadable file.
TEST(ReliabilityQueue, PlantedPidFile) {
    struct Row {
        const char* what;
        const char* plant;
        int code;
        const char* report;  // first line on standard error
        bool delivered;      // the records reached the queue
    } const rows[] = {
        {"FIFO", "mkfifo /tmp/tolm.pid", 0, "ZEPHtolm.libtest.4020 WARNING: Cannot read /tmp/tolm.pid file.", true},
        {"link to a file", "ln -s /tmp/victim /tmp/tolm.pid", 97,
         "ZEPHtolm.libtest.8020 FATAL: Cannot open /tmp/tolm.pid; tolmk may not be running (Too many levels of "
         "symbolic links).",
         false},
        {"link to a FIFO", "mkfifo /tmp/fifo; ln -s /tmp/fifo /tmp/tolm.pid", 97,
         "ZEPHtolm.libtest.8020 FATAL: Cannot open /tmp/tolm.pid; tolmk may not be running (Too many levels of "
         "symbolic links).",
         false},
        {"dangling link", "ln -s /tmp/nowhere /tmp/tolm.pid", 97,
         "ZEPHtolm.libtest.8011 FATAL: function ftok failed (cpu-unit0,zarvel): No such file or directory.", false},
        {"directory", "mkdir /tmp/tolm.pid", 0, "ZEPHtolm.libtest.4020 WARNING: Cannot read /tmp/tolm.pid file.",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        e2e::Run r = rel::sandbox(std::string("echo keep > /tmp/victim; touch -d 2001-01-01 /tmp/victim\n") +
                                  row.plant + R"sh(
            "$KQ" create keep 2>/dev/null
            "$KQ" drain > /tmp/records & drain=$!
            timeout 20 $Z -s -v -o dev=cpu-unit0,count=1,size=4 2> /tmp/err
            echo "code=$?"
            "$KQ" remove 2>/dev/null || kill $drain; wait $drain
            head -1 /tmp/err
            grep -c 'Stopped successfully' /tmp/records
            echo "$(cat /tmp/victim) $(stat -c %y /tmp/victim | cut -c1-10)"
            test -e /tmp/nowhere && echo "link target made"
            leftovers
        )sh");
        EXPECT_EQ((std::vector<std::string>{"code=" + std::to_string(row.code), row.report, row.delivered ? "1" : "0",
                                            "keep 2001-01-01"}),
                  e2e::lines(r.out))
            << r.err;
    }
}

}  // namespace

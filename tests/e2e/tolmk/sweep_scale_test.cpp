// "tolmk sweep" at the host's limits, end to end: a sweep started on
// another processor than those it tests, a pids cgroup with no room for
// the sweep's thread or its instances, a kernel log of a million lines,
// and patterns larger than the memory cgroup holds. Each cgroup is made by
// the case itself, inside its own sandbox, and removed after it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "sweep_support.h"

namespace {

using namespace sweep_e2e;

// The sanitizers' own memory (shadow, quarantine) is not in the sweep's
// estimate of an instance, and their leak check needs a thread at exit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Makes $cg, a cgroup of CONTROLLER (version 1 or 2) below the one this
// shell is in; prints "skip: ..." and ends the case where none can be made.
std::string make_cgroup(const std::string& controller) {
    return R"sh(
        c=)sh" + controller + R"sh(
        if [ -d /sys/fs/cgroup/$c ] && [ -f /sys/fs/cgroup/$c/cgroup.procs ]; then
            root=/sys/fs/cgroup/$c; own=$(sed -n "s/^[0-9]*:\([^:]*,\)*$c\(,[^:]*\)*://p" /proc/self/cgroup)
        elif grep -qw $c /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
            root=/sys/fs/cgroup; own=$(sed -n 's/^0:://p' /proc/self/cgroup)
        else
            echo "skip: no $c cgroup here"; exit 0
        fi
        # The pid is the same in every case's pid namespace: a name of its own.
        cg=$(mktemp -u "$root${own%/}/e2e-scale.XXXXXXXX")
        mkdir "$cg" 2>/dev/null || { echo "skip: cannot make a $c cgroup under $root$own"; exit 0; }
        # Whatever is left in it goes first; a cgroup with a process cannot be removed.
        trap 'while [ -n "$(cat "$cg/cgroup.procs" 2>/dev/null)" ]; do xargs -r kill -9 < "$cg/cgroup.procs" 2>/dev/null; done; rmdir "$cg"' EXIT
)sh";
}

bool skipped(const e2e::Run& r) {
    std::vector<std::string> out = e2e::lines(r.out);
    return !out.empty() && out[0].rfind("skip: ", 0) == 0;
}

TEST(SweepScale, InstancesRunOnTheirProcessorWhateverTheSweepsOwnSet) {
    if (e2e::last_online_cpu() < 5) GTEST_SKIP() << "needs processors 3, 4 and 5";
    e2e::Run r = e2e::sandbox(R"sh(
        taskset -c 5 $STAGE/bin/tolmk sweep --kmsg none --cpus 3,4 -- -o count=1,size=16 > $OUT/table 2> $OUT/err
        echo "code=$?"
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=0"}), e2e::lines(r.out)) << r.file("table") << r.file("err");
    Table t = parse_table(r.file("table"));
    ASSERT_EQ(2u, t.rows.size());
    for (const Row& row : t.rows) {
        EXPECT_EQ("good", row.verdict()) << row.cpu();
        EXPECT_EQ("good", row.meaning()) << row.cpu();
    }
}

TEST(SweepScale, NoRoomForAThreadOrAnInstanceEndsWithAVerdict) {
    // 1: not even the record reader's thread; 2: the thread but no starter
    // (tolmk starts the instance itself) and no instance; 3: a starter too,
    // whose start fails.
    for (const char* room : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("pids.max ") + room);
        e2e::Run r = e2e::sandbox(make_cgroup("pids") + R"sh(
        echo )sh" + room + R"sh( > "$cg/pids.max" || { echo "skip: pids.max"; exit 0; }
        ( echo $BASHPID > "$cg/cgroup.procs" &&
          ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 \
          exec $STAGE/bin/tolmk sweep --kmsg none --cpus 0 --json $OUT/j -- -o count=1,size=16 > $OUT/table 2> $OUT/err )
        echo "code=$?"
    )sh");
        if (skipped(r)) GTEST_SKIP() << r.out;
        EXPECT_EQ((std::vector<std::string>{"code=2"}), e2e::lines(r.out)) << r.file("table") << r.file("err");
        Table t = parse_table(r.file("table"));
        ASSERT_EQ(1u, t.rows.size());
        EXPECT_EQ("not tested", t.rows[0].cls());
        // MEANING gives the reason, which the row says once.
        EXPECT_EQ("host: no more processes", t.rows[0].meaning());
        EXPECT_EQ((std::vector<std::string>{}), t.rows[0].details);
        EXPECT_TRUE(has(r.file("j"), "\"reason\":\"host: no more processes\",\"host\":true")) << r.file("j");
    }
}

TEST(SweepScale, AMachineCheckAtTheEndOfAMillionLineLogIsShown) {
    e2e::Run r = e2e::sandbox(R"sh(
        awk 'BEGIN { for (i = 0; i < 1000000; i++)
                       printf "[%6d.%06d] usb 1-1: new high-speed USB device number %d using xhci_hcd\n", i / 1000, i % 1000, i }' > /tmp/kmsg
        echo 'mce: [Hardware Error]: CPU 0: Machine Check: 0 Bank 5: be00000000800400' >> /tmp/kmsg
        $STAGE/bin/tolmk sweep --kmsg /tmp/kmsg --cpus 0 -- -o count=1,size=16,test=g0 > $OUT/table 2> $OUT/err
        echo "code=$?"
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=0"}), e2e::lines(r.out)) << r.file("err");
    Table t = parse_table(r.file("table"));
    ASSERT_EQ(1u, t.rows.size());
    EXPECT_EQ("good, but the kernel logged hardware errors", t.rows[0].verdict());
    EXPECT_EQ((std::vector<std::string>{"kernel: mce: [Hardware Error]: CPU 0: Machine Check: 0 Bank 5: be00000000800400"}),
              t.rows[0].details);
}

TEST(SweepScale, PatternsLargerThanTheMemoryCgroupEndWithAVerdict) {
    if (e2e::online_count() < 4) GTEST_SKIP() << "needs four processors";
    struct Case {
        const char* limit;
        const char* size;  // KB
        const char* code;
        const char* detail;  // of every row; empty: good
    } cases[] = {
        // An instance of 1 GB needs more than the 3 GB there are.
        {"3G", "1048576", "code=2", "not tested: host: not enough memory for size=1048576 (an instance needs 3.3 GB, "},
        // Room for some instances of 16 MB at once, not for all: the rest after them.
        {"130M", "16384", "code=0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.limit) + " " + c.size);
        if (sanitized && *c.detail == '\0') continue;  // the instances' memory is larger there
        e2e::Run r = e2e::sandbox(make_cgroup("memory") + R"sh(
        if [ -f "$cg/memory.limit_in_bytes" ]; then echo )sh" + c.limit + R"sh( > "$cg/memory.limit_in_bytes"
        else echo )sh" + c.limit + R"sh( > "$cg/memory.max"; fi || { echo "skip: memory limit"; exit 0; }
        ( echo $BASHPID > "$cg/cgroup.procs" &&
          exec $STAGE/bin/tolmk sweep --kmsg none --cpus 0,1,2,3 -- -o count=1,size=)sh" + c.size + R"sh( > $OUT/table 2> $OUT/err )
        echo "code=$?"
        # No process of it killed for memory.
        if [ -f "$cg/memory.oom_control" ]; then grep -h '^oom_kill ' "$cg/memory.oom_control"
        else grep -h '^oom_kill ' "$cg/memory.events"; fi
    )sh");
        if (skipped(r)) GTEST_SKIP() << r.out;
        std::vector<std::string> out = e2e::lines(r.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(c.code, out[0]) << r.file("table") << r.file("err");
        if (out.size() > 1) {
            EXPECT_EQ("oom_kill 0", out[1]);
        }
        Table t = parse_table(r.file("table"));
        ASSERT_EQ(4u, t.rows.size()) << r.file("table");
        for (const Row& row : t.rows) {
            if (*c.detail == '\0') {
                EXPECT_EQ("good", row.verdict()) << r.file("table");
                continue;
            }
            // MEANING gives the reason, which the row says once.
            EXPECT_EQ(0u, ("not tested: " + row.meaning()).rfind(c.detail, 0)) << row.meaning();
            EXPECT_EQ((std::vector<std::string>{}), row.details);
        }
        if (*c.detail == '\0') {
            EXPECT_TRUE(has(r.file("err"), " at a time")) << r.file("err");
        }
    }
}

}  // namespace

// "tolmk sweep" end to end: every verdict class and exit status with the
// real zarvel, faults injected in the case's own namespace (an ordinary
// user, a missing tool, a full /tmp, an absent processor, a tool that hangs
// or corrupts on one processor or on all), the time budget, the retests,
// the kernel-log watch and the signal dispositions the instances get.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "sweep_support.h"

namespace {

using namespace sweep_e2e;

// The processors a case sweeps: 0 and the last online one (at least two
// where the machine has them).
std::string two_cpus() {
    int last = e2e::last_online_cpu();
    return last == 0 ? "0" : "0," + std::to_string(last);
}

const char* const after = R"sh(
        echo "code=$?"
        ls -A /tmp | grep -v '^\.stubs$' | grep -v '^hung\.'
        ipcs -q | grep -c '^0x'
        leftovers
)sh";

struct Untested {
    const char* what;
    std::string setup;    // before the sweep
    std::string prefix;   // before the command
    std::string meaning;  // of every row
};

TEST(SweepClasses, WhatCannotTestAProcessorIsNotTestedAndExitsTwo) {
    const Untested cases[] = {
        {"tool missing", "hide_tool /usr/bin/compress\n", "", "tool missing"},
        // Room for the pid file, not for a pattern file of 16 KB; without
        // CAP_SYS_ADMIN the sweep has no /tmp of its own and uses this one.
        {"full /tmp, no sandbox", "mount -t tmpfs -o size=12k,mode=1777 tmpfs /tmp\n",
         "setpriv --bounding-set=-sys_admin ", "work file cannot be made (/tmp)"},
    };
    for (const Untested& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Run r = e2e::sandbox(c.setup + c.prefix + "$STAGE/bin/tolmk sweep --kmsg none --cpus " + two_cpus() +
                                  " --json $OUT/j --prom $OUT/m.prom -- -o count=2,size=16 > $OUT/table 2> $OUT/err" +
                                  after + validate_json);
        std::vector<std::string> out = e2e::lines(r.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ("code=2", out[0]) << r.file("table") << r.file("err");
        Table t = parse_table(r.file("table"));
        ASSERT_FALSE(t.rows.empty()) << r.file("table") << r.file("err");
        for (const Row& row : t.rows) {
            EXPECT_EQ("not tested", row.cls()) << row.cpu();
            EXPECT_EQ(c.meaning, row.meaning()) << row.cpu();
        }
        std::string listed = two_cpus();
        if (size_t comma = listed.find(','); comma != std::string::npos) listed.replace(comma, 1, ", ");
        EXPECT_EQ("not tested: " + listed, t.footer.back());
        std::string prom = r.file("m.prom");
        EXPECT_TRUE(has(prom, "zarvel_cpu_tested{cpu=\"0\"} 0\n")) << prom;
        EXPECT_FALSE(has(prom, "zarvel_cpu_fault{cpu=")) << prom;
    }
}

TEST(SweepClasses, NotRootSaysSoInOneLineAndTestsNothing) {
    e2e::Run r = e2e::sandbox("chmod 777 $OUT; as_user $STAGE/bin/tolmk sweep --kmsg none --json $OUT/j --prom "
                              "$OUT/m.prom -- -o count=2,size=16 > $OUT/table 2> $OUT/err" + std::string(after));
    EXPECT_EQ((std::vector<std::string>{"code=2", "0"}), e2e::lines(r.out)) << r.file("err");
    EXPECT_EQ("tolmk: not root: zarvel tests only as the superuser, so nothing tested (run tolmk sweep as root)\n",
              r.file("err"));
    EXPECT_EQ("", r.file("table"));
    EXPECT_EQ("", r.file("j") + r.file("m.prom"));
}

TEST(SweepClasses, AnAbsentProcessorIsNotTestedWhileTheOthersPass) {
    e2e::Run r = e2e::sandbox("$STAGE/bin/tolmk sweep --kmsg none --cpus 0,65535 --json $OUT/j -- -o count=2,size=16 "
                              "> $OUT/table 2> $OUT/err" + std::string(after) + validate_json);
    EXPECT_EQ((std::vector<std::string>{"code=2", "0"}), e2e::lines(r.out)) << r.file("err");
    Table t = parse_table(r.file("table"));
    ASSERT_EQ(2u, t.rows.size()) << r.file("table");
    EXPECT_EQ("good", t.rows[0].cls());
    EXPECT_EQ((std::vector<std::string>{"65535", "2", "not tested", "not tested", "1", "5",
                                        "processor refused, or not bound", "-",
                                        "\"Cannot run bound to processor 65535: Invalid argument.\""}),
              t.rows[1].cells);
    // MEANING says why; the row says it once.
    EXPECT_EQ((std::vector<std::string>{}), t.rows[1].details);
    EXPECT_EQ("not tested: 65535", t.footer.back());
    EXPECT_TRUE(has(r.file("j"), "\"faulty\":[],\"not_tested_processors\":[65535]")) << r.file("j");
}

TEST(SweepClasses, AHangOnOneProcessorIsItsFaultAndIsEndedWithItsGroup) {
    const int bad = e2e::last_online_cpu();
    if (bad == 0) GTEST_SKIP() << "one processor: nothing to compare a hang with";
    // A hang is found within its timeout whether it sleeps or spins.
    for (bool spin : {false, true}) {
        SCOPED_TRACE(spin ? "spinning" : "sleeping");
        e2e::Run r = e2e::sandbox(hang_uncompress(std::to_string(bad), spin) +
                                  "$STAGE/bin/tolmk sweep --kmsg none --timeout 3 --cpus " + two_cpus() +
                                  " --json $OUT/j -- -o count=2,size=16 > $OUT/table 2> $OUT/err" + after +
                                  validate_json);
        // Nothing left running, no work file left behind.
        EXPECT_EQ((std::vector<std::string>{"code=1", "0"}), e2e::lines(r.out)) << r.file("table") << r.file("err");
        Table t = parse_table(r.file("table"));
        ASSERT_EQ(2u, t.rows.size()) << r.file("table");
        EXPECT_EQ("good", t.rows[0].cls());
        const Row& hung = t.rows[1];
        EXPECT_EQ("fault", hung.cls());
        EXPECT_EQ("hung", hung.verdict());
        EXPECT_EQ("SIGKILL", hung.exit());
        EXPECT_EQ("hung: no progress for 3 s, ended", hung.meaning());
        ASSERT_EQ(2u, hung.details.size()) << r.file("table");
        EXPECT_EQ("fault: hung: no progress for 3 s, ended, while other processors did fine", hung.details[0]);
        EXPECT_EQ(0u, hung.details[1].rfind("last record: \"Running 2 passes of subtest CUC", 0)) << hung.details[1];
        EXPECT_TRUE(has(r.file("j"), "\"hung\":true")) << r.file("j");
    }
}

TEST(SweepClasses, BusyLoopsOfAnotherUserOnTheProcessorAreNeverItsFault) {
    // A processor in the middle, which the other cases (on 0 and the last)
    // do not use: the loops would starve their hangs too.
    const std::vector<int> cpus = online_cpus();
    if (cpus.size() < 2) GTEST_SKIP() << "one processor: nothing to compare with";
    const int bad = cpus[cpus.size() / 2];
    // A hundred loops of an ordinary user bound to the processor under
    // test take nearly all of it; with little work the instance may still
    // end in time, with more it cannot before its cap (four times the
    // timeout): good or starved, never a fault.
    for (const char* work : {"count=2,size=16", "count=10,size=1024"}) {
        SCOPED_TRACE(work);
        e2e::Run r = e2e::sandbox("bad=" + std::to_string(bad) + R"sh(
            for i in $(seq 100); do as_user taskset -c $bad sh -c 'while :; do :; done' & done
            for i in $(seq 600); do [ "$(ps -u 65534 -o stat= | grep -c '^R')" -ge 100 ] && break; sleep 0.05; done
            $STAGE/bin/tolmk sweep --kmsg none --timeout 3 --cpus 0,$bad --json $OUT/j -- -o )sh" +
                                  std::string(work) + R"sh( > $OUT/table 2> $OUT/err
            code=$?
            as_user kill -KILL -1
            wait
            (exit $code))sh" + after + validate_json);
        std::vector<std::string> out = e2e::lines(r.out);
        ASSERT_FALSE(out.empty());
        EXPECT_TRUE(out[0] == "code=0" || out[0] == "code=2") << r.file("table") << r.file("err");
        EXPECT_EQ((std::vector<std::string>{"0"}), std::vector<std::string>(out.begin() + 1, out.end()));
        Table t = parse_table(r.file("table"));
        ASSERT_EQ(2u, t.rows.size()) << r.file("table");
        for (const Row& row : t.rows) {
            SCOPED_TRACE(row.cpu());
            if (row.cls() == "good") continue;
            EXPECT_EQ("not tested", row.cls()) << r.file("table") << r.file("j");
            ASSERT_FALSE(row.details.empty());
            EXPECT_EQ("not tested: starved by other load on cpu " + row.cpu(), row.details[0]);
        }
        EXPECT_FALSE(has(r.file("j"), "\"class\":\"fault\"")) << r.file("j");
    }
}

// Busy loops of an ordinary user bound to one processor, started and
// running before the sweep: LOOPS of them on $on.
std::string busy_loops(const std::string& on, int loops) {
    return "for i in $(seq " + std::to_string(loops) + "); do as_user taskset -c " + on +
           " sh -c 'while :; do :; done' & done\n"
           "for i in $(seq 600); do [ \"$(ps -u 65534 -o stat= | grep -c '^R')\" -ge " + std::to_string(loops) +
           " ] && break; sleep 0.05; done\n";
}
const char* const loops_end = "code=$?\nas_user kill -KILL -1\nwait\n(exit $code)";

TEST(SweepClasses, AHangIsAFaultHoweverMuchOtherLoadThereIs) {
    // The processor in the middle, as the case above, and processor 0.
    const std::vector<int> cpus = online_cpus();
    if (cpus.size() < 3) GTEST_SKIP() << "too few processors: the loops would be on processor 0";
    const std::string bad = std::to_string(cpus[cpus.size() / 2]);
    struct Case {
        const char* what;
        int loops;
        bool on_bad;  // the loops on the hang's processor, else on processor 0
        bool spin;
        const char* work;
    } cases[] = {
        // The tool spins: it gets its share of the processor, and does
        // nothing with it.
        {"a spinning hang beside one busy loop", 1, true, true, "count=2,size=16"},
        {"a spinning hang beside three busy loops", 3, true, true, "count=2,size=16"},
        {"a spinning hang beside eight busy loops", 8, true, true, "count=2,size=16"},
        // The other processor starved (good or "starved", no processor
        // "did fine" then): it progressed, so the hang is still the bad one's.
        {"a sleeping hang while the other processor is starved", 100, false, false, "count=10,size=1024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Run r = e2e::sandbox(hang_uncompress(bad, c.spin) + busy_loops(c.on_bad ? bad : "0", c.loops) +
                                  "$STAGE/bin/tolmk sweep --kmsg none --timeout 3 --cpus 0," + bad +
                                  " --json $OUT/j -- -o " + c.work + " > $OUT/table 2> $OUT/err\n" + loops_end +
                                  after + validate_json);
        EXPECT_EQ((std::vector<std::string>{"code=1", "0"}), e2e::lines(r.out)) << r.file("table") << r.file("err");
        Table t = parse_table(r.file("table"));
        ASSERT_EQ(2u, t.rows.size()) << r.file("table");
        const Row& hung = t.rows[1];
        EXPECT_EQ("fault", hung.cls()) << r.file("table");
        EXPECT_EQ("hung", hung.verdict());
        EXPECT_EQ("hung: no progress for 3 s, ended", hung.meaning());
        const Row& other = t.rows[0];
        if (other.cls() != "good") {
            EXPECT_EQ("not tested", other.cls()) << r.file("table");
            ASSERT_FALSE(other.details.empty());
            EXPECT_EQ("not tested: starved by other load on cpu 0", other.details[0]);
        }
    }
}

TEST(SweepClasses, ARetestWithoutTimeOrCutShortTellsNothing) {
    if (e2e::last_online_cpu() == 0) GTEST_SKIP() << "one processor";
    const std::string bad = std::to_string(e2e::last_online_cpu());
    // A hang is told 3 s after the look that sees the tools start: never
    // before 4 s, so by then a retest cannot be told within an 8 s limit.
    e2e::Run r = e2e::sandbox(hang_uncompress(bad) + "$STAGE/bin/tolmk sweep --kmsg none --timeout 3 --retest 2 "
                              "--limit 8 --cpus " + two_cpus() + " --json $OUT/j -- -o count=2,size=16 > $OUT/table "
                              "2> $OUT/err" + after + validate_json);
    EXPECT_EQ((std::vector<std::string>{"code=2", "0"}), e2e::lines(r.out)) << r.file("table") << r.file("err");
    Table t = parse_table(r.file("table"));
    const Row* row = t.cpu(std::stoi(bad));
    ASSERT_NE(nullptr, row) << r.file("table");
    EXPECT_EQ("not tested", row->cls());
    EXPECT_EQ((std::vector<std::string>{"not tested: not retested: no time left; hung: no progress for 3 s, ended",
                                        "last record: \"Running 2 passes of subtest CUC (pass 1).\"",
                                        "retest 1 of 2: exit -, not retested: no time left",
                                        "retest 2 of 2: exit -, not retested: no time left"}),
              row->details);
    EXPECT_EQ("good", t.rows[0].cls());
    EXPECT_TRUE(has(r.file("j"), "\"result\":\"not run\"")) << r.file("j");

    // A signal during the retest: it did not run, the hang is no fault yet.
    r = e2e::sandbox(std::string("stub_tool /usr/bin/uncompress '") + bound_cpu + "\n[ \"$cpus\" = " + bad +
                     " ] || exec /mnt/.stubs/uncompress.real \"$@\"\necho >> /mnt/.stubs/hangs\nexec sleep 1000'\n"
                     "$STAGE/bin/tolmk sweep --kmsg none --timeout 3 --retest 1 --cpus " + two_cpus() +
                     " --json $OUT/j -- -o count=2,size=16 > $OUT/table 2> $OUT/err & pid=$!\n"
                     "for i in $(seq 600); do [ \"$(wc -l < $STUBS/hangs 2>/dev/null)\" = 2 ] && break; sleep 0.05; done\n"
                     "kill -TERM $pid; wait $pid" + after + validate_json);
    EXPECT_EQ((std::vector<std::string>{"code=143", "0"}), e2e::lines(r.out)) << r.file("table") << r.file("err");
    t = parse_table(r.file("table"));
    row = t.cpu(std::stoi(bad));
    ASSERT_NE(nullptr, row) << r.file("table");
    EXPECT_EQ("not tested", row->cls());
    ASSERT_FALSE(row->details.empty());
    const std::string& why = row->details[0];
    EXPECT_EQ(0u, why.rfind("not tested: not run: its retest was ended (", 0)) << why;
    EXPECT_TRUE(why.ends_with("); hung: no progress for 3 s, ended")) << why;
}

TEST(SweepClasses, TheLimitEndsTheInstancesStillRunning) {
    if (e2e::last_online_cpu() == 0) GTEST_SKIP() << "one processor";
    const std::string bad = std::to_string(e2e::last_online_cpu());
    e2e::Run r = e2e::sandbox(hang_uncompress(bad) + "$STAGE/bin/tolmk sweep --kmsg none --timeout 30 --limit 2 "
                              "--cpus " + two_cpus() + " --json $OUT/j -- -o count=2,size=16 > $OUT/table 2> $OUT/err" +
                              after + validate_json);
    EXPECT_EQ((std::vector<std::string>{"code=2", "0"}), e2e::lines(r.out)) << r.file("table") << r.file("err");
    Table t = parse_table(r.file("table"));
    const Row* row = t.cpu(std::stoi(bad));
    ASSERT_NE(nullptr, row) << r.file("table");
    EXPECT_EQ("not tested", row->cls());
    EXPECT_EQ("the sweep did not end within its --limit of 2 s", row->meaning());
    EXPECT_EQ("good", t.rows[0].cls());
}

TEST(SweepClasses, TheHealthChecksDefaultsFindASpinningHangBesideABusyLoop) {
    const std::vector<int> cpus = online_cpus();
    if (cpus.size() < 3) GTEST_SKIP() << "too few processors: the loop would be on processor 0";
    const std::string bad = std::to_string(cpus[cpus.size() / 2]);
    // The shipped DURATION, TIMEOUT, RETEST and LIMIT (none set): the hang
    // is found in the first round and again in every retest.
    e2e::Run r = e2e::sandbox("mount -t tmpfs -o mode=755 tmpfs /var/lib\nmkdir -m 755 /run/hc\n"
                              "printf '%s\\n' CPUS=0," + bad + " SYSLOG=no LOCK_FILE=/run/hc/lock > /run/hc/conf\n" +
                              hang_uncompress(bad, true) + busy_loops(bad, 1) +
                              "$STAGE/bin/zarvel-healthcheck --config /run/hc/conf > $OUT/table 2> $OUT/err\n" +
                              loops_end + after);
    EXPECT_EQ((std::vector<std::string>{"code=1", "0"}), e2e::lines(r.out)) << r.file("table") << r.file("err");
    EXPECT_TRUE(has(r.file("err"), "zarvel-healthcheck: this host: fault: cpu " + bad + " (hung, confirmed: ")) << r.file("err");
    Table t = parse_table(r.file("table"));
    const Row* row = t.cpu(std::stoi(bad));
    ASSERT_NE(nullptr, row) << r.file("table");
    EXPECT_EQ("hung, confirmed", row->verdict());
}

TEST(SweepClasses, ToolsThatTheHostFailedLeaveTheProcessorNotTested) {
    const int bad = e2e::last_online_cpu();
    if (bad == 0) GTEST_SKIP() << "one processor: nothing to compare with";
    char nn[16];
    snprintf(nn, sizeof nn, "%02d", bad);
    struct Case {
        const char* what;
        std::string body;    // of compress on the bad processor
        std::string reason;  // its verdict's reason; "..." ends a prefix
    } cases[] = {
        {"the tool says the disk is full", "printf \"\\nwrite error on%s.Z: No space left on device\\n\" \"$2\" >&2\nexit 1",
         std::string("not tested: host: no space left in /tmp (write error on/tmp/zarvel.") + nn +
             ".P.Z: No space left on device)"},
        {"the tool says a fork failed", "echo \"bash: fork: Resource temporarily unavailable\" >&2\nexit 1",
         "not tested: host: no more processes (a fork failed) (bash: fork: Resource temporarily unavailable)"},
        // Says nothing, but leaves the work directory full.
        {"a full work directory", "cat /dev/zero > /tmp/fill 2>/dev/null\nexit 1",
         "not tested: host: no space left in /tmp (/tmp: ..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The sweep's own sized /tmp, or where it cannot make one a small
        // /tmp, so that filling it costs little; one instance at a time, so
        // that only the bad processor meets the full directory.
        e2e::Run r = e2e::sandbox("mount -t tmpfs -o size=4m,mode=1777 tmpfs /tmp\n" +
                                  compress_on(std::to_string(bad), c.body) +
                                  "$STAGE/bin/tolmk sweep --kmsg none --serial --cpus 0," + std::to_string(bad) +
                                  " --json $OUT/j --prom $OUT/m.prom -- -o count=2,size=16 > $OUT/table 2> $OUT/err\n"
                                  "echo \"code=$?\"\nrm -f /tmp/fill\n" + validate_json);
        EXPECT_EQ((std::vector<std::string>{"code=2"}), e2e::lines(r.out)) << r.file("table") << r.file("err");
        Table t = parse_table(r.file("table"));
        ASSERT_EQ(2u, t.rows.size()) << r.file("table");
        EXPECT_EQ("good", t.rows[0].cls());
        const Row& row = t.rows[1];
        EXPECT_EQ("not tested", row.cls());
        EXPECT_EQ("4", row.exit());  // 8005: zarvel's tool failure
        ASSERT_FALSE(row.details.empty()) << r.file("table");
        if (c.reason.size() > 3 && c.reason.compare(c.reason.size() - 3, 3, "...") == 0) {
            EXPECT_EQ(0u, row.details[0].rfind(c.reason.substr(0, c.reason.size() - 3), 0)) << row.details[0];
        } else {
            EXPECT_EQ(c.reason, row.details[0]);
        }
        EXPECT_TRUE(has(r.file("j"), "\"outcome\":\"host trouble\"")) << r.file("j");
        EXPECT_FALSE(has(r.file("m.prom"), "zarvel_cpu_fault{cpu=\"" + std::to_string(bad) + "\"} 1")) << r.file("m.prom");
    }
}

TEST(SweepClasses, TheSameFailureOnEveryProcessorIsTheHosts) {
    if (e2e::last_online_cpu() == 0) GTEST_SKIP() << "one processor";
    // A hang is ended after a few seconds; a run that ends by itself gets
    // the default timeout, so that a busy machine cannot make it a hang.
    struct Case {
        const char* what;
        std::string stub;
        const char* timeout;
        int code;
        std::string cls, verdict;
        std::string reason;
    } cases[] = {
        {"a hang everywhere", hang_uncompress("ALL"), "--timeout 5 ", 2, "not tested", "not tested",
         "not tested: hung: no progress for 5 s, ended: the same failure on every processor tested, the host's"},
        {"a data difference everywhere", flip_uncompress("ALL"), "", 1, "fault", "data error (host)",
         "fault: CUC data difference; a data difference on every processor tested points at the host (memory, "
         "tools), not at this processor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Run r = e2e::sandbox(c.stub + "$STAGE/bin/tolmk sweep --kmsg none " + c.timeout + "--cpus " + two_cpus() +
                                  " --prom $OUT/m.prom -- -o count=2,size=16 > $OUT/table 2> $OUT/err" + after);
        EXPECT_EQ("code=" + std::to_string(c.code), e2e::lines(r.out).at(0)) << r.file("table") << r.file("err");
        Table t = parse_table(r.file("table"));
        ASSERT_EQ(2u, t.rows.size()) << r.file("table");
        for (const Row& row : t.rows) {
            EXPECT_EQ(c.cls, row.cls());
            EXPECT_EQ(c.verdict, row.verdict());
            ASSERT_FALSE(row.details.empty());
            EXPECT_EQ(c.reason, row.details[0]);
        }
        EXPECT_TRUE(has(r.file("m.prom"), "zarvel_sweep_host_fault 1\n")) << r.file("m.prom");
    }
}

TEST(SweepClasses, RetestsTellConfirmedFromIntermittent) {
    if (e2e::last_online_cpu() == 0) GTEST_SKIP() << "one processor";
    const std::string bad = std::to_string(e2e::last_online_cpu());
    // The second wrapper flips only the first time it runs on processor bad.
    std::string once = flip_uncompress(bad);
    once.insert(once.find("f=/mnt/.stubs/u.$$"), "[ -e /mnt/.stubs/flipped ] && exec /mnt/.stubs/uncompress.real \"$@\"\n"
                                              "touch /mnt/.stubs/flipped\n");
    // A compress that crashes the first time it runs on processor bad.
    const std::string crash_once = compress_on(
        bad, "[ -e /mnt/.stubs/crashed ] && exec /mnt/.stubs/compress.real \"$@\"\ntouch /mnt/.stubs/crashed\nkill -SEGV $$");
    struct Case {
        std::string stub;
        std::string verdict;
        size_t retests;
        int code = 1;
        std::string reason = "";  // the first detail line, when it is checked
    } cases[] = {
        {flip_uncompress(bad), "data error, confirmed", 2},
        // A data difference is evidence even when it does not come back.
        {once, "data error, intermittent (0 of 2)", 2},
        // A crash that does not come back is not.
        {crash_once, "not tested", 2, 2, "not tested: a crash that did not come back in 2 retests"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        e2e::Run r = e2e::sandbox(c.stub + "$STAGE/bin/tolmk sweep --kmsg none --retest 2 --cpus " + two_cpus() +
                                  " --json $OUT/j -- -o count=2,size=16 > $OUT/table 2> $OUT/err" + after +
                                  validate_json);
        EXPECT_EQ((std::vector<std::string>{"code=" + std::to_string(c.code), "0"}), e2e::lines(r.out))
            << r.file("err");
        Table t = parse_table(r.file("table"));
        const Row* row = t.cpu(std::stoi(bad));
        ASSERT_NE(nullptr, row) << r.file("table");
        EXPECT_EQ(c.verdict, row->verdict());
        size_t retests = 0;
        for (const std::string& d : row->details) retests += d.rfind("retest ", 0) == 0 && has(d, " of 2: exit ");
        EXPECT_EQ(c.retests, retests) << r.file("table");
        if (!c.reason.empty()) {
            ASSERT_FALSE(row->details.empty());
            EXPECT_EQ(c.reason, row->details[0]);
        }
        // The good processor is not retested.
        EXPECT_EQ("good", t.rows[0].verdict());
        EXPECT_TRUE(has(r.file("err"), "retesting the processors with a fault, 2 times each")) << r.file("err");
    }
}

TEST(SweepClasses, TheBudgetIsHonouredWithinOneRound) {
    e2e::Run r = e2e::sandbox("$STAGE/bin/tolmk sweep --kmsg none --duration 3 --cpus " + two_cpus() +
                              " --json $OUT/j -- -o count=2,size=16 > $OUT/table 2> $OUT/err" + after + validate_json +
                              R"sh(
python3 - "$OUT/j" <<'PY'
import json, sys
budget = None
for line in open(sys.argv[1], encoding='utf-8'):
    o = json.loads(line)
    if o['kind'] == 'header':
        budget = o['duration_budget']
    elif o['kind'] == 'verdict':
        rounds = o['round_list']
        longest = max(r['seconds'] for r in rounds)
        late = [r for r in rounds if r['start'] > budget]
        ends = max(r['start'] + r['seconds'] for r in rounds)
        # The rounds that passed are folded into the counts; the last is held.
        held = 'held' if len(rounds) + o['rounds_folded'] == o['rounds'] and len(rounds) <= 2 else 'all'
        # Room for a busy machine: the last round may end a second late.
        print('cpu %d: rounds %s, late %d, over %s, %s' % (o['processor'], 'many' if o['rounds'] >= 2 else o['rounds'],
              len(late), 'yes' if ends > budget + longest + 1.0 else 'no', held))
    elif o['kind'] == 'summary':
        print('took', 'enough' if o['duration_seconds'] >= budget else o['duration_seconds'])
PY
)sh");
    std::vector<std::string> out = e2e::lines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ("code=0", out[0]) << r.file("err");
    for (const std::string& l : out)
        if (l.rfind("cpu ", 0) == 0) {
            EXPECT_TRUE(has(l, ": rounds many, late 0, over no, held")) << l;
        }
    EXPECT_EQ("took enough", out.back());
    Table t = parse_table(r.file("table"));
    for (const Row& row : t.rows) EXPECT_GE(std::stoi(row.rounds()), 2) << row.cpu();
}

TEST(SweepClasses, KernelHardwareErrorsAreShownAsEvidence) {
    // Real record lines: machine checks naming processor 0 (the core's and
    // the AMD decoder's, with a line of the same record), records that name
    // no processor (a notice, a memory controller's EDAC line, an APEI
    // header), and lines that are no hardware error at all (a process named
    // "mce: cpu 0" that crashed, one named like a memory controller's EDAC
    // record, a thermal throttle).
    e2e::Run r = e2e::sandbox(R"sh(
        printf '%s\n' 'boot line' \
            'mce: [Hardware Error]: CPU 0: Machine Check: 0 Bank 5: bea0000000000108' \
            'mce: [Hardware Error]: TSC 2b3ea3d0c9d6 ADDR 3f0fd000 MISC 8c' \
            'mce: [Hardware Error]: Machine check events logged' \
            '6,2345,123456,-;mce: cpu 0[4242]: segfault at 0 ip 0000000000401126 sp 00007ffc3c0f4b30 error 6 in a.out[401000+1000] likely on CPU 0 (core 0, socket 0)' \
            '4,555,777,-;mce: CPU0: Core temperature above threshold, cpu clock throttled (total events = 1)' \
            '6,2346,123457,-;EDAC MC0: 1 CE [4243]: segfault at 0 ip 0000000000401126 sp 00007ffc3c0f4b30 error 6 in a.out[401000+1000] likely on CPU 0 (core 0, socket 0)' \
            'EDAC MC0: 1 CE memory read error on CPU_SrcID#0_Ha#0_Chan#1_DIMM#0 (channel:1 slot:0 page:0x4d0d9 offset:0x0 grain:32 syndrome:0x0 - area:DRAM err_code:0001:0091 socket:0 ha:0 channel_mask:2 rank:1)' \
            '{1}[Hardware Error]: Hardware error from APEI Generic Hardware Error Source: 0' \
            '[Hardware Error]: CPU:0 (17:31:0) MC3_STATUS[Over|CE|MiscV|AddrV|-|-|SyndV|-|-|-]: 0xdc2040000000011b' \
            > /tmp/kmsg
        $STAGE/bin/tolmk sweep --kmsg /tmp/kmsg --cpus 0 --json $OUT/j --prom $OUT/m.prom -- -o count=2,size=16 > $OUT/table 2> $OUT/err
        echo "code=$?"
    )sh" + std::string(validate_json));
    EXPECT_EQ((std::vector<std::string>{"code=0"}), e2e::lines(r.out)) << r.file("err");
    Table t = parse_table(r.file("table"));
    ASSERT_EQ(1u, t.rows.size());
    EXPECT_EQ("good", t.rows[0].cls());
    EXPECT_EQ("good, but the kernel logged hardware errors", t.rows[0].verdict());
    EXPECT_EQ((std::vector<std::string>{
                  "kernel: mce: [Hardware Error]: CPU 0: Machine Check: 0 Bank 5: bea0000000000108",
                  "kernel: mce: [Hardware Error]: TSC 2b3ea3d0c9d6 ADDR 3f0fd000 MISC 8c",
                  "kernel: [Hardware Error]: CPU:0 (17:31:0) MC3_STATUS[Over|CE|MiscV|AddrV|-|-|SyndV|-|-|-]: "
                  "0xdc2040000000011b"}),
              t.rows[0].details);
    std::vector<std::string> host;
    for (const std::string& l : t.footer)
        if (l.rfind("kernel (no processor named): ", 0) == 0) host.push_back(l.substr(29));
    EXPECT_EQ((std::vector<std::string>{
                  "mce: [Hardware Error]: Machine check events logged",
                  "EDAC MC0: 1 CE memory read error on CPU_SrcID#0_Ha#0_Chan#1_DIMM#0 (channel:1 slot:0 page:0x4d0d9 "
                  "offset:0x0 grain:32 syndrome:0x0 - area:DRAM err_code:0001:0091 socket:0 ha:0 channel_mask:2 "
                  "rank:1)",
                  "{1}[Hardware Error]: Hardware error from APEI Generic Hardware Error Source: 0"}),
              host)
        << r.file("table");
    EXPECT_TRUE(has(r.file("m.prom"), "zarvel_cpu_kernel_hardware_errors{cpu=\"0\"} 3\n")) << r.file("m.prom");
    EXPECT_TRUE(has(r.file("j"), "\"kernel_count\":3,")) << r.file("j");
    EXPECT_TRUE(has(r.file("j"), "\"host_kernel_count\":3,")) << r.file("j");
    EXPECT_FALSE(has(r.file("j"), "[4243]")) << r.file("j");
    EXPECT_FALSE(has(r.file("table"), "[4243]")) << r.file("table");
    EXPECT_FALSE(has(r.file("j"), "segfault")) << r.file("j");
}

TEST(SweepClasses, JsonOnStandardOutputPutsTheTableOnStandardError) {
    e2e::Run r = e2e::sandbox(R"sh(
        cd $OUT
        $STAGE/bin/tolmk sweep --kmsg none --cpus 0 --json - -- -o count=2,size=16 > $OUT/j 2> $OUT/err
        echo "code=$?"
        ls $OUT
    )sh" + std::string(validate_json));
    std::vector<std::string> out = e2e::lines(r.out);
    EXPECT_EQ("code=0", out.at(0)) << r.file("err");
    EXPECT_FALSE(has(r.out, "\n-\n")) << r.out;  // no file named "-"
    EXPECT_FALSE(has(r.file("j"), "CPU  INST")) << r.file("j");
    Table t = parse_table(r.file("err"));
    ASSERT_EQ(1u, t.rows.size()) << r.file("err");
    EXPECT_EQ("good", t.rows[0].cls());
}

TEST(SweepClasses, InstancesStartWithDefaultSignalsWhateverTheSweepInherited) {
    // A stand-in for zarvel that writes what it was started with.
    const std::string stand_in = R"sh(
        mkdir /tmp/bin
        printf '#!/bin/sh\ngrep -E "^Sig(Blk|Ign)" /proc/self/status > $OUT/signals.$$\n' > /tmp/bin/show
        chmod 755 /tmp/bin/show
)sh";
    struct Case {
        const char* what;
        const char* start;
    } cases[] = {
        {"ignored", "python3 -c 'import os, signal, sys\n"
                    "for s in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT): signal.signal(s, signal.SIG_IGN)\n"
                    "os.execv(sys.argv[1], sys.argv[1:])' "},
        {"blocked", "python3 -c 'import os, signal, sys\n"
                    "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGQUIT})\n"
                    "os.execv(sys.argv[1], sys.argv[1:])' "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Run r = e2e::sandbox(stand_in + c.start +
                                  "$STAGE/bin/tolmk sweep --kmsg none --cpus 0 --zarvel /tmp/bin/show > $OUT/table 2> $OUT/err\n"
                                  "echo \"code=$?\"\ncat $OUT/signals.*\n");
        EXPECT_EQ((std::vector<std::string>{"code=2", "SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}),
                  e2e::lines(r.out))
            << r.file("err");
    }
}

TEST(SweepClasses, WithPathUnsetAProgramIsLookedUpAsExecvpDoes) {
    e2e::Run r = e2e::sandbox(R"sh(
        env -u PATH $STAGE/bin/tolmk sweep --kmsg none --cpus 0 --zarvel true > $OUT/table 2> $OUT/err
        echo "code=$?"
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=2"}), e2e::lines(r.out)) << r.file("err");
    Table t = parse_table(r.file("table"));
    ASSERT_EQ(1u, t.rows.size()) << r.file("table") << r.file("err");
    // It ran (and, sending nothing, tested nothing).
    EXPECT_EQ("0", t.rows[0].exit());
    EXPECT_EQ("exit 0, but no pass was run", t.rows[0].meaning());
}

}  // namespace

namespace {

TEST(SweepClasses, AKilledSweepTakesItsInstancesWithIt) {
    // Processor 0's uncompress says it is running, then never ends; the
    // sweep is then killed outright and can clean nothing up itself.
    e2e::Run r = e2e::sandbox(R"sh(
        mkdir -p $STUBS; mkfifo $STUBS/ready
        stub_tool /usr/bin/uncompress 'echo ready > /mnt/.stubs/ready; exec sleep 1000'
        $STAGE/bin/tolmk sweep --kmsg none --cpus 0 -- -o count=2,size=16 > $OUT/table 2> $OUT/err &
        pid=$!
        read x < $STUBS/ready
        kill -KILL $pid
        wait $pid
        echo "code=$?"
        # The instance and its tool end by their parent-death signals; wait
        # (bounded) until nothing is left.
        for i in $(seq 200); do [ -z "$(leftovers)" ] && break; sleep 0.05; done
        leftovers
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=137"}), e2e::lines(r.out)) << r.file("err");
}

}  // namespace

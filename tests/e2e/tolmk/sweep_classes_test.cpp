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
        {"not root", "chmod 777 $OUT\n", "as_user ", "not the superuser"},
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
    EXPECT_EQ((std::vector<std::string>{"not tested: processor refused, or not bound"}), t.rows[1].details);
    EXPECT_EQ("not tested: 65535", t.footer.back());
    EXPECT_TRUE(has(r.file("j"), "\"faulty\":[],\"not_tested_processors\":[65535]")) << r.file("j");
}

TEST(SweepClasses, AHangOnOneProcessorIsItsFaultAndIsEndedWithItsGroup) {
    const int bad = e2e::last_online_cpu();
    if (bad == 0) GTEST_SKIP() << "one processor: nothing to compare a hang with";
    e2e::Run r = e2e::sandbox(hang_uncompress(std::to_string(bad)) +
                              "$STAGE/bin/tolmk sweep --kmsg none --timeout 1 --cpus " + two_cpus() +
                              " --json $OUT/j -- -o count=2,size=16 > $OUT/table 2> $OUT/err" + after + validate_json);
    // Nothing left running, no work file left behind.
    EXPECT_EQ((std::vector<std::string>{"code=1", "0"}), e2e::lines(r.out)) << r.file("table") << r.file("err");
    Table t = parse_table(r.file("table"));
    ASSERT_EQ(2u, t.rows.size()) << r.file("table");
    EXPECT_EQ("good", t.rows[0].cls());
    const Row& hung = t.rows[1];
    EXPECT_EQ("fault", hung.cls());
    EXPECT_EQ("hung", hung.verdict());
    EXPECT_EQ("SIGKILL", hung.exit());
    EXPECT_EQ("hung: still running after 1 s, ended", hung.meaning());
    ASSERT_EQ(2u, hung.details.size()) << r.file("table");
    EXPECT_EQ("fault: hung: still running after 1 s, ended, while other processors did fine", hung.details[0]);
    EXPECT_EQ(0u, hung.details[1].rfind("last record: \"Running 2 passes of subtest CUC", 0)) << hung.details[1];
    EXPECT_TRUE(has(r.file("j"), "\"hung\":true")) << r.file("j");
}

TEST(SweepClasses, TheSameFailureOnEveryProcessorIsTheHosts) {
    if (e2e::last_online_cpu() == 0) GTEST_SKIP() << "one processor";
    struct Case {
        const char* what;
        std::string stub;
        int code;
        std::string cls, verdict;
        std::string reason;
    } cases[] = {
        {"a hang everywhere", hang_uncompress("ALL"), 2, "not tested", "not tested",
         "not tested: hung: still running after 1 s, ended: the same failure on every processor tested, the host's"},
        {"a data difference everywhere", flip_uncompress("ALL"), 1, "fault", "data error (host)",
         "fault: CUC data difference; a data difference on every processor tested points at the host (memory, "
         "tools), not at this processor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Run r = e2e::sandbox(c.stub + "$STAGE/bin/tolmk sweep --kmsg none --timeout 1 --cpus " + two_cpus() +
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
    struct Case {
        std::string stub;
        std::string verdict;
        size_t retests;
    } cases[] = {
        {flip_uncompress(bad), "data error, confirmed", 2},
        {once, "data error, intermittent (0 of 2)", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        e2e::Run r = e2e::sandbox(c.stub + "$STAGE/bin/tolmk sweep --kmsg none --retest 2 --cpus " + two_cpus() +
                                  " --json $OUT/j -- -o count=2,size=16 > $OUT/table 2> $OUT/err" + after +
                                  validate_json);
        EXPECT_EQ((std::vector<std::string>{"code=1", "0"}), e2e::lines(r.out)) << r.file("err");
        Table t = parse_table(r.file("table"));
        const Row* row = t.cpu(std::stoi(bad));
        ASSERT_NE(nullptr, row) << r.file("table");
        EXPECT_EQ(c.verdict, row->verdict());
        size_t retests = 0;
        for (const std::string& d : row->details) retests += d.rfind("retest ", 0) == 0 && has(d, " of 2: exit ");
        EXPECT_EQ(c.retests, retests) << r.file("table");
        // The good processor is not retested.
        EXPECT_EQ("good", t.rows[0].verdict());
        EXPECT_TRUE(has(r.file("err"), "retesting the processors with a fault, 2 times each")) << r.file("err");
    }
}

TEST(SweepClasses, TheBudgetIsHonouredWithinOneRound) {
    e2e::Run r = e2e::sandbox("$STAGE/bin/tolmk sweep --kmsg none --duration 1.5 --cpus " + two_cpus() +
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
        print('cpu %d: rounds %s, late %d, over %s' % (o['processor'], 'many' if len(rounds) >= 3 else len(rounds),
              len(late), 'yes' if ends > budget + longest + 0.2 else 'no'))
    elif o['kind'] == 'summary':
        print('took', 'enough' if o['duration_seconds'] >= budget else o['duration_seconds'])
PY
)sh");
    std::vector<std::string> out = e2e::lines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ("code=0", out[0]) << r.file("err");
    for (const std::string& l : out)
        if (l.rfind("cpu ", 0) == 0) {
            EXPECT_TRUE(has(l, ": rounds many, late 0, over no")) << l;
        }
    EXPECT_EQ("took enough", out.back());
    Table t = parse_table(r.file("table"));
    for (const Row& row : t.rows) EXPECT_GE(std::stoi(row.rounds()), 3) << row.cpu();
}

TEST(SweepClasses, KernelHardwareErrorsAreShownAsEvidence) {
    e2e::Run r = e2e::sandbox(R"sh(
        printf '%s\n' 'boot line' 'mce: [Hardware Error]: CPU 0: Machine Check: 0 Bank 5: bea0000000000108' \
            'mce: [Hardware Error]: Machine check events logged' > /tmp/kmsg
        $STAGE/bin/tolmk sweep --kmsg /tmp/kmsg --cpus 0 --json $OUT/j --prom $OUT/m.prom -- -o count=2,size=16 > $OUT/table 2> $OUT/err
        echo "code=$?"
    )sh" + std::string(validate_json));
    EXPECT_EQ((std::vector<std::string>{"code=0"}), e2e::lines(r.out)) << r.file("err");
    Table t = parse_table(r.file("table"));
    ASSERT_EQ(1u, t.rows.size());
    EXPECT_EQ("good", t.rows[0].cls());
    EXPECT_EQ("good, but the kernel logged hardware errors", t.rows[0].verdict());
    EXPECT_EQ((std::vector<std::string>{"kernel: mce: [Hardware Error]: CPU 0: Machine Check: 0 Bank 5: "
                                        "bea0000000000108"}),
              t.rows[0].details);
    EXPECT_TRUE(has(r.file("table"), "kernel (no processor named): mce: [Hardware Error]: Machine check events logged"));
    EXPECT_TRUE(has(r.file("m.prom"), "zarvel_cpu_kernel_hardware_errors{cpu=\"0\"} 1\n")) << r.file("m.prom");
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

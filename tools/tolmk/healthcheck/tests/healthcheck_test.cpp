// The pure parts of the health check: the drain reason that fits sinfo -R,
// whose reason a node carries, the node's state as scontrol shows it, the
// settings lines, the state's round trip and what a sweep records in it,
// and the metrics file made from the state.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "healthcheck/budget.h"
#include "healthcheck/metrics_file.h"
#include "healthcheck/settings.h"
#include "healthcheck/slurm.h"
#include "healthcheck/state.h"
#include "sweep_result.h"

namespace hc = tolmk::healthcheck;

namespace {

// The cases step through the fallbacks. A processor list with runs folded, such as 8-15, is used
// while it fits, then a bare count, and a host fault replaces both. "zarvel: cpu 100,200" takes 19
// characters, while a third processor would make it 23, so the reason becomes "zarvel: 3 cpus".
TEST(DrainReason, FitsTwentyColumnsForAnySet) {
    struct Case {
        std::vector<int> cpus;
        bool host;
        const char* reason;
    };
    // Odd numbers leave no run to fold into a range, so the list alone would take 21 characters
    // before the prefix is added.
    std::vector<int> nine = {1, 3, 5, 7, 9, 11, 13, 15, 17};
    std::vector<int> many;
    // Every second number below 4096 gives 2048 processors, none adjacent to another. The count
    // form has to fit with four digits too.
    for (int c = 0; c < 4096; c += 2) many.push_back(c);
    const Case cases[] = {
        {{10}, false, "zarvel: cpu 10"},
        {{10, 12}, false, "zarvel: cpu 10,12"},
        {{8, 9, 10, 11, 12, 13, 14, 15}, false, "zarvel: cpu 8-15"},
        {{100, 200}, false, "zarvel: cpu 100,200"},
        {{100, 200, 300}, false, "zarvel: 3 cpus"},
        {nine, false, "zarvel: 9 cpus"},
        {many, false, "zarvel: 2048 cpus"},
        {{0, 1}, true, "zarvel: host fault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        std::string r = hc::drain_reason(c.cpus, c.host);
        EXPECT_EQ(c.reason, r);
        // The exact text does not show that it fits, so each reason is also held against the limit
        // the header declares.
        EXPECT_LE(r.size(), hc::reason_columns);
    }
}

// Each case goes through parse_node first and reason_owner second. The owner comes from the reason
// and the state together, so the same words can have different owners. The "[user@time]" tail has
// to be gone from the parsed reason.
TEST(Node, StateReasonAndWhoseReasonItIs) {
    struct Case {
        const char* state;
        const char* reason_line;  // as scontrol shows it
        const char* reason;
        hc::ReasonOwner owner;
        // A DRAIN flag beside the base state makes a node drained, and DOWN alone does not. MIXED,
        // ALLOCATED and COMPLETING each mean a job is still there, even when the node is also
        // draining.
        bool drained, job;
    };
    const Case cases[] = {
        {"IDLE", "(null)", "", hc::ReasonOwner::none, false, false},
        {"IDLE+DRAIN", "zarvel: cpu 3 [root@2026-12-26T01:00:00]", "zarvel: cpu 3", hc::ReasonOwner::ours, true, false},
        {"IDLE+DRAIN", "operator: fan [root@2026-12-26T01:00:00]", "operator: fan", hc::ReasonOwner::other, true, false},
        // slurmctld's own, set as root like an operator's.
        {"DOWN+NOT_RESPONDING", "Not responding [root@2026-12-26T01:00:00]", "Not responding", hc::ReasonOwner::slurm,
         false, false},
        {"DOWN*", "Node unexpectedly rebooted [slurm@2026-12-26T01:00:00]", "Node unexpectedly rebooted",
         hc::ReasonOwner::slurm, false, false},
        // The same words on a node that is up are an operator's.
        {"IDLE+DRAIN", "Not responding [root@2026-12-26T01:00:00]", "Not responding", hc::ReasonOwner::other, true, false},
        {"MIXED+DRAIN", "x [root@2026-12-26T01:00:00]", "x", hc::ReasonOwner::other, true, true},
        {"ALLOCATED", "(null)", "", hc::ReasonOwner::none, false, true},
        {"IDLE+COMPLETING", "(null)", "", hc::ReasonOwner::none, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + c.reason_line);
        // State stands in the middle of a line with more fields after it, so its value must end at
        // the blank. Reason has a line to itself because its text contains blanks and runs to the
        // end of the line.
        std::string text = std::string("NodeName=n1 Arch=x86_64 CoresPerSocket=1\n   CPUAlloc=0 CPUTot=1\n   State=") +
                           c.state + " ThreadsPerCore=1 TmpDisk=0 Weight=1\n   Reason=" + c.reason_line + "\n";
        // A new NodeInfo for each case, so that a field the parser fails to set cannot pass on the
        // value of the case before.
        hc::NodeInfo n;
        ASSERT_TRUE(hc::parse_node(text, n));
        EXPECT_EQ(c.state, n.state);
        EXPECT_EQ(c.reason, n.reason);
        EXPECT_EQ(c.owner, hc::reason_owner(n));
        EXPECT_EQ(c.drained, n.drained());
        EXPECT_EQ(c.job, n.has_job());
    }
    hc::NodeInfo n;
    // A reply without a node record must be reported as a failure, not as a node with an empty
    // state.
    EXPECT_FALSE(hc::parse_node("Node n9 not found\n", n));
}

// SlurmdSpoolDir itself: slurm_conf_test.cpp.
TEST(Slurm, SpoolDirectoryAndStepSockets) {
    // The shape is node, underscore, job, dot, step, with an optional further number. 4294967294
    // does not fit a signed 32-bit integer, so the step must not be limited to that range.
    for (const char* yes : {"n1_5.0", "n1_12.4294967294", "node-3_7.1.0"}) EXPECT_TRUE(hc::step_socket_name(yes)) << yes;
    // Each name breaks one part of the shape: no underscore with numbers, no step, an empty node
    // name, an empty step, a job that is not a number, an empty middle part.
    for (const char* no : {"cred_state", "n1_5", "_5.0", "n1_5.", "n1_x.0", "n1_5..0"})
        EXPECT_FALSE(hc::step_socket_name(no)) << no;
    EXPECT_TRUE(hc::plain_node_name("n1.example-2_x"));
    // A leading dash could be taken for an option on a command line, and a blank, semicolon or
    // newline could split the name into more than one word or command. The empty name is refused
    // as well.
    for (const char* no : {"", "-n1", "n1 State=RESUME", "n1;x", "n1\n"}) EXPECT_FALSE(hc::plain_node_name(no)) << no;
}

// Errors start with the name passed in, here "f", and a line number counted from 1. In the SYSLOG
// case the first line is accepted and the second is the one reported.
TEST(Settings, LinesKeysAndValues) {
    struct Case {
        const char* text;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {"# comment\n\n  CPUS=0-3,8  \nDURATION=\nEVERY=600\nZARVEL_OPTIONS=\"-o count=2\"\n", ""},
        {"FOO=1\n", "f:1: unknown setting 'FOO'"},
        {"SYSLOG=no\nrun this\n", "f:2: not a KEY=VALUE line"},
        {"CPUS=0;touch /tmp/x\n", "f:1: CPUS='0;touch /tmp/x' is not a processor list such as 0-3,8"},
        {"DURATION=$(id)\n", "f:1: DURATION='$(id)' is not a number"},
        {"EVERY=-1\n", "f:1: EVERY='-1' is not a number"},
        {"LIMIT=0\n", "f:1: LIMIT must be at least 1"},
        {"PROM=zarvel.prom\n", "f:1: PROM='zarvel.prom' is not an absolute path"},
        {"SLURM=yes\n", "f:1: SLURM='yes' is neither auto nor no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        hc::Settings s;
        std::string error;
        // The expected result follows from the error text: an empty one means the text is
        // accepted, and error must then still be empty.
        EXPECT_EQ(c.error[0] == '\0', hc::parse_settings_text(s, c.text, "f", error));
        EXPECT_EQ(c.error, error);
    }
    hc::Settings s;
    std::string error;
    ASSERT_TRUE(hc::parse_settings_text(s, cases[0].text, "f", error));
    // The range 0-3 is expanded and 8 appended. The blanks around the CPUS line in the first case
    // do not get into the value.
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 8}), s.cpus.value());
    // An empty value unsets the setting, which differs from setting it to 0.
    EXPECT_FALSE(s.duration.has_value());
    EXPECT_EQ(600u, s.every);
    // The quotes around the value are dropped and the rest is split at the blank into separate
    // arguments.
    EXPECT_EQ((std::vector<std::string>{"-o", "count=2"}), hc::zarvel_options(s));
}

// The time needed is DURATION + (1 + RETEST) x (TIMEOUT + 2) + 3, and it may equal LIMIT. With the
// defaults, DURATION 17 needs 17 + 30 + 3 = 50 s and fits, while 18 needs 51 s and does not.
TEST(Settings, LimitHoldsAHangFoundAtTheEndWithEveryRetest) {
    struct Case {
        const char* text;   // over the defaults
        const char* error;  // empty: it fits
    };
    // An empty RETEST counts as no retests, so 20 + 1 x 17 + 3 = 40 s fits where two retests need
    // 74 s. With TIMEOUT unset, the sweep's default of 90.2 s gives 3 x 92.2 + 3 = 279.6 s. The
    // fraction must not be cut off: 279 is refused and 280 is accepted.
    const Case cases[] = {
        {"", ""},  // the defaults: 15 + 3 x (8 + 2) + 3 = 48 of 50 s
        {"DURATION=17\n", ""},
        {"DURATION=18\n",
         "LIMIT=50 s cannot hold a hang found at the end of the sweep and its retests: DURATION 18 + (1 + RETEST 2) x "
         "(TIMEOUT 8 + 2 s to tell a hang) + 3 s to start and end = 51 s; raise LIMIT, or lower DURATION, TIMEOUT or "
         "RETEST"},
        // What was shipped before: the retests of a late hang did not fit.
        {"DURATION=20\nTIMEOUT=15\n",
         "LIMIT=50 s cannot hold a hang found at the end of the sweep and its retests: DURATION 20 + (1 + RETEST 2) x "
         "(TIMEOUT 15 + 2 s to tell a hang) + 3 s to start and end = 74 s; raise LIMIT, or lower DURATION, TIMEOUT or "
         "RETEST"},
        {"DURATION=20\nTIMEOUT=15\nRETEST=\n", ""},
        {"DURATION=20\nTIMEOUT=15\nLIMIT=74\n", ""},
        // One round, the sweep's own timeout for the zarvel options.
        {"DURATION=\nTIMEOUT=\nLIMIT=279\nZARVEL_OPTIONS=-o count=2,size=16\n",
         "LIMIT=279 s cannot hold a hang found at the end of the sweep and its retests: DURATION 0 + (1 + RETEST 2) x "
         "(TIMEOUT 90.2 (the sweep's default) + 2 s to tell a hang) + 3 s to start and end = 279.6 s; raise LIMIT, or "
         "lower DURATION, TIMEOUT or RETEST"},
        {"DURATION=\nTIMEOUT=\nLIMIT=280\nZARVEL_OPTIONS=-o count=2,size=16\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        hc::Settings s;
        std::string error;
        // Parsing accepts every one of these texts, even those over budget. The budget depends on
        // several settings at once, so it is checked only after all of them are read.
        ASSERT_TRUE(hc::parse_settings_text(s, c.text, "f", error)) << error;
        EXPECT_EQ(c.error[0] == '\0', hc::budget_fits(s, error));
        EXPECT_EQ(c.error, error);
    }
}

// Builds a sweep from its end time and one verdict per processor. A text in cancelled marks a
// sweep that was ended early. The fixed fault reason comes back in the State test as the tail of
// fault_text.
tolmk::SweepResult result(double end, std::vector<std::pair<int, tolmk::Class>> verdicts, std::string cancelled = "") {
    hc_tests::ResultShape shape;
    shape.fault_reason = "CUC data difference";
    shape.cancelled = std::move(cancelled);
    return hc_tests::sweep_result(end, verdicts, shape);
}

// One State carries through the whole test and the sweeps are recorded in order of time, so each
// block depends on the ones before it.
TEST(State, AFaultStaysOnRecordThroughCleanSweepsUntilCleared) {
    using tolmk::Class;
    hc::State s;
    hc::record_sweep(s, result(100, {{0, Class::good}, {3, Class::fault}}));
    EXPECT_EQ(std::vector<int>{3}, s.faulty());
    EXPECT_EQ(100, s.sweep.end);
    // A sweep ended by a job: nothing tested, the fault stays, and it is not
    // the last sweep that ran to its end.
    hc::record_sweep(s, result(200, {{0, Class::not_tested}, {3, Class::not_tested}}, "a job started"));
    EXPECT_EQ(std::vector<int>{3}, s.faulty());
    EXPECT_EQ(100, s.sweep.end);
    EXPECT_EQ("not tested", s.cpus[3].last_class);
    EXPECT_EQ("fault: CUC data difference", s.cpus[3].fault_text);
    // Clean sweeps after it are evidence, not a clear.
    hc::record_sweep(s, result(300, {{0, Class::good}, {3, Class::good}}));
    hc::record_sweep(s, result(310, {{0, Class::good}, {3, Class::good}}));
    EXPECT_EQ(std::vector<int>{3}, s.faulty());
    // Only the sweeps at 300 and 310 count as clean. The cancelled one at 200 tested nothing and
    // adds nothing.
    EXPECT_EQ(2u, s.cpus[3].clean);
    // The record keeps the time the fault was first seen, while newest_verdict moves on to the
    // latest sweep.
    EXPECT_EQ(100, s.cpus[3].since);
    EXPECT_EQ("data", s.cpus[3].fault_class);
    EXPECT_EQ(310, s.newest_verdict());

    s.drained = 150.5;
    // Tabs separate the fields of the state file, so a tab inside a text would shift every field
    // after it. It is written as a blank, and the text reads back as "cpu 3 x".
    s.drain_reason = "zarvel: cpu 3\tx";
    s.cpus[3].passes = {{"CUC", 4}, {"g0", 2}};
    s.noted = "n1: cpu 3 faulty (on record); left as it is";
    hc::State back = hc::parse_state(hc::format_state(s));
    // The formatted texts are compared because the tab makes the two structures differ. Writing
    // what was read must give the same file.
    EXPECT_EQ(hc::format_state(s), hc::format_state(back));
    EXPECT_EQ(std::vector<int>{3}, back.faulty());
    EXPECT_EQ(2u, back.cpus[3].clean);
    EXPECT_EQ("zarvel: cpu 3 x", back.drain_reason);
    EXPECT_EQ(4, back.cpus[3].passes["CUC"]);
    EXPECT_EQ("private", back.sweep.sandbox);
    // Anything else is no state at all.
    EXPECT_TRUE(hc::parse_state("cpu\t1\t1\t1\n").cpus.empty());
    // A state written before the sweep's sandbox was noted still reads.
    hc::State old = hc::parse_state("zarvel-healthcheck state 1\nsweep\t300\t5\t0\t0\t2\t0\t0\n");
    EXPECT_EQ(300, old.sweep.end);
    EXPECT_EQ("", old.sweep.sandbox);
    EXPECT_EQ(2u, old.sweep.counts[tolmk::Class::good]);
    // Counts of another set of classes are no last sweep; a class word the
    // table lacks is kept, and counts as not tested.
    hc::State other = hc::parse_state(
        "zarvel-healthcheck state 1\nsweep\t300\t5\t0\t0\t2\t0\t0\t1\t7\thost\n"
        "cpu\t4\t0\t0\tshaky\t300\t1\t0\t-\tx\t\n");
    // Only the sweep line is dropped, leaving end at 0 as if no sweep had run. The cpu line after
    // it is still read.
    EXPECT_EQ(0, other.sweep.end);
    EXPECT_EQ("shaky", other.cpus[4].last_class);
    EXPECT_NE(std::string::npos, hc::metrics_file_text(other, 400, 0).find("zarvel_cpu_tested{cpu=\"4\"} 0\n"));
}

// A data error found mid-sweep is on record at once; the sweep's verdict
// confirms it, or (no fault after all) leaves the record as it was before.
TEST(State, AFaultFoundMidSweepIsOnRecordAtOnceUntilTheVerdictSaysOtherwise) {
    using tolmk::Class;
    // Both outcomes start from the same state: a confirmed fault stays on record, and a processor
    // left untested goes back to having none.
    for (Class end : {Class::fault, Class::not_tested}) {
        SCOPED_TRACE(tolmk::class_name(end));
        hc::State s;
        hc::record_sweep(s, result(100, {{0, Class::good}, {3, Class::good}}));
        // Starts empty and is filled by record_found. The same map has to be passed to
        // record_sweep, which needs the earlier record to put it back.
        std::map<int, hc::CpuRecord> before;
        hc::record_found(s, {3, "data error"}, 150, before);
        EXPECT_EQ(std::vector<int>{3}, s.faulty());
        EXPECT_EQ("data error: found while the sweep ran", s.cpus[3].fault_text);
        hc::record_sweep(s, result(200, {{0, Class::good}, {3, end}}), before);
        EXPECT_EQ(end == Class::fault ? std::vector<int>{3} : std::vector<int>{}, s.faulty());
        // A confirmed fault takes the time of the verdict, 200, in place of 150 when it was found.
        // 0 means no fault.
        EXPECT_EQ(end == Class::fault ? 200 : 0, s.cpus[3].fault);
    }
}

// A sweep is due once now minus the last end reaches every: 3599 s is too young and 3600 s is
// enough. A node we drained is due whatever the age, and so is a last end that lies after now.
TEST(State, ASweepIsDueWhenOldEnoughOrTheNodeCarriesOurDrain) {
    struct Case {
        const char* name;
        double last_end;  // the last complete sweep (0: none)
        double now;
        unsigned long every;
        bool our_drain;
        bool due;
    };
    const Case cases[] = {
        {"no sweep yet", 0, 1000, 3600, false, true},
        {"younger than every", 1000, 1000 + 3599, 3600, false, false},
        {"as old as every", 1000, 1000 + 3600, 3600, false, true},
        {"every 0: always", 1000, 1000, 0, false, true},
        {"drained by us: re-tested", 1000, 1001, 3600, true, true},
        {"from the future: the clock was set back", 5000, 1000, 3600, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hc::State s;
        s.sweep.end = c.last_end;
        EXPECT_EQ(c.due, hc::sweep_due(s, c.now, c.every, c.our_drain));
    }
}

// Processor 3 is missing from the second sweep but keeps its fault, its tested mark and its
// verdict time of 1000. The age of 60 is 1160 minus the newest verdict at 1100.
TEST(MetricsFile, EveryProcessorOnRecordIsInEveryFileAndNothingIsACounter) {
    using tolmk::Class;
    hc::State s;
    hc::record_sweep(s, result(1000, {{0, Class::good}, {3, Class::fault}}));
    hc::record_sweep(s, result(1100, {{0, Class::good}}));  // a sweep of cpu 0 alone
    std::string text = hc::metrics_file_text(s, 1160, 0);
    for (const char* line : {"zarvel_cpu_fault{cpu=\"0\"} 0\n", "zarvel_cpu_fault{cpu=\"3\"} 1\n",
                             "zarvel_cpu_tested{cpu=\"3\"} 1\n", "zarvel_cpu_verdict_timestamp_seconds{cpu=\"3\"} 1000\n",
                             "zarvel_sweep_last_run_timestamp_seconds 1100\n", "zarvel_healthcheck_verdict_age_seconds 60\n",
                             "zarvel_healthcheck_exit_code 0\n", "zarvel_sweep_sandbox{kind=\"private\"} 1\n",
                             "zarvel_sweep_sandbox{kind=\"host\"} 0\n"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << text;
    // The blank before the word and the newline after it match only a type line that ends in
    // "counter", not a metric name or help text that contains the word.
    EXPECT_EQ(std::string::npos, text.find(" counter\n")) << text;
    // A run that swept nothing writes the same series, only its own moved.
    std::string later = hc::metrics_file_text(s, 1200, 0);
    // Drops the series about the run itself, whose values follow the clock: the verdict age goes
    // from 60 to 100 between the two texts. Comment lines start with "#", so they are kept and
    // compared too.
    auto strip = [](const std::string& t) {
        std::string out;
        // Each pass takes the text up to the next newline. Anything after the last newline is
        // ignored.
        for (size_t at = 0, nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string line = t.substr(at, nl - at);
            if (line.rfind("zarvel_healthcheck_", 0) != 0) out += line + "\n";
        }
        return out;
    };
    EXPECT_EQ(strip(text), strip(later));
}

// A label value is written escaped: backslash, double quote, newline.
TEST(MetricsFile, LabelValuesAreEscaped) {
    hc::State s;
    // The key holds one of each character that needs escaping. Inside a label a raw newline would
    // break the series in two.
    s.cpus[2].passes["a\"b\\c\nd"] = 4;
    std::string text = hc::metrics_file_text(s, 1000, 0);
    EXPECT_NE(std::string::npos, text.find("zarvel_cpu_passes{cpu=\"2\",subtest=\"a\\\"b\\\\c\\nd\"} 4\n")) << text;
}

}  // namespace

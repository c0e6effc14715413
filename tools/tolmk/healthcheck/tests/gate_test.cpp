// The gate's local-first decisions (gate.h), the node's record as sinfo
// shows it (slurm.h), and which processors leave the record (node_cpus.h).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "healthcheck/gate.h"
#include "healthcheck/node_cpus.h"
#include "healthcheck/slurm.h"

namespace hc = tolmk::healthcheck;

namespace {

// Each row names only the facts that differ from GateFacts' defaults, and an empty ask means
// slurmctld is left alone. The fourth row fixes the precedence: a fault on record is the reason
// given even when the drain is the check's own. The last shows that clean sweeps alone, without
// such a drain, are no reason.
TEST(Gate, AsksSlurmctldOnlyWhenThereIsSomethingToChange) {
    struct Row {
        hc::GateFacts f;
        const char* ask;
    } rows[] = {
        {{}, ""},
        {{.state_read = false}, "the state could not be read"},
        {{.fault_on_record = true}, "a fault on record"},
        {{.fault_on_record = true, .our_drain = true}, "a fault on record"},
        // Drained by it, no sweep since: the sweep it starts decides.
        {{.our_drain = true}, ""},
        {{.our_drain = true, .clean_since_drain = true}, "a drain of its own, clean since"},
        {{.clean_since_drain = true}, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ask);
        EXPECT_EQ(r.ask, hc::gate_reason_to_ask(r.f));
    }
}

// Fills the values directly, without the parser, so keys have to be given in lower case as
// SlurmConf stores them.
hc::SlurmConf conf(std::initializer_list<std::pair<const std::string, std::string>> v) {
    hc::SlurmConf c;
    c.values = v;
    return c;
}

// The first case meets all the conditions and each later one takes away a single one: the second
// argument, then the Alloc flag, then the prolog.
TEST(Gate, MarksShowAllocationsOnlyWithAPrologAtAllocation) {
    EXPECT_TRUE(hc::marks_show_allocations(conf({{"prolog", "/etc/slurm/p"}, {"prologflags", "Alloc,Contain"}}), true));
    EXPECT_FALSE(hc::marks_show_allocations(conf({{"prolog", "/etc/slurm/p"}, {"prologflags", "Alloc"}}), false));
    EXPECT_FALSE(hc::marks_show_allocations(conf({{"prolog", "/etc/slurm/p"}}), true));
    EXPECT_FALSE(hc::marks_show_allocations(conf({{"prologflags", "Alloc"}}), true));
}

// CYCLE in the state list gives 0 even beside another word. Otherwise an interval of 300 gives 60
// and one of 2 gives 2, so the spread does not outlast a short interval. An interval that is
// missing or not a number gives 0.
TEST(Gate, SweepsSpreadUnlessSlurmdCycles) {
    EXPECT_EQ(0, hc::sweep_spread(conf({{"healthcheckinterval", "300"}, {"healthchecknodestate", "ANY,CYCLE"}})));
    EXPECT_EQ(60, hc::sweep_spread(conf({{"healthcheckinterval", "300"}, {"healthchecknodestate", "ANY"}})));
    EXPECT_EQ(2, hc::sweep_spread(conf({{"healthcheckinterval", "2"}})));
    EXPECT_EQ(0, hc::sweep_spread(conf({})));
    EXPECT_EQ(0, hc::sweep_spread(conf({{"healthcheckinterval", "x"}})));
}

TEST(Gate, LastGoodSettingsRoundTrip) {
    // The second text holds '=' signs, spaces and parentheses of its own, so a parser that split a
    // line at a later '=' would fail here.
    hc::LastGood g{"/var/lib/p/zarvel.prom", "DURATION=20 (/etc/zarvel/healthcheck.conf:3) overridden by --duration 5"};
    hc::LastGood back = hc::parse_last_good(hc::format_last_good(g));
    EXPECT_EQ(g.prom, back.prom);
    EXPECT_EQ(g.said, back.said);
    // Only an absolute path is a metrics file.
    EXPECT_EQ("", hc::parse_last_good("prom=relative.prom\n").prom);
}

// Fixes how a line is read: the state comes back in upper case with its '*' and '+' parts kept,
// and the reason "none" comes back empty. drained and job are independent, as the allocated+drain
// row has both.
TEST(Gate, TheNodesRecordFromSinfo) {
    struct Row {
        const char* out;
        bool ok;
        const char* state;
        const char* reason;
        bool drained, job;
    } rows[] = {
        {"idle|none|\n", true, "IDLE", "", false, false},
        {"idle+drain|zarvel: cpu 3|\n", true, "IDLE+DRAIN", "zarvel: cpu 3", true, false},
        {"mixed|none|\n", true, "MIXED", "", false, true},
        {"allocated+drain|operator: fan|\n", true, "ALLOCATED+DRAIN", "operator: fan", true, true},
        {"idle*+drain|Not responding|\n", true, "IDLE*+DRAIN", "Not responding", true, false},
        // A reason with the separator in it is kept whole.
        {"idle+drain|a|b|\n", true, "IDLE+DRAIN", "a|b", true, false},
        // One line per partition: the first.
        {"idle|none|\nidle|none|\n", true, "IDLE", "", false, false},
        {"", false, "", "", false, false},
        {"sinfo: error: x\n", false, "", "", false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.out);
        // A fresh record for each row, so a field the parser leaves unset cannot pass on the value
        // of the row before.
        hc::NodeInfo n;
        ASSERT_EQ(r.ok, hc::parse_sinfo_node(r.out, n));
        // When the parse fails only the result is checked; what it leaves in n is not fixed by
        // this test.
        if (!r.ok) continue;
        EXPECT_EQ(r.state, n.state);
        EXPECT_EQ(r.reason, n.reason);
        EXPECT_EQ(r.drained, n.drained());
        EXPECT_EQ(r.job, n.has_job());
    }
    // The '|' after each column in the format is the separator the rows above are split at, so the
    // query and the parser have to change together.
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/sinfo", "--noheader", "--Node", "--nodes=n1",
                                        "--Format=StateComplete:|,Reason:|"}),
              hc::node_query("/usr/bin/sinfo", "n1"));
}

// The allowed list need not be a continuous range, and both results keep the order of the input.
TEST(NodeCpus, RefusedAreThoseOutsideTheAllowed) {
    std::vector<int> in, out;
    hc::split_cpus({0, 3, 4, 7}, {3, 4}, in, out);
    EXPECT_EQ((std::vector<int>{3, 4}), in);
    EXPECT_EQ((std::vector<int>{0, 7}), out);
}

TEST(NodeCpus, UntestedProcessorsLeaveTheRecordButAFaultStays) {
    // Large enough that every time below stays positive, as 0 would mean no verdict at all.
    const double now = 1'000'000;
    hc::State s;
    s.cpus[0].good = now - 10;                         // in the target
    s.cpus[1].good = now - 10;                         // online, no longer tested
    s.cpus[2].fault = now - 10;                        // a fault on record: stays
    s.cpus[3].good = now - 100;                        // offline, recently tested
    s.cpus[4].good = now - 1000;                       // offline too long
    s.cpus[5].last_class = "not tested";               // offline, never tested
    // The target is processor 0, those online are 0 to 2, and the limit is 500 s. Processor 3,
    // offline for 100 s, is within it and stays; 4, at 1000 s, goes. Processor 1 goes despite a
    // verdict 10 s old, because the limit spares only offline ones.
    const std::vector<hc::Dropped> d = hc::drop_untested_cpus(s, {0}, {0, 1, 2}, now, 500);
    // ASSERT rather than EXPECT, as the lines below index d and must not run on a shorter list.
    ASSERT_EQ(3u, d.size());
    EXPECT_EQ(1, d[0].cpu);
    EXPECT_EQ("no longer among the processors tested", d[0].why);
    EXPECT_EQ(4, d[1].cpu);
    EXPECT_EQ("offline, no verdict for 1000 s", d[1].why);
    EXPECT_EQ(5, d[2].cpu);
    EXPECT_EQ("offline, never tested", d[2].why);
    std::vector<int> left;
    // The map iterates by processor number, so the expected list is in ascending order.
    for (const auto& [cpu, r] : s.cpus) left.push_back(cpu);
    EXPECT_EQ((std::vector<int>{0, 2, 3}), left);
}

}  // namespace

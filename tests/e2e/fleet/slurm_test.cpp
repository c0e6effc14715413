// zarvel-healthcheck as the HealthCheckProgram of a real Slurm cluster:
// munged, slurmctld and three slurmd, each node in namespaces of its own on
// a bridge, all in a sandbox without the host's network (cluster.sh,
// slurm_case.sh). A data fault on one processor of one node, a tool missing
// on another.
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "fleet_support.h"

namespace {

TEST(SlurmCluster, GateDrainsResumesKeepsOutOfJobsAndAnswersWithinTwoSeconds) {
    FLEET_NEEDS_SWEEP();
    const std::string bad = std::to_string(e2e::last_online_cpu());
    e2e::Run r = e2e::sandbox("unshare --net --uts -- bash \"$SRC/tests/e2e/fleet/slurm_case.sh\" "
                              "\"$STAGE/bin/zarvel-healthcheck\" " + bad,
                              {.timeout_seconds = 280});
    ASSERT_EQ(0, r.code) << r.err;
    auto f = fleet::facts(r.file("facts"));
    const std::string reason = "zarvel: cpu " + bad;
    // The measured figures, for the log of the run.
    std::printf("data error found to drain %s ms, the sweep still running (%s instances); job's processors free %s "
                "ms after its first sign (instances seen %s ms before it); %s gate calls, slowest %s ms, slurmctld "
                "stopped %s ms\n",
                f["found.ms"].c_str(), f["found.instances"].c_str(), f["free.ms"].c_str(), f["free.seen_ms"].c_str(),
                f["gate.calls"].c_str(), f["gate.max_ms"].c_str(), f["gate.noctld_max_ms"].c_str());

    // Exactly the faulty node is drained, with a reason naming the processor.
    EXPECT_EQ("IDLE+DRAIN", f["state.n2"]);
    EXPECT_EQ(reason, f["reason.n2"]);
    EXPECT_EQ("n2: cpu " + bad + " faulty; drained (\"" + reason + "\")", f["log.n2"]);
    // Before it, the evidence from the sweep's verdicts.
    EXPECT_EQ(0u, f["evidence.n2"].rfind("n2: fault: cpu " + bad + " (", 0)) << f["evidence.n2"];
    for (const char* n : {"n1", "n3"}) {
        SCOPED_TRACE(n);
        EXPECT_EQ("IDLE", f[std::string("state.") + n]);
        EXPECT_EQ("", f[std::string("reason.") + n]);
    }
    EXPECT_EQ("n1: good", f["log.n1"]);
    // n3 could not be tested (no uncompress there): left in service.
    EXPECT_EQ(0u, f["log.n3"].rfind("n3: not tested: cpu 0, cpu " + bad + " (", 0)) << f["log.n3"];
    EXPECT_TRUE(f["log.n3"].ends_with("; nothing drained")) << f["log.n3"];
    // A job on two nodes runs where the processors are good.
    EXPECT_EQ("n1 n3", f["srun.first"]);

    // The operator's drain survives clean sweeps.
    EXPECT_EQ("IDLE+DRAIN", f["state.n3.operator"]);
    EXPECT_EQ("operator: fan", f["reason.n3.operator"]);
    EXPECT_EQ("n3: good", f["log.n3.operator"]);

    // The fault gone, a clean sweep leaves it on record and the node
    // drained; the operator's --clear resumes it, and jobs run on it.
    EXPECT_EQ("IDLE+DRAIN", f["state.n2.kept"]);
    EXPECT_EQ("0", f["clear.rc"]);
    EXPECT_EQ(0u, f["log.n2.cleared"].rfind("n2: cpu " + bad + ": fault cleared by op (sudo) (data since ", 0))
        << f["log.n2.cleared"];
    EXPECT_EQ("IDLE", f["state.n2.after"]);
    EXPECT_EQ("", f["reason.n2.after"]);
    EXPECT_EQ("n2: good; resumed (drained before with \"" + reason + "\")", f["log.n2.after"]);
    EXPECT_EQ("n1 n2", f["srun.after"]);

    // A data error drains the node at once, while the sweep goes on: within
    // 2 s of the round that found it, the sweep's lock held and instances
    // still testing; the end of the sweep keeps that drain, and a clean
    // sweep after the repair resumes the node.
    ASSERT_NE("none", f["found.ms"]) << "no instance on cpu " << bad << " was seen";
    EXPECT_LE(std::stol(f["found.ms"].empty() ? "99999" : f["found.ms"]), 2000)
        << "the node was drained " << f["found.ms"] << " ms after the data error was found";
    EXPECT_EQ("yes", f["found.sweeping"]);
    EXPECT_GE(std::stol(f["found.instances"].empty() ? "0" : f["found.instances"]), 1);
    EXPECT_EQ(reason, f["found.reason"]);
    EXPECT_EQ("n2: cpu " + bad + " data error (the sweep goes on); drained (\"" + reason + "\")", f["found.log"]);
    EXPECT_EQ("n2: cpu " + bad + " faulty; drained (\"" + reason + "\")", f["found.end"]);
    EXPECT_EQ("IDLE", f["found.after"]);

    // A job on the node: no sweep starts there, however many gate calls.
    EXPECT_EQ("0", f["job.sweeps"]);
    EXPECT_EQ("ALLOCATED", f["job.state"]);
    // A job allocated mid-sweep has the processors to itself within 1 s.
    EXPECT_EQ("0", f["free.at_step"]) << "the job's step met the sweep's instances";
    EXPECT_LE(std::stol(f["free.ms"].empty() ? "99999" : f["free.ms"]), 1000)
        << "the sweep's instances outlived the job's start by " << f["free.ms"] << " ms";
    EXPECT_EQ("n1: not tested: a job started; nothing drained", f["log.n1.job"]);

    // A fault on a node an operator drained: reported, the reason kept.
    EXPECT_EQ("IDLE+DRAIN", f["state.n1.operator"]);
    EXPECT_EQ("operator: dimm", f["reason.n1.operator"]);
    EXPECT_EQ(0u, f["log.n1.operator"].rfind("n1: cpu " + bad + " faulty", 0)) << f["log.n1.operator"];
    EXPECT_TRUE(f["log.n1.operator"].ends_with(
        "left as it is: Slurm already has a reason of its own for the node (IDLE+DRAIN, \"operator: dimm\")"))
        << f["log.n1.operator"];

    // Back from "Not responding" with a fault on record (found by hand while
    // slurmd was gone): drained by its first gate, never in service.
    EXPECT_EQ(0u, f["state.n2.down"].rfind("DOWN", 0)) << f["state.n2.down"];
    EXPECT_EQ("1", f["byhand.rc"]);
    EXPECT_EQ(reason, f["reason.n2.back"]);
    EXPECT_EQ("n2: cpu " + bad + " faulty (on record); drained (\"" + reason + "\") over Slurm's own \"Not responding\"",
              f["log.n2.back"]);
    EXPECT_EQ("no", f["served.n2"]);

    // Every gate call returned within 2 s, also slurmd's start-up gate with
    // slurmctld stopped, and told slurmd nothing was wrong with the check.
    EXPECT_GT(std::stol(f["gate.calls"].empty() ? "0" : f["gate.calls"]), 20) << r.file("gate.times");
    EXPECT_LT(std::stol(f["gate.max_ms"].empty() ? "99999" : f["gate.max_ms"]), 2000)
        << "a gate call took " << f["gate.max_ms"] << " ms; slurmd waits for it (it must return within 2 s)";
    EXPECT_LT(std::stol(f["gate.noctld_max_ms"].empty() ? "99999" : f["gate.noctld_max_ms"]), 2000)
        << "with slurmctld stopped a gate call took " << f["gate.noctld_max_ms"] << " ms (it must return within 2 s)";
    EXPECT_EQ("", f["log.n3.noctld"]);
    EXPECT_EQ("0", f["gate.rcs"]);

    EXPECT_EQ("", f["leftovers"]);
}

}  // namespace

namespace {

// The three hooks together on one node, jobs back to back (hooks_case.sh):
// the epilog finds a data fault, the prolog keeps every job off the node
// until --clear.
TEST(SlurmCluster, PrologAndEpilogKeepJobsOffAFaultUntilCleared) {
    FLEET_NEEDS_SWEEP();
    const std::string bad = std::to_string(e2e::last_online_cpu());
    e2e::Run r = e2e::sandbox("unshare --net --uts -- bash \"$SRC/tests/e2e/fleet/hooks_case.sh\" "
                              "\"$STAGE/bin/zarvel-healthcheck\" " + bad,
                              {.timeout_seconds = 280});
    ASSERT_EQ(0, r.code) << r.err;
    auto f = fleet::facts(r.file("facts"));
    auto number = [&](const char* key) { return std::stol(f[key].empty() ? "999999" : f[key]); };
    const std::string reason = "zarvel: cpu " + bad;
    std::printf("fault to drain %s s; epilog with a sweep at most %s ms (%s calls), not due %s ms; prolog %s ms "
                "(%s calls)\n",
                f["drain.s"].c_str(), f["epilog.due_max_ms"].c_str(), f["epilog.due_calls"].c_str(),
                f["epilog.notdue_max_ms"].c_str(), f["prolog.ok_max_ms"].c_str(), f["prolog.ok_calls"].c_str());

    // The fault comes while jobs run back to back: an epilog's sweep drains
    // the node within EVERY (2 s) plus a job (1 s) plus the epilog's sweep
    // (4 s), the reason naming the processor; the metrics show it then.
    EXPECT_LE(number("drain.s"), 8);
    EXPECT_EQ(reason, f["drain.reason"]);
    EXPECT_EQ("n1: cpu " + bad + " data error (the sweep goes on); drained (\"" + reason + "\")", f["drain.log"]);
    EXPECT_EQ("zarvel_cpu_fault{cpu=\"" + bad + "\"} 1", f["drain.prom"]);

    // Resumed with a prolog that could not drain: Slurm drains the node
    // with its own reason and requeues the job; the next gate puts
    // zarvel's reason back. Resumed again, the prolog refuses the node with
    // zarvel's reason. No job ran.
    EXPECT_EQ("Prolog error", f["slurm.reason"]);
    EXPECT_EQ("PENDING", f["slurm.job"]);
    EXPECT_EQ(reason, f["gate.reason"]);
    EXPECT_EQ("IDLE+DRAIN", f["resume.state"]);
    EXPECT_EQ(reason, f["resume.reason"]);
    EXPECT_EQ("0", f["resume.ran"]);
    // salloc --no-shell: the allocation is revoked, the node drained.
    EXPECT_EQ("1", f["salloc.rc"]);
    EXPECT_NE(std::string::npos, f["salloc.out"].find("has been revoked")) << f["salloc.out"];
    EXPECT_EQ("IDLE+DRAIN", f["salloc.state"]);
    EXPECT_EQ(reason, f["salloc.reason"]);

    // The status names the jobs since the last clean sweep, up to the one
    // whose end found the fault, newest first.
    EXPECT_FALSE(f["drain.job"].empty());
    EXPECT_EQ(0u, f["drain.affected"].rfind(f["drain.job"], 0)) << f["drain.affected"];
    EXPECT_EQ(f["drain.affected"], f["status.jobs"]) << r.file("status.txt");
    std::string listed = f["drain.affected"];
    for (size_t at; (at = listed.find(' ')) != std::string::npos;) listed.replace(at, 1, "\",\"");
    EXPECT_NE(std::string::npos, r.file("status.json").find("\"affected_jobs\":[\"" + listed + "\"]"))
        << r.file("status.json");

    // Repaired, a clean sweep keeps the node drained; --clear resumes it.
    EXPECT_EQ("IDLE+DRAIN", f["repaired.state"]);
    EXPECT_EQ(reason, f["repaired.reason"]);
    EXPECT_EQ("0", f["clear.rc"]);
    EXPECT_EQ(0u, f["cleared.state"].rfind("IDLE", 0)) << f["cleared.state"];
    EXPECT_EQ("zarvel_cpu_fault{cpu=\"" + bad + "\"} 0", f["cleared.prom"]);
    EXPECT_EQ("n1", f["cleared.srun"]) << f["cleared.srun_err"];

    // The epilog's cost: at most EPILOG_DURATION + 1 s with a sweep. Its
    // cost without one and the prolog's, printed above, are held under
    // 50 ms by bench/epilog_cost.sh: on a busy machine a case cannot time
    // a few milliseconds. A broken check exits 0 and drains nothing; every
    // mark is gone with its job.
    EXPECT_GE(number("epilog.due_calls"), 1);
    EXPECT_LE(number("epilog.due_max_ms"), 5000);
    EXPECT_EQ("0", f["broken.epilog"]);
    EXPECT_EQ("IDLE", f["broken.state"]);
    EXPECT_EQ("0", f["marks"]);
    EXPECT_EQ("", f["leftovers"]);
}

}  // namespace

namespace {

// What the health check costs slurmctld (rpc_case.sh), counted by sdiag: a
// gate call with nothing to change makes no call; one that starts a sweep
// reads the node's record alone (two RPCs), never the whole node table.
TEST(SlurmCluster, GateCallsCostSlurmctldNothingWhenNothingChanges) {
    FLEET_NEEDS_SWEEP();
    e2e::Run r = e2e::sandbox("unshare --net --uts -- bash \"$SRC/tests/e2e/fleet/rpc_case.sh\" "
                              "\"$STAGE/bin/zarvel-healthcheck\"",
                              {.timeout_seconds = 280});
    ASSERT_EQ(0, r.code) << r.err;
    auto f = fleet::facts(r.file("facts"));
    auto n = [&](const std::string& k) { return f[k].empty() ? 0L : std::stol(f[k]); };
    std::printf("idle: %s gate calls, RPCs %s\ndue: %s gate calls, RPCs %s\nbytes in: node alone %s, node table %s\n",
                f["idle.gates"].c_str(), f["idle.rpcs"].c_str(), f["due.gates"].c_str(), f["due.rpcs"].c_str(),
                f["bytes.single"].c_str(), f["bytes.table"].c_str());
    ASSERT_GE(n("idle.gates"), 30);
    EXPECT_EQ(0, n("idle.node_info") + n("idle.node_info_single") + n("idle.partition_info") + n("idle.update_node"))
        << f["idle.rpcs"];
    ASSERT_GE(n("due.gates"), 30);
    EXPECT_EQ(0, n("due.node_info")) << f["due.rpcs"];
    EXPECT_GE(n("due.node_info_single"), 1) << f["due.rpcs"];
    EXPECT_LE(n("due.node_info_single") + n("due.partition_info") + n("due.update_node"), 2 * n("due.gates"))
        << f["due.rpcs"];
    EXPECT_EQ("", f["leftovers"]);
}

}  // namespace

namespace {

// A configless node (configless_case.sh): the check finds SlurmdSpoolDir
// (not the default) through slurmd's link to the configuration it fetched;
// a job allocated mid-sweep has its processors within 1 s, seen by its
// step daemon's socket or by the prolog's allocation mark (a job without
// a step); no sweep runs under a job.
class Configless : public ::testing::TestWithParam<const char*> {};

TEST_P(Configless, AJobAllocatedMidSweepHasItsProcessorsWithinOneSecond) {
    FLEET_NEEDS_SWEEP();
    const std::string mode = GetParam();
    e2e::Run r = e2e::sandbox("unshare --net --uts -- bash \"$SRC/tests/e2e/fleet/configless_case.sh\" "
                              "\"$STAGE/bin/zarvel-healthcheck\" " + mode,
                              {.timeout_seconds = 280});
    ASSERT_EQ(0, r.code) << r.err;
    auto f = fleet::facts(r.file("facts"));
    std::printf("%s: processors free %s ms after the job's first sign\n", mode.c_str(), f["free.ms"].c_str());
    EXPECT_EQ("0", f["conf.etc"]) << "the node has a slurm.conf of its own";
    EXPECT_EQ("/tmp/slurmd.n1/conf-cache", f["conf.link"]);
    EXPECT_EQ("0", f["log.spool"]) << "the check did not find SlurmdSpoolDir";
    EXPECT_LE(std::stol(f["free.ms"].empty() ? "99999" : f["free.ms"]), 1000);
    if (mode == "steps") {
        EXPECT_EQ("0", f["free.at_step"]) << "the job's step met the sweep's instances";
        EXPECT_EQ("n1: not tested: a job started; nothing drained", f["log.job"]);
    } else {
        EXPECT_EQ("n1: not tested: a job was allocated; nothing drained", f["log.job"]);
        // Free again, the sweep knew it from the marks: no call.
        EXPECT_EQ("0", f["idle.rpcs"]);
    }
    EXPECT_EQ("0", f["job.sweeps"]);
    EXPECT_EQ("", f["leftovers"]);
}

INSTANTIATE_TEST_SUITE_P(Slurm, Configless, ::testing::Values("steps", "marks"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace

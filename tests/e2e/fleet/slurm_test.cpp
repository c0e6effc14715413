// zarvel-healthcheck as the HealthCheckProgram of a real Slurm cluster:
// munged, slurmctld and three slurmd, each node in namespaces of its own on
// a bridge, all in a sandbox without the host's network (cluster.sh,
// slurm_case.sh). A data fault on one processor of one node, a tool missing
// on another.
#include <string>

#include <gtest/gtest.h>

#include "fleet_support.h"

namespace {

TEST(SlurmCluster, DrainsOnlyTheFaultyNodeKeepsAnOperatorsDrainAndResumesWhenClean) {
    FLEET_NEEDS_SWEEP();
    const std::string bad = std::to_string(e2e::last_online_cpu());
    e2e::Run r = e2e::sandbox("unshare --net --uts -- bash \"$SRC/tests/e2e/fleet/slurm_case.sh\" "
                              "\"$STAGE/bin/zarvel-healthcheck\" " + bad,
                              {.timeout_seconds = 200});
    ASSERT_EQ(0, r.code) << r.err;
    auto f = fleet::facts(r.file("facts"));
    const std::string reason = "zarvel: cpu " + bad + " faulty";

    // Exactly the faulty node is drained, with a reason naming the processor.
    EXPECT_EQ("IDLE+DRAIN", f["state.n2"]);
    EXPECT_EQ(reason, f["reason.n2"]);
    EXPECT_EQ("n2: cpu " + bad + " faulty; drained (\"" + reason + "\")", f["log.n2"]);
    // Before it, the evidence from the sweep's table.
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

    // The operator's drain survives clean checks.
    EXPECT_EQ("IDLE+DRAIN", f["state.n3.operator"]);
    EXPECT_EQ("operator: fan", f["reason.n3.operator"]);
    EXPECT_EQ("n3: good", f["log.n3.operator"]);

    // The fault gone, the node is back, and jobs run on it.
    EXPECT_EQ("IDLE", f["state.n2.after"]);
    EXPECT_EQ("", f["reason.n2.after"]);
    EXPECT_EQ("n2: good; resumed (drained before with \"" + reason + "\")", f["log.n2.after"]);
    EXPECT_EQ("n1 n2", f["srun.after"]);

    // A fault on a node an operator drained: reported, the reason kept.
    EXPECT_EQ("IDLE+DRAIN", f["state.n1.operator"]);
    EXPECT_EQ("operator: dimm", f["reason.n1.operator"]);
    EXPECT_EQ("n1: cpu " + bad +
                  " faulty; left as it is: Slurm already has a reason of its own for the node (IDLE+DRAIN, \"operator: dimm\")",
              f["log.n1.operator"]);

    EXPECT_EQ("", f["leftovers"]);
}

}  // namespace

namespace {

// The whole-cluster job of the examples: one exclusive sweep per node, each
// node's table and JSON in the shared submit directory, the job failing
// because one node found a fault.
TEST(SlurmCluster, WholeClusterJobSweepsEveryNodeOnce) {
    FLEET_NEEDS_SWEEP();
    const std::string bad = std::to_string(e2e::last_online_cpu());
    // The installed job script names tolmk by its path on the host; in the
    // sandbox the tree is under $STAGE (the host path may lie under /tmp,
    // which the sandbox replaces), so the case runs a copy that names it so.
    e2e::Run r = e2e::sandbox("sed 's#" + e2e::stage_dir() + "#'\"$STAGE\"'#' "
                              "\"$STAGE/share/doc/zarvel/examples/zarvel-sweep.sbatch\" > /tmp/zarvel-sweep.sbatch && "
                              "unshare --net --uts -- bash \"$SRC/tests/e2e/fleet/sbatch_case.sh\" "
                              "/tmp/zarvel-sweep.sbatch " + bad,
                              {.timeout_seconds = 200});
    ASSERT_EQ(0, r.code) << r.err;
    auto f = fleet::facts(r.file("facts"));
    EXPECT_EQ("1", f["job.rc"]) << r.file("jobs/zarvel-" ) << r.err;
    EXPECT_EQ("zarvel-J-n1.json zarvel-J-n1.out zarvel-J-n2.json zarvel-J-n2.out zarvel-J-n3.json "
              "zarvel-J-n3.out zarvel-J.log",
              f["job.files"]);
    EXPECT_EQ("0", f["rc.n1"]);
    EXPECT_EQ("1", f["rc.n2"]);
    EXPECT_EQ("0", f["rc.n3"]);
    EXPECT_EQ("", f["leftovers"]);
}

}  // namespace

// zarvel-healthcheck on its own (no Slurm: it reports): the settings it
// refuses before it runs anything, and its verdict, exit code and metrics
// for each class of outcome of the real sweep, faults injected in the
// sandbox.
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fleet_support.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The settings directory and file as a site has them: root's, 0755 / 0644;
// a /var/lib of the case's own for the state.
const char* const settings_prelude = R"sh(
mount -t tmpfs -o mode=755 tmpfs /var/lib
mkdir -m 755 /tmp/hc
write_settings() { printf '%s\n' "$@" > /tmp/hc/conf; chmod 644 /tmp/hc/conf; }
hc() { "$STAGE/bin/zarvel-healthcheck" --config /tmp/hc/conf "$@"; }
)sh";

// ---------------------------------------------------------------------------
// Refused before anything runs: exit 64 and the reason; the exit code in
// the metrics file the command line names (never one the refused file
// names), so that the alert fires.

struct Refused {
    const char* name;
    const char* script;   // after settings_prelude; runs hc
    const char* message;  // part of its standard error
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class HealthcheckRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(HealthcheckRefuses, ExitsWithUsageErrorAndRunsNothing) {
    const Refused& c = GetParam();
    e2e::Run r = e2e::sandbox(std::string(settings_prelude) + c.script +
                              "\necho \"rc=$?\" > $OUT/rc\n"
                              "[ -e /tmp/owned ] && echo owned >> $OUT/rc\n"
                              "[ -e /tmp/tolm.pid ] && echo kernel >> $OUT/rc\n"
                              "[ -e /tmp/m.prom ] && grep '^zarvel_healthcheck_exit_code ' /tmp/m.prom >> $OUT/rc\n"
                              "exit 0");
    const bool named = has(c.script, "--prom /tmp/m.prom") && c.name != std::string("NotRoot");
    EXPECT_EQ(named ? "rc=64\nzarvel_healthcheck_exit_code 64\n" : "rc=64\n", r.file("rc")) << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
}

const char* const untrusted = "is not a regular file that only root can change";

INSTANTIATE_TEST_SUITE_P(
    Settings, HealthcheckRefuses,
    ::testing::Values(
        Refused{"GroupWritableFile", "write_settings SYSLOG=no; chmod 664 /tmp/hc/conf; hc --prom /tmp/m.prom",
                untrusted},
        Refused{"FileOfAnotherUser", "write_settings SYSLOG=no; chown 65534 /tmp/hc/conf; hc --prom /tmp/m.prom",
                untrusted},
        Refused{"DirectoryOthersMayWrite", "write_settings SYSLOG=no; chmod 777 /tmp/hc; hc --prom /tmp/m.prom",
                untrusted},
        Refused{"LinkToAUsersFile",
                "printf 'SYSLOG=no\\n' > /tmp/users; chown 65534 /tmp/users; ln -s /tmp/users /tmp/hc/conf;"
                " hc --prom /tmp/m.prom",
                untrusted},
        Refused{"LinkInADirectoryOthersMayWrite",
                "write_settings SYSLOG=no; mkdir -m 777 /tmp/open; ln -s /tmp/hc/conf /tmp/open/conf;"
                " \"$STAGE/bin/zarvel-healthcheck\" --config /tmp/open/conf --prom /tmp/m.prom",
                untrusted},
        Refused{"MissingFileNamed", "hc --prom /tmp/m.prom", "no settings file /tmp/hc/conf"},
        Refused{"UnknownKey", "write_settings SYSLOG=no FOO=1; hc", "/tmp/hc/conf:2: unknown setting 'FOO'"},
        Refused{"NotKeyValue", "write_settings 'SYSLOG=no' 'run this'; hc", "/tmp/hc/conf:2: not a KEY=VALUE line"},
        Refused{"ShellInAValue", "write_settings 'CPUS=0;touch /tmp/owned'; hc",
                "CPUS='0;touch /tmp/owned' is not a processor list"},
        Refused{"SubstitutionInAValue", "write_settings 'DURATION=$(touch /tmp/owned)'; hc",
                "DURATION='$(touch /tmp/owned)' is not a number"},
        Refused{"RelativeMetricsFile", "write_settings PROM=zarvel.prom; hc",
                "PROM='zarvel.prom' is not an absolute path"},
        Refused{"BadCpusOnTheCommandLine", "write_settings SYSLOG=no; hc --cpus 3-", "--cpus: CPUS='3-'"},
        // LIMIT must hold DURATION and a hang found at its end with every
        // retest.
        Refused{"LimitThatCannotHoldAHangAndItsRetests", "write_settings SYSLOG=no LIMIT=30; hc --duration 30",
                "LIMIT=30 s cannot hold a hang found at the end of the sweep and its retests: DURATION 30 + (1 + "
                "RETEST 2) x (TIMEOUT 8 + 2 s to tell a hang) + 3 s to start and end = 63 s"},
        Refused{"LimitThatCannotHoldTheSweepsDefaultTimeout", "write_settings SYSLOG=no TIMEOUT=; hc",
                "LIMIT=50 s cannot hold a hang found at the end of the sweep and its retests: DURATION 15 + (1 + "
                "RETEST 2) x (TIMEOUT 110 (the sweep's default) + 2 s to tell a hang) + 3 s to start and end = 354 s"},
        // A sweep slurmd would wait for cannot outlive slurmd's 60 s.
        Refused{"ForegroundSweepPastSlurmdsLimit",
                "write_settings SYSLOG=no DURATION=60 LIMIT=100; SLURMD_NODENAME=n1 hc --idle-sweep --prom /tmp/m.prom",
                "LIMIT (100 s) must be under slurmd's 60 s"},
        Refused{"UnknownArgument", "write_settings SYSLOG=no; hc --bogus", "unknown option --bogus"},
        Refused{"OperandWithoutDashes", "write_settings SYSLOG=no; hc -o count=1", "unknown option -o"},
        Refused{"NotRoot", "write_settings SYSLOG=no; as_user \"$STAGE/bin/zarvel-healthcheck\" --config /tmp/hc/conf"
                " --prom /tmp/m.prom", "zarvel-healthcheck: must be run as root"},
        Refused{"NodeNameThatIsNotOne",
                "write_settings SYSLOG=no; SLURMD_NODENAME='n1 State=RESUME' hc --prom /tmp/m.prom",
                "SLURMD_NODENAME is not a plain node name"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Verdicts of the real sweep on processors 0 and LAST.

struct Verdict {
    const char* name;
    const char* setup;     // faults; LAST is the last online processor
    const char* settings;  // extra settings lines, blank-separated words
    const char* as;        // before the command: "as_user", an environment
    int code;
    const char* message;   // the health check's last line on standard error
    // Series of the metrics file, with their values.
    std::vector<std::pair<const char*, const char*>> series;
    const char* last_step = "";  // right before the run, settings written
};

// An uncompress that corrupts its output, on processor LAST or everywhere.
const char* const flip_body =
    "f=/mnt/.stubs/u.$$\n"
    "/mnt/.stubs/uncompress.real \"$@\" > $f || exit\n"
    "b=$(od -An -tu1 -j 1000 -N1 $f)\n"
    "printf \"\\\\$(printf %03o $(( b ^ 8 )))\" | dd of=$f bs=1 seek=1000 conv=notrunc 2>/dev/null\n"
    "cat $f\nrm -f $f";
const std::string only_on_last =
    "cpus=$(awk \"/^Cpus_allowed_list/ {print \\$2}\" /proc/self/status)\n"
    "[ \"$cpus\" = LAST ] || exec /mnt/.stubs/uncompress.real \"$@\"\n";

std::string stub(const std::string& body) {
    std::string quoted;
    for (char ch : body) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return "stub_tool /usr/bin/uncompress '" + quoted + "'\n";
}

const std::string flip_last = stub(only_on_last + flip_body);
const std::string flip_all = stub(flip_body);
const std::string hang_last = stub(only_on_last + "exec sleep 1000");
const std::string busy_all = stub("while :; do echo > /dev/null; sleep 0.2; done");

// in_cpuset CMD...: CMD in a cpuset of processors 0 and LAST, removed at
// the case's end.
const std::string in_cpuset =
    "mkdir -p /tmp/cs; cs=/tmp/cs/zarvel-hc.$$\n"
    "if mount -t cgroup -o cpuset cgroup /tmp/cs 2>/dev/null && mkdir $cs && echo 0,LAST > $cs/cpuset.cpus &&"
    " cat /tmp/cs/cpuset.mems > $cs/cpuset.mems; then\n"
    "  trap 'rmdir $cs; umount /tmp/cs; rmdir /tmp/cs' EXIT\n"
    "  in_cpuset() { bash -c 'echo $$ > \"$0\"/tasks; exec \"$@\"' $cs \"$@\"; }\n"
    "else in_cpuset() { taskset -c 0,LAST \"$@\"; }; fi\n";

void PrintTo(const Verdict& c, std::ostream* os) { *os << c.name; }

class HealthcheckVerdict : public ::testing::TestWithParam<Verdict> {};

TEST_P(HealthcheckVerdict, ExitCodeMessageAndMetrics) {
    FLEET_NEEDS_SWEEP();
    const Verdict& c = GetParam();
    const std::string last = std::to_string(e2e::last_online_cpu());
    std::string script = std::string(settings_prelude) + c.setup +
                         "\nmkdir -m 1777 /tmp/out\n"
                         "write_settings CPUS=0,LAST DURATION= TIMEOUT=5 LIMIT=40 'ZARVEL_OPTIONS=-o count=2,size=16'"
                         " SYSLOG=no LOCK_FILE=/tmp/out/lock PROM=/tmp/out/m.prom " +
                         c.settings + "\n" + c.last_step + "\n" + c.as +
                         " \"$STAGE/bin/zarvel-healthcheck\" --config /tmp/hc/conf > $OUT/table\n"
                         "echo $? > $OUT/rc\n"
                         "cp /tmp/out/m.prom $OUT/m.prom 2>/dev/null\n"
                         "left=$(leftovers); printf '%s' \"$left\" > $OUT/left\n"
                         "ls -d /tmp/zarvel-healthcheck.* /tmp/out/.zarvel-healthcheck.* > $OUT/stray 2>/dev/null\n"
                         "exit 0\n";
    e2e::Run r = e2e::sandbox(replace_all(script, "LAST", last));
    EXPECT_EQ(std::to_string(c.code) + "\n", r.file("rc")) << r.err << r.file("table");
    // The verdict line: the health check's last line that is not about
    // the metrics file. A message ending in "..." is the start of the line.
    std::string verdict;
    for (const std::string& line : e2e::lines(r.err))
        if (line.rfind("zarvel-healthcheck: ", 0) == 0 && !has(line, "cannot write the metrics")) verdict = line;
    std::string message = "zarvel-healthcheck: " + replace_all(c.message, "LAST", last);
    if (message.size() > 3 && message.compare(message.size() - 3, 3, "...") == 0)
        EXPECT_EQ(message.substr(0, message.size() - 3), verdict.substr(0, message.size() - 3)) << r.err;
    else
        EXPECT_EQ(message, verdict) << r.err;

    std::map<std::string, std::string> values;
    for (const std::string& line : e2e::lines(r.file("m.prom"))) {
        if (line.empty() || line[0] == '#') continue;
        size_t sp = line.rfind(' ');
        values[line.substr(0, sp)] = line.substr(sp + 1);
    }
    for (const auto& [name, value] : c.series) {
        std::string series = replace_all(name, "LAST", last);
        SCOPED_TRACE(series);
        ASSERT_TRUE(values.count(series)) << r.file("m.prom");
        EXPECT_EQ(value, values[series]);
    }
    // The exit code is in the metrics whenever there is room to write them.
    if (!c.series.empty() || !r.file("m.prom").empty()) {
        EXPECT_EQ(std::to_string(c.code), values["zarvel_healthcheck_exit_code"]);
    }
    EXPECT_EQ("", r.file("left"));
    EXPECT_EQ("", r.file("stray"));
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, HealthcheckVerdict,
    ::testing::Values(
        Verdict{"Good", "", "", "", 0, "this host: good",
                {{"zarvel_cpu_fault{cpu=\"0\"}", "0"}, {"zarvel_cpu_fault{cpu=\"LAST\"}", "0"},
                 {"zarvel_cpu_tested{cpu=\"0\"}", "1"}, {"zarvel_cpu_tested{cpu=\"LAST\"}", "1"}}},
        Verdict{"DataFaultOnOneProcessor", flip_last.c_str(), "", "", 1,
                "this host: cpu LAST faulty (no Slurm: report only)",
                {{"zarvel_cpu_fault{cpu=\"0\"}", "0"}, {"zarvel_cpu_fault{cpu=\"LAST\"}", "1"}}},
        Verdict{"SameDataFaultOnEveryProcessorIsTheHosts", flip_all.c_str(), "", "", 1,
                "this host: host fault, all 2 cpus tested (no Slurm: report only)",
                {{"zarvel_cpu_fault{cpu=\"0\"}", "1"}, {"zarvel_cpu_fault{cpu=\"LAST\"}", "1"}}},
        Verdict{"HangOnOneProcessor", hang_last.c_str(), "TIMEOUT=2", "", 1,
                "this host: cpu LAST faulty (no Slurm: report only)",
                {{"zarvel_cpu_fault{cpu=\"0\"}", "0"}, {"zarvel_cpu_fault{cpu=\"LAST\"}", "1"}}},
        Verdict{"MissingTool", "hide_tool /usr/bin/uncompress", "", "", 2,
                "this host: not tested: cpu 0, cpu LAST (...",
                {{"zarvel_cpu_tested{cpu=\"0\"}", "0"}, {"zarvel_cpu_tested{cpu=\"LAST\"}", "0"}}},
        Verdict{"AbsentProcessor", "", "CPUS=0,4000", "", 2,
                "this host: not tested: cpu 4000 (...",
                {{"zarvel_cpu_tested{cpu=\"0\"}", "1"}, {"zarvel_cpu_tested{cpu=\"4000\"}", "0"},
                 {"zarvel_cpu_fault{cpu=\"0\"}", "0"}}},
        // Slurm's node name, but no controller to be reached (an empty
        // /etc/slurm in the sandbox): a sweep by hand, which must know
        // the node is free, gives up with exit 3, in the metrics too.
        Verdict{"SlurmUnreachable", "mount -t tmpfs tmpfs /etc/slurm; unset SLURM_CONF; idle() { \"$@\" --idle-sweep; }",
                "", "SLURMD_NODENAME=n1 idle", 3, "n1: cannot read the node's state: ...",
                {{"zarvel_healthcheck_exit_code", "3"}}},
        // A tool that goes on writing is no hang; it outlives the limit.
        Verdict{"SweepPastItsLimit", busy_all.c_str(), "TIMEOUT=5 RETEST=0 LIMIT=12", "", 2,
                "this host: not tested: the sweep did not end within LIMIT=12 s; nothing drained", {}},
        // /tmp full before the sweep starts, or nearly full: the sweep's
        // instances have a /tmp of their own, which no one else fills; only
        // the metrics file in the full /tmp cannot be written, and that is
        // said (the verdict line is the one before it).
        Verdict{"FullTmp", "mount -t tmpfs -o size=256k tmpfs /tmp; mkdir -m 755 /tmp/hc", "", "", 0,
                "this host: good", {}, "dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null"},
        Verdict{"NearlyFullTmp", "mount -t tmpfs -o size=256k tmpfs /tmp; mkdir -m 755 /tmp/hc", "", "", 0,
                "this host: good",
                {{"zarvel_cpu_tested{cpu=\"0\"}", "1"}, {"zarvel_cpu_tested{cpu=\"LAST\"}", "1"}},
                "dd if=/dev/zero of=/tmp/fill bs=1k count=200 2>/dev/null"},
        // No CPUS, in a cpuset of two processors (a cgroup v1 cpuset where
        // the kernel has one, else an affinity): exactly those two swept
        // and on record.
        Verdict{"NoCpusInACpusetOfTwo", in_cpuset.c_str(), "CPUS=", "in_cpuset", 0, "this host: good",
                {{"zarvel_cpu_tested{cpu=\"0\"}", "1"}, {"zarvel_cpu_tested{cpu=\"LAST\"}", "1"},
                 {"zarvel_sweep_processors{class=\"good\"}", "2"},
                 {"zarvel_sweep_processors{class=\"not_tested\"}", "0"}}},
        // No CPUS, in an affinity of two processors: exactly those two
        // swept and on record.
        Verdict{"NoCpusInAnAffinityOfTwo", "", "CPUS=", "taskset -c 0,LAST", 0, "this host: good",
                {{"zarvel_cpu_tested{cpu=\"0\"}", "1"}, {"zarvel_cpu_tested{cpu=\"LAST\"}", "1"},
                 {"zarvel_sweep_processors{class=\"good\"}", "2"},
                 {"zarvel_sweep_processors{class=\"not_tested\"}", "0"}}},
        // CPUS names a processor the check may not use: refused, said.
        Verdict{"CpusOutsideTheAffinity", "", "", "taskset -c 0", 2,
                "this host: not tested: cpu LAST (outside this check's cpuset and affinity); nothing drained",
                {{"zarvel_cpu_tested{cpu=\"0\"}", "1"}, {"zarvel_sweep_processors{class=\"good\"}", "1"}}},
        Verdict{"AnotherRunHoldsTheLock", "exec 8> /tmp/hc/lock; flock 8", "LOCK_FILE=/tmp/hc/lock", "", 2,
                "this host: not tested: another zarvel-healthcheck is running (lock /tmp/hc/lock)", {}}),
    [](const ::testing::TestParamInfo<Verdict>& info) { return std::string(info.param.name); });

// The state survives the run: a second run that finds the lock busy leaves
// the metrics file as the sweep wrote it, and a later run that sweeps cpu 0
// alone still carries the fault of the other processor, on record until a
// sweep finds it good.
TEST(Healthcheck, ABusyRunLeavesTheSeriesAloneAndTheFaultStaysOnRecord) {
    FLEET_NEEDS_SWEEP();
    const std::string last = std::to_string(e2e::last_online_cpu());
    std::string script = std::string(settings_prelude) + flip_last +
                         "mkdir -m 755 /tmp/out\n"
                         "write_settings CPUS=0,LAST DURATION= TIMEOUT=10 RETEST=0 'ZARVEL_OPTIONS=-o count=2,size=16'"
                         " SYSLOG=no LOCK_FILE=/tmp/out/lock PROM=/tmp/out/m.prom\n"
                         "hc > /dev/null 2>&1; echo $? > $OUT/rc\n"
                         "cp /tmp/out/m.prom $OUT/first.prom\n"
                         "exec 8> /tmp/out/lock; flock 8\n"
                         "hc > /dev/null 2> $OUT/busy.err; echo $? >> $OUT/rc\n"
                         "exec 8>&-\n"
                         "cp /tmp/out/m.prom $OUT/busy.prom\n"
                         "hc --cpus 0 > /dev/null 2>&1; echo $? >> $OUT/rc\n"
                         "cp /tmp/out/m.prom $OUT/later.prom\n"
                         "umount /usr/bin/uncompress; hc > /dev/null 2>&1; echo $? >> $OUT/rc\n"
                         "cp /tmp/out/m.prom $OUT/repaired.prom\n"
                         "stat -c '%a %U' /var/lib/zarvel /var/lib/zarvel/healthcheck.state > $OUT/modes\n";
    e2e::Run r = e2e::sandbox(replace_all(script, "LAST", last));
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("1\n2\n0\n0\n", r.file("rc")) << r.file("busy.err");
    EXPECT_TRUE(has(r.file("busy.err"), "another zarvel-healthcheck is running")) << r.file("busy.err");
    EXPECT_EQ(r.file("first.prom"), r.file("busy.prom"));
    const std::string fault = "zarvel_cpu_fault{cpu=\"" + last + "\"} ";
    EXPECT_TRUE(has(r.file("first.prom"), fault + "1\n")) << r.file("first.prom");
    EXPECT_TRUE(has(r.file("later.prom"), fault + "1\n")) << r.file("later.prom");
    EXPECT_TRUE(has(r.file("repaired.prom"), fault + "0\n")) << r.file("repaired.prom");
    for (const char* name : {"zarvel_sweep_last_run_timestamp_seconds ", "zarvel_healthcheck_verdict_age_seconds ",
                             "zarvel_cpu_verdict_timestamp_seconds{cpu=\"0\"} "}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(has(r.file("later.prom"), name)) << r.file("later.prom");
    }
    EXPECT_EQ("700 root\n600 root\n", r.file("modes"));
}

// The timer's sweep (--idle-sweep --when-due) sweeps when one is due and
// otherwise writes nothing: the metrics and the state stay as the last
// sweep left them. --every 0 makes one due; --idle-sweep alone, by hand,
// always sweeps.
TEST(Healthcheck, TheTimersSweepRunsOnlyWhenOneIsDue) {
    FLEET_NEEDS_SWEEP();
    e2e::Run r = e2e::sandbox(std::string(settings_prelude) +
                              "mkdir -m 755 /tmp/out\n"
                              "write_settings CPUS=0 DURATION= EVERY=3600 SLURM=no SYSLOG=no LOCK_FILE=/tmp/out/lock "
                              "PROM=/tmp/out/m.prom 'ZARVEL_OPTIONS=-o count=1,size=16'\n"
                              "state=/var/lib/zarvel/healthcheck.state\n"
                              "step() { name=$1; shift; hc \"$@\" > /dev/null 2> $OUT/$name.err; echo \"$name $?\" >> $OUT/rc;"
                              " cp /tmp/out/m.prom $OUT/$name.prom; cp $state $OUT/$name.state; }\n"
                              "step first --idle-sweep --when-due\n"
                              "step skipped --idle-sweep --when-due\n"
                              "step due --idle-sweep --when-due --every 0\n"
                              "step by_hand --idle-sweep\n"
                              "exit 0");
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("first 0\nskipped 0\ndue 0\nby_hand 0\n", r.file("rc")) << r.file("skipped.err");
    for (const char* run : {"first", "due", "by_hand"}) {
        SCOPED_TRACE(run);
        EXPECT_TRUE(r.file(std::string(run) + ".err").ends_with("zarvel-healthcheck: this host: good\n"))
            << r.file(std::string(run) + ".err");
    }
    EXPECT_TRUE(has(r.file("skipped.err"), "zarvel-healthcheck: this host: not swept: the last sweep ended "))
        << r.file("skipped.err");
    EXPECT_TRUE(has(r.file("skipped.err"), " s ago, under EVERY=3600 s\n")) << r.file("skipped.err");
    EXPECT_EQ(r.file("first.prom"), r.file("skipped.prom"));
    EXPECT_EQ(r.file("first.state"), r.file("skipped.state"));
    EXPECT_NE(r.file("first.state"), r.file("due.state"));
    EXPECT_NE(r.file("due.state"), r.file("by_hand.state"));
}

// Outputs are never written through a link or into a directory another
// user planted: each row plants something as an ordinary user, runs a good
// sweep, and says what must be found after it.
struct Planted {
    const char* name;
    const char* plant;     // as root, then handed to the user where it says
    const char* settings;
    const char* message;   // part of standard error ("" for none)
    const char* check;     // shell that prints what the test compares
    const char* expected;
};

void PrintTo(const Planted& c, std::ostream* os) { *os << c.name; }

class HealthcheckOutputs : public ::testing::TestWithParam<Planted> {};

TEST_P(HealthcheckOutputs, NeverThroughAUsersLinkOrDirectory) {
    FLEET_NEEDS_SWEEP();
    const Planted& c = GetParam();
    e2e::Run r = e2e::sandbox(std::string(settings_prelude) + "mkdir -m 700 /tmp/root\n" + c.plant +
                              "\nwrite_settings CPUS=0 DURATION= SYSLOG=no LOCK_FILE=/tmp/hc/lock "
                              "'ZARVEL_OPTIONS=-o count=1,size=16' " + c.settings +
                              "\nhc > /dev/null; echo $? > $OUT/rc\n(" + c.check + ") > $OUT/found 2>&1\nexit 0");
    EXPECT_EQ("0\n", r.file("rc")) << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_EQ(c.expected, r.file("found")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Planted, HealthcheckOutputs,
    ::testing::Values(
        Planted{"MetricsNameIsAUsersLinkToADirectory",
                "mkdir -m 777 /tmp/d; as_user ln -s /tmp/d /tmp/zarvel.prom", "PROM=/tmp/zarvel.prom", "",
                "ls -A /tmp/d; [ -f /tmp/zarvel.prom ] && [ ! -L /tmp/zarvel.prom ] && stat -c %U /tmp/zarvel.prom",
                "root\n"},
        Planted{"MetricsDirectoryThroughAUsersLink", "as_user ln -s /tmp/root /tmp/via", "PROM=/tmp/via/m.prom",
                "cannot write the metrics to /tmp/via/m.prom: /tmp/via is a link of another user", "ls -A /tmp/root",
                ""},
        Planted{"MetricsDirectoryAUserMade", "as_user mkdir -m 755 /tmp/users", "PROM=/tmp/users/m.prom",
                "cannot write the metrics to /tmp/users/m.prom: /tmp/users is not a directory only root can change",
                "ls -A /tmp/users", ""},
        Planted{"LogFileIsAUsersLinkToARootFile",
                "echo secret > /tmp/root/file; as_user ln -s /tmp/root/file /tmp/hc.log", "LOG_FILE=/tmp/hc.log",
                "the log file is not written: /tmp/hc.log: ", "cat /tmp/root/file",
                "secret\n"},
        Planted{"LogFileIsAUsersFile", "as_user touch /tmp/hc.log", "LOG_FILE=/tmp/hc.log",
                "the log file is not written: /tmp/hc.log is not a file of root's alone", "wc -c < /tmp/hc.log",
                "0\n"}),
    [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

// zarvel's options from the settings reach zarvel as words, never as shell.
TEST(Healthcheck, ZarvelOptionsAreWordsNotShell) {
    FLEET_NEEDS_SWEEP();
    e2e::Run r = e2e::sandbox(std::string(settings_prelude) +
                              "write_settings CPUS=0 DURATION= SYSLOG=no LOCK_FILE=/tmp/hc/lock "
                              "'ZARVEL_OPTIONS=-o count=1 $(touch /tmp/owned) `touch /tmp/owned` *'\n"
                              "hc > /dev/null; echo $? > $OUT/rc\n"
                              "[ -e /tmp/owned ] && echo owned > $OUT/owned\nexit 0");
    EXPECT_EQ("", r.file("owned"));
    EXPECT_NE("0\n", r.file("rc")) << r.err;
}

// SIGTERM (systemd stopping the service) ends the sweep with its instances:
// exit 143, nothing drained, nothing left running.
TEST(Healthcheck, TermEndsTheSweepAndItsInstances) {
    FLEET_NEEDS_SWEEP();
    e2e::Run r = e2e::sandbox(std::string(settings_prelude) +
                              "mkdir -p $STUBS; mkfifo $STUBS/started\n" +
                              stub("echo > /mnt/.stubs/started; exec sleep 1000") +
                              "write_settings CPUS=0 DURATION= TIMEOUT=60 LIMIT=200 SYSLOG=no LOCK_FILE=/tmp/hc/lock "
                              "'ZARVEL_OPTIONS=-o count=1,size=16'\n"
                              "\"$STAGE/bin/zarvel-healthcheck\" --config /tmp/hc/conf > /dev/null & pid=$!\n"
                              "read -r _ < $STUBS/started\n"
                              "kill -TERM $pid; wait $pid; echo $? > $OUT/rc\n"
                              "left=$(leftovers); printf '%s' \"$left\" > $OUT/left\nexit 0");
    EXPECT_EQ("143\n", r.file("rc")) << r.err;
    EXPECT_TRUE(has(r.err, "zarvel-healthcheck: this host: not tested: interrupted by SIGTERM")) << r.err;
    EXPECT_EQ("", r.file("left"));
}

}  // namespace

namespace {

// Where systemd's directory is there but systemd-run cannot start a scope
// (no systemd here), the gate's sweep still runs, as a plain detached
// process, and its log says why.
TEST(Healthcheck, ADetachedSweepWithoutItsScopeRunsAndSaysWhy) {
    FLEET_NEEDS_SWEEP();
    if (access("/usr/bin/systemd-run", X_OK) != 0) GTEST_SKIP() << "no systemd-run here";
    e2e::Run r = e2e::sandbox(std::string(settings_prelude) +
                              "mount -t tmpfs tmpfs /etc/slurm; unset SLURM_CONF; mkdir -p /run/systemd/system\n"
                              "write_settings CPUS=0 DURATION= SYSLOG=no LOCK_FILE=/tmp/lock LOG_FILE=/tmp/log "
                              "'ZARVEL_OPTIONS=-o count=1,size=16'\n"
                              "SLURMD_NODENAME=n1 hc; echo $? > $OUT/rc\n"
                              "ended() { grep -q \"n1: cannot read the node's state\" /tmp/log; }\n"
                              "for i in $(seq 1 300); do ended && break; sleep 0.1; done\n"
                              "cut -d' ' -f2- /tmp/log > $OUT/log\n"
                              "exit 0");
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("0\n", r.file("rc"));
    EXPECT_TRUE(has(r.file("log"), "n1: the sweep runs without a scope of its own: systemd-run --scope ended with "
                                   "status "))
        << r.file("log");
}

// The command line over the settings file: said in the log once, not at
// every run.
TEST(Healthcheck, AnOverriddenSettingIsSaidOnce) {
    FLEET_NEEDS_SWEEP();
    e2e::Run r = e2e::sandbox(std::string(settings_prelude) +
                              "write_settings CPUS=0 DURATION=5 SLURM=no SYSLOG=no LOCK_FILE=/tmp/lock "
                              "'ZARVEL_OPTIONS=-o count=1,size=16'\n"
                              "for i in 1 2; do hc --duration 1 2>> $OUT/err > /dev/null; done\n"
                              "exit 0");
    ASSERT_EQ(0, r.code) << r.err;
    const std::string said =
        "zarvel-healthcheck: settings: DURATION=5 (/tmp/hc/conf:2) overridden by --duration 1\n";
    const std::string err = r.file("err");
    ASSERT_TRUE(has(err, said)) << err;
    EXPECT_EQ(err.find(said), err.rfind(said)) << err;
}

}  // namespace

namespace {

// Settings refused after a good run: exit 64 into the metrics file of the
// last good settings, never into one the refused file names; the series of
// the processors stay as the good run left them.
TEST(Healthcheck, RefusedSettingsWriteTheExitCodeWhereTheLastGoodOnesSaid) {
    FLEET_NEEDS_SWEEP();
    e2e::Run r = e2e::sandbox(std::string(settings_prelude) +
                              "mkdir -m 755 /tmp/out /tmp/other\n"
                              "write_settings CPUS=0 DURATION= SLURM=no SYSLOG=no LOCK_FILE=/tmp/out/lock "
                              "PROM=/tmp/out/m.prom 'ZARVEL_OPTIONS=-o count=1,size=16'\n"
                              "hc > /dev/null 2>&1; echo \"good $?\" >> $OUT/rc\n"
                              "write_settings CPUS=0 PROM=/tmp/other/m.prom BOGUS=1\n"
                              "hc > /dev/null 2>&1; echo \"refused $?\" >> $OUT/rc\n"
                              "hc --bogus > /dev/null 2>&1; echo \"option $?\" >> $OUT/rc\n"
                              "cp /tmp/out/m.prom $OUT/m.prom; ls /tmp/other > $OUT/other\n"
                              "exit 0");
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("good 0\nrefused 64\noption 64\n", r.file("rc"));
    EXPECT_TRUE(has(r.file("m.prom"), "\nzarvel_healthcheck_exit_code 64\n")) << r.file("m.prom");
    EXPECT_TRUE(has(r.file("m.prom"), "\nzarvel_cpu_tested{cpu=\"0\"} 1\n")) << r.file("m.prom");
    EXPECT_EQ("", r.file("other"));
}

}  // namespace

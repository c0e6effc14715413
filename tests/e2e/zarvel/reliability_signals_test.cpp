// Signals that end zarvel: SIGINT and SIGHUP at random moments of 200 runs
// (start-up, option parsing, the passes with their tool children, the
// summary), stand-alone and under tolmk, to the test alone or to its whole
// process group as a terminal sends them; and the ends of a run whose tool
// hangs. Every run must end with 98, or normally once test_end holds
// SIGINT (a SIGHUP may still end it with 98 after the summary), or by the
// signal's default action only before the handlers exist; never hang, and
// leave no process, no work file (Purge) and no queue but the reply queue
// a stand-alone run keeps.
#include "leftovers.h"

namespace {

using rel::field;

// RUNS runs; MODE alone or kernel. The delay is drawn from 0 to 1.2 times
// the length of a run. Signals are sent with their default action in
// force (a background job of a script starts with SIGINT ignored).
const std::string random_signals = R"sh(
args="-v -o dev=cpu-unit0,count=2,size=4,retain=purge"
# With job control each run has a process group of its own from the start,
# which "group" signals; "alone" signals only the first process.
set -m
# The output files are emptied here: a run killed before its redirections
# must not show the last run's lines.
start() {
    if [ "$MODE" = kernel ]; then set -- "$T" "$Z" "$@"; else set -- "$Z" "$@"; fi
    : > /tmp/out; : > /tmp/err
    env --default-signal=INT,HUP "$@" >>/tmp/out 2>>/tmp/err &
}
mkfifo /tmp/.never; exec 9<>/tmp/.never
# The shortest of three runs, so that a slow first run (a loaded machine)
# does not spread the delays past the end of most runs.
span=
for i in 1 2 3; do
    t0=$EPOCHREALTIME; start $args; wait $!; t1=$EPOCHREALTIME
    t=$(( (${t1/./} - ${t0/./}) * 12 / 10 ))
    [ -z "$span" ] || [ $t -lt $span ] && span=$t
done
RANDOM=$SEED
for i in $(seq "$RUNS"); do
    sigs=(INT HUP) hows=(alone group)
    sig=${sigs[RANDOM % 2]} how=${hows[RANDOM % 2]}
    d=$(( (RANDOM * 32768 + RANDOM) % span ))
    delay=$((d / 1000000)).$(printf '%06d' $((d % 1000000)))
    start $args; z=$!
    read -r -t "$delay" -u 9 _
    if [ "$how" = group ]; then kill -"$sig" -- -"$z"; else kill -"$sig" "$z"; fi 2>/dev/null
    wait "$z"; code=$?
    started=0 summary=0
    cat /tmp/out /tmp/err > /tmp/all
    grep -q 'Started\.' /tmp/all && started=1
    grep -q 'Stopped' /tmp/all && summary=1
    echo "run=$i sig=$sig how=$how delay=$delay code=$code started=$started summary=$summary $(state)"
done
)sh";

class RandomSignals : public ::testing::TestWithParam<const char*> {};

TEST_P(RandomSignals, EndWith98OrNormallyAndLeaveNothing) {
    const std::string mode = GetParam();
    const int runs = 100;
    e2e::Run r = rel::sandbox("MODE=" + mode + " RUNS=" + std::to_string(runs) + " SEED=" +
                                  std::to_string(mode == "kernel" ? 2 : 1) + "\n" + random_signals,
                              240);
    int seen = 0, interrupted = 0;
    for (const std::string& l : e2e::lines(r.out)) {
        if (l.rfind("run=", 0) != 0) continue;
        SCOPED_TRACE(l);
        ++seen;
        const std::string sig = field(l, "sig");
        const int code = std::stoi(field(l, "code"));
        const bool started = field(l, "started") == "1", summary = field(l, "summary") == "1";
        const int default_end = 128 + (sig == "INT" ? 2 : 1);
        EXPECT_TRUE(code == 98 || code == 0 || (code == default_end && !started)) << "exit code";
        if (code == 0) {
            EXPECT_TRUE(summary) << "a normal end sends the summary";
        }
        if (code == 98 && sig == "INT") {
            EXPECT_FALSE(summary) << "SIGINT is held from the summary on";
        }
        EXPECT_EQ(rel::clean(mode == "alone"), rel::state_of(l));
        interrupted += code == 98;
    }
    EXPECT_EQ(runs, seen) << r.out << r.err;
    // The signals do reach running tests (most runs end with 98 on an idle
    // machine, fewer on a loaded one).
    EXPECT_GE(interrupted, runs / 10) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Zarvel, RandomSignals, ::testing::Values("alone", "kernel"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// A tool that hangs: the test waits for it without a limit, as it must. A
// signal that ends the test ends the tool too, whether the test's handler
// runs (SIGINT, SIGHUP: 98, clean_up) or not (SIGTERM, SIGKILL: the default
// end, and the tool ends with its parent). The stub tells the case that it
// runs (only in the pass shown), then hangs; it ignores SIGINT and SIGHUP,
// so that a signal to the whole group does not end it by itself.
struct HungTool {
    const char* tool;
    const char* signal;
    const char* to;  // "test", "group" (setsid, kill -- -pid), "kernel" (tolmk, which passes it on)
    int code;
};

const HungTool hung_tools[] = {
    {"compress", "INT", "test", 98},    {"uncompress", "HUP", "group", 98}, {"cmp", "INT", "kernel", 98},
    {"compress", "HUP", "kernel", 98},  {"uncompress", "TERM", "test", 143}, {"cmp", "KILL", "test", 137},
    {"compress", "TERM", "kernel", 143}, {"cmp", "INT", "group", 98},
};

std::string replaced(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

TEST(ReliabilityHungTool, SignalEndsTheTestAndItsTool) {
    for (const HungTool& h : hung_tools) {
        const std::string to = h.to, sig = h.signal;
        SCOPED_TRACE(std::string(h.tool) + " SIG" + sig + " to the " + to);
        std::string script = R"sh(
            mkfifo /tmp/ready
            stub_tool /usr/bin/TOOL 'trap "" INT HUP
if [ -e /tmp/second ]; then echo go > /tmp/ready; exec sleep 1000; fi
touch /tmp/second; exec /tmp/.stubs/TOOL.real "$@"'
            env --default-signal=INT,HUP RUN -v -o dev=cpu-unit0,count=1000,retain=purge > /tmp/out 2>&1 & z=$!
            read -r _ < /tmp/ready
            KILL
            wait $z
            echo "code=$? $(state)"
            grep -c 'Pass 1 good' /tmp/out
            grep -c 'Pass 2' /tmp/out
        )sh";
        script = replaced(script, "TOOL", h.tool);
        script = replaced(script, "RUN", to == "kernel" ? "\"$T\" \"$Z\"" : to == "group" ? "setsid \"$Z\"" : "\"$Z\"");
        script = replaced(script, "KILL", "kill -" + sig + (to == "group" ? " -- -$z" : " $z"));
        e2e::Run r = rel::sandbox(script);
        // The handler's clean-up deletes the work files (Purge); a test
        // ended by the default action cannot.
        const std::string files = h.code == 98 ? "" : "zarvel.00.C zarvel.00.P zarvel.00.U zarvel.00.Z";
        EXPECT_EQ((std::vector<std::string>{"code=" + std::to_string(h.code) + " " + rel::clean(to != "kernel", files),
                                            "1", "0"}),
                  e2e::lines(r.out))
            << r.err;
    }
}

}  // namespace

namespace {

// A tool that a signal ends (a crash, as a fault of the processor under
// test can cause, or a kill) has not done its work: the pass is not good
// and the test ends as for an exit status the runner does not accept,
// 128 + the signal, with nothing left behind (Purge).
TEST(ReliabilityToolSignal, ToolEndedByASignalEndsTheTestWith4) {
    struct Row {
        const char* tool;
        const char* body;
        int status;
    } const rows[] = {
        {"compress", "kill -SEGV $$", 139},
        {"uncompress", "/tmp/.stubs/uncompress.real \"$@\" | head -c 100; kill -KILL $$", 137},
        {"cmp", "/tmp/.stubs/cmp.real \"$@\"; kill -ABRT $$", 134},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tool);
        e2e::Run r = rel::sandbox(std::string("stub_tool /usr/bin/") + row.tool + " '" + row.body + R"sh('
            $Z -v -d -o dev=cpu-unit0,count=2,retain=purge,test=c 2> /tmp/err
            echo "code=$? $(state)"
            grep -c 'Pass 1 good' /tmp/err
            grep -o 'FATAL: .*' /tmp/err
        )sh");
        EXPECT_EQ((std::vector<std::string>{"code=4 " + rel::clean(true), "0",
                                            "FATAL: \"Tool " + std::string(row.tool) + " ended with exit status " +
                                                std::to_string(row.status) + ".\""}),
                  e2e::lines(r.out))
            << r.err;
    }
}

}  // namespace

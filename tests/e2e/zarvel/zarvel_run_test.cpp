// zarvel end to end: good runs, binding, and the driver's fatal ends.
#include "expected.h"

namespace {

using zv::has;

// A good run with -v on processor cpu: the whole output, the exit code, and
// no work file left behind.
void expect_good_run(int cpu) {
    // grep -c prints 0 but exits with 1 when nothing matches; "|| true" keeps that from becoming
    // the script's status.
    e2e::Run r = e2e::sandbox("\"$STAGE/bin/zarvel\" -v -o dev=cpu-unit" + std::to_string(cpu) +
                              "\necho \"code=$?\"\nls /tmp | grep -c zarvel || true");
    std::string tag = "(cpu-unit" + std::to_string(cpu) + ")";
    // No count, size, retain or test is given, so these are the defaults: 10 passes, size 128,
    // OnError, and CUC followed by g0.
    std::vector<std::string> expected = zv::settings(10, 128, "OnError", "CUC+g0");
    zv::append(expected, zv::good_passes("CUC", 10, tag));
    zv::append(expected, zv::good_passes("g0", 10, tag));
    expected.push_back(zv::quoted("Subtests finished."));
    expected.push_back(zv::quoted("zarvel: Stopped successfully."));
    // The whole of stderr is compared in order, so an extra, missing or moved message fails the
    // case, not just a wrong one.
    EXPECT_EQ(expected, e2e::lines(r.err));
    EXPECT_EQ((std::vector<std::string>{"code=0", "0"}), e2e::lines(r.out));
}

TEST(ZarvelRun, GoodRunOnProcessorZero) { expect_good_run(0); }

TEST(ZarvelRun, GoodRunOnTheLastOnlineProcessor) { expect_good_run(e2e::last_online_cpu()); }

// $mode is left unquoted in the script so that the empty first mode adds no argument at all. The
// last grep counts the passes reported good, which ties the announced number to the passes really
// made: -l keeps the default 10, -n gives 50 and -f 200.
TEST(ZarvelRun, PassCountByMode) {
    // G0 only, so that 200 passes stay quick.
    e2e::Run r = e2e::sandbox(R"(
        for mode in "" -l -n -f; do
            "$STAGE/bin/zarvel" -v $mode -o dev=cpu-unit0,test=g0 2> /tmp/err
            echo "code=$?"
            grep -e 'Passes per subtest' -e 'Subtests selected' /tmp/err
            grep -c 'good (cpu-unit0)' /tmp/err
        done
    )");
    EXPECT_EQ((std::vector<std::string>{
                  "code=0", "\"Passes per subtest: 10.\"", "\"Subtests selected: g0.\"", "10",
                  "code=0", "\"Passes per subtest: 10.\"", "\"Subtests selected: g0.\"", "10",
                  "code=0", "\"Passes per subtest: 50.\"", "\"Subtests selected: g0.\"", "50",
                  "code=0", "\"Passes per subtest: 200.\"", "\"Subtests selected: g0.\"", "200"}),
              e2e::lines(r.out))
        << r.err;
}

TEST(ZarvelRun, ChildrenRunBoundToTheProcessorUnderTest) {
    int cpu = e2e::last_online_cpu();
    // The stub's text is in double quotes: $tool is filled in when the stub is written, while the
    // escaped \$( ) and \$@ wait until the tool runs. The grep in the stub reads its own status,
    // and its affinity is inherited from the tool process. The exec then hands over to the real
    // tool, so the passes work as usual.
    e2e::Run r = e2e::sandbox(R"(
        for tool in compress uncompress cmp; do
            stub_tool /usr/bin/$tool "echo \"$tool \$(grep Cpus_allowed_list: /proc/self/status | cut -f2)\" >> /tmp/affinity
exec /tmp/.stubs/$tool.real \"\$@\""
        done
        "$STAGE/bin/zarvel" -o dev=cpu-unit)" + std::to_string(cpu) + R"(,count=2,test=CUC
        echo "code=$?"
        cat /tmp/affinity
    )");
    std::string c = std::to_string(cpu);
    // Two passes, each running compress, uncompress and cmp in that order. A list that is one bare
    // number, such as "cmp 3", shows that the child may run on that processor and no other.
    EXPECT_EQ((std::vector<std::string>{"code=0", "compress " + c, "uncompress " + c, "cmp " + c, "compress " + c,
                                        "uncompress " + c, "cmp " + c}),
              e2e::lines(r.out))
        << r.err;
}

TEST(ZarvelRun, AlreadyBoundProcessIsTested) {
    int cpu = e2e::last_online_cpu();
    // No dev= is given: the processor must come from the binding that taskset sets up. The -d
    // output is needed for the query line and the file name checked below.
    e2e::Run r = e2e::sandbox(
        "taskset -c " + std::to_string(cpu) + " \"$STAGE/bin/zarvel\" -v -d -o count=1\necho \"code=$?\"");
    EXPECT_EQ((std::vector<std::string>{"code=0"}), e2e::lines(r.out)) << r.err;
    char name[32];
    // The number is padded to two digits: processor 3 gives /tmp/zarvel.03.P, processor 12 gives
    // /tmp/zarvel.12.P.
    snprintf(name, sizeof name, "/tmp/zarvel.%02d.P", cpu);
    EXPECT_TRUE(has(r.err, ",PBIND_QUERY,...)=0, mypbr=" + std::to_string(cpu) + "\n")) << r.err;
    EXPECT_TRUE(has(r.err, name)) << r.err;
    EXPECT_TRUE(has(r.err, "\"zarvel: Stopped successfully.\"")) << r.err;
}

// The driver's fatal ends, without and with -r.
struct FatalEnd {
    const char* what;
    const char* command;  // the sandbox runs it with -r added or not
    // The exit code without -r; with -r each of these ends gives 93.
    int code;
    const char* line;     // a part of the FATAL line
};

const FatalEnd fatal_ends[] = {
    {"ordinary user", "as_user \"$STAGE/bin/zarvel\" -v $R -o dev=cpu-unit0", 5,
     "FATAL: \"This test must be run by the superuser (root).\""},
    {"invalid processor", "\"$STAGE/bin/zarvel\" -v $R -o dev=cpu-unit99999", 5,
     "FATAL: \"Cannot run bound to processor 99999: Invalid argument.\""},
    {"negative processor", "\"$STAGE/bin/zarvel\" -v $R -o dev=cpu-unit-3", 5,
     "FATAL: \"Cannot run bound to processor -3: Invalid argument.\""},
};

TEST(ZarvelRun, FatalEndsOfTheDriver) {
    for (const FatalEnd& f : fatal_ends) {
        for (bool roe : {false, true}) {
            SCOPED_TRACE(std::string(f.what) + (roe ? " with -r" : ""));
            // R is set on the script's first line, and the commands use $R unquoted, so an empty R
            // adds no argument.
            e2e::Run r = e2e::sandbox(std::string("R=") + (roe ? "-r" : "") + "\n" + f.command +
                                      "\necho \"code=$?\"");
            EXPECT_EQ((std::vector<std::string>{"code=" + std::to_string(roe ? 93 : f.code)}), e2e::lines(r.out))
                << r.err;
            EXPECT_EQ(1, zv::count_lines(r.err, f.line)) << r.err;
            EXPECT_TRUE(has(r.err, "\"zarvel: Started.\"")) << r.err;
            // Checked both ways: the run_on_error line must appear with -r and must be absent
            // without it.
            EXPECT_EQ(roe, has(r.err, "\"zarvel: Stopped with errors.\" (run_on_error exit)")) << r.err;
        }
    }
}

TEST(ZarvelRun, InvalidProcessorDebugLineShowsTheResult) {
    e2e::Run r = e2e::sandbox("\"$STAGE/bin/zarvel\" -d -o dev=cpu-unit99999");
    EXPECT_EQ(5, r.code);
    // The error text stands on a second line after a tab, so the match runs across the line break.
    EXPECT_TRUE(has(r.err, "processor_bind(P_PID,P_MYID,cpuid=99999,0)=-1:\n\tInvalid argument\n")) << r.err;
}

TEST(ZarvelRun, UnboundProcessWithoutAProcessorQuits) {
    // With one processor online the affinity always names a single processor, and the unbound
    // state cannot be produced.
    if (e2e::online_count() < 2) GTEST_SKIP() << "a single processor: every process is bound";
    e2e::Run r = e2e::sandbox("\"$STAGE/bin/zarvel\" -v -o count=1\necho \"code=$?\"\nls /tmp | grep -c zarvel");
    EXPECT_EQ((std::vector<std::string>{"code=5", "0"}), e2e::lines(r.out)) << r.err;
    EXPECT_EQ(1, zv::count_lines(r.err, "FATAL: \"Cannot run bound to processor -1: NOT BOUND quitting.\"")) << r.err;
    EXPECT_FALSE(has(r.err, "Passes per subtest")) << r.err;
}

}  // namespace

namespace {

TEST(ZarvelRun, UnderTheSuiteKernelEveryLineIsARecord) {
    // The queue must exist before the drain and zarvel start. It is removed only after zarvel has
    // ended, and the script relies on that removal to end the drain, as wait $d would otherwise
    // not return.
    e2e::Run r = e2e::sandbox(R"(
        K="$BUILD/fixture/bin/kqueue"
        "$K" create || exit 1
        "$K" drain > "$OUT/records" &
        d=$!
        "$STAGE/bin/zarvel" -s -v -p 7 -o dev=cpu-unit0,count=2
        echo "code=$?"
        "$K" remove
        wait $d
    )");
    EXPECT_EQ((std::vector<std::string>{"code=0"}), e2e::lines(r.out)) << r.err;
    // Under -s nothing may reach stderr; the messages all have to come through the queue.
    EXPECT_EQ("", r.err);
    std::string records = r.file("records");
    // VERBOSE (7) records with headed lines; the pass tag carries -p.
    EXPECT_EQ(2, zv::count_lines(records, "ZEPHtolm.zarvel.CUC.13 ")) << records;
    // One for each subtest, CUC and g0. The next check counts both passes of both, 2 x 2 = 4.
    EXPECT_EQ(2, zv::count_lines(records, "VERBOSE: \"Pass 2 good (pass 7).\"")) << records;
    EXPECT_EQ(4, zv::count_lines(records, " zarvel(P0) cpu-unit0 VERBOSE: \"Pass ")) << records;
    EXPECT_EQ(1, zv::count_lines(records, "VERBOSE: \"Stopped successfully.\"")) << records;
    // rfind with position 0 tests for a prefix: every record must begin with "7 ". An empty file
    // would pass this loop, but the counts above have already ruled that out.
    for (const std::string& l : e2e::lines(records)) EXPECT_EQ(0u, l.rfind("7 ", 0)) << l;
}

}  // namespace

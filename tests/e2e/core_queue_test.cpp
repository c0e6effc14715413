// Delivery under the suite kernel (-s): records on a real System V queue
// made in the case's own IPC namespace, read back by kqueue
// (tests/fixture), which prints each record as "<type word> <text>" with
// the text C-escaped.
#include <gtest/gtest.h>

#include "core_support.h"
#include "harness.h"

namespace {

using core_e2e::unstamp;

// Puts the queue helpers in front of body. The reader runs in the background, so start_kernel
// returns while it is still draining. stop_kernel waits on the pid kept in /tmp/reader, and a
// shell can only wait for its own children, so a case must call both from the same shell and print
// /tmp/records only after stop_kernel.
std::string script(const std::string& body) {
    return core_e2e::script(R"SH(
KQ=$FIXTURE/bin/kqueue
# start_kernel: pid file and queue, and a reader whose records go to
# /tmp/records; stop_kernel: wait until all are read, then remove the queue.
start_kernel() { "$KQ" create "$@" && { "$KQ" drain > /tmp/records & echo $! > /tmp/reader; }; }
stop_kernel() { "$KQ" remove; wait "$(cat /tmp/reader)"; }
)SH" + body);
}

TEST(CoreQueue, TwoThousandRecordsArriveInOrder) {
    e2e::Run r = e2e::sandbox(script(R"(
        start_kernel
        FIXTURE_STEPS='flood|2000' "$F" -s -v; echo "code=$?"
        stop_kernel
        cat /tmp/records
    )"));
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.err);
    std::vector<std::string> l = e2e::lines(unstamp(r.out));
    // The exit code line, the Started record, 2000 flood lines and the Stopped record make 1 + 1 +
    // 2000 + 1 = 2003. ASSERT, because the indexes below reach l[2002] and would run past a
    // shorter vector.
    ASSERT_EQ(2003u, l.size());
    EXPECT_EQ("code=0", l[0]);
    EXPECT_EQ("7 ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 VERBOSE: \"Started.\"\\n", l[1]);
    for (int i = 1; i <= 2000; ++i)
        ASSERT_EQ("4 ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 INFO: line " + std::to_string(i) + "\\n", l[1 + i]);
    EXPECT_EQ("7 ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 VERBOSE: \"Stopped successfully.\"\\n", l[2002]);
}

// Under the kernel every type but LOGFILE, CONSOLE and COMMAND is headed;
// the type word is the effective type.
TEST(CoreQueue, FormsUnderTheKernel) {
    e2e::Run r = e2e::sandbox(script(R"(
        start_kernel
        FIXTURE_STEPS='msg|DEBUG|0|main|0|debug
msg|SPECIAL|0|-|5|%s
msg|CONSOLE|0|-|0|console
func|main
device|/dev/cpu-unit0
trace|before
msg|ERROR|0|CUC|100' "$F" -s -v -d -t -r -w 3; echo "code=$?"
        stop_kernel
        cat /tmp/records
    )"));
    EXPECT_EQ("", r.err);
    // In each record the escaped \\n is the message's own newline and the real one ends the
    // reader's line. The SPECIAL step gives two records, a warning that id 5 has no text and then
    // the message headed VERBOSE. The trace step has no text, so it counts as entering main and
    // raises the level from 0 to 1.
    EXPECT_EQ("code=93\n"
              "7 ZEPHtolm.fixture.0 <stamp> fixture.3 cpu-unit0 VERBOSE: \"Started.\"\\n\n"
              "8 ZEPHtolm.fixture.main.0 <stamp> fixture.3 cpu-unit0 DEBUG: debug\\n\n"
              "3 ZEPHtolm.fixture.0 <stamp> fixture.3 cpu-unit0 WARNING: \"Could not find text for message id 5.\"\\n\n"
              "7 ZEPHtolm.fixture.5 <stamp> fixture.3 cpu-unit0 VERBOSE: 5\\n\n"
              "6 console\n"
              "9 ZEPHtolm.fixture.0 <stamp> fixture.3 cpu-unit0 TRACE: L1 main(Enter)\\n\n"
              "2 ZEPHtolm.fixture.CUC.100 <stamp> fixture.3 cpu-unit0 ERROR: \"text from the catalog\" (run_on_error "
              "message 1)\\n\n"
              "7 ZEPHtolm.fixture.0 <stamp> fixture.3 cpu-unit0 VERBOSE: \"Stopped with errors.\" (run_on_error exit)\\n\n",
              unstamp(r.out));
}

// With -s before -u the usage texts go to the kernel like every CONSOLE
// message.
TEST(CoreQueue, UsageGoesToTheKernel) {
    e2e::Run r = e2e::sandbox(script(R"(
        start_kernel
        FIXTURE_BARE=1 "$F" -s -u; echo "code=$?"
        stop_kernel
        cut -c1-40 /tmp/records
    )"));
    EXPECT_EQ("", r.err);
    // Escaping keeps each usage text on one line, so cut leaves its first 40 characters, type word
    // included.
    EXPECT_EQ("code=0\n"
              "6 \\nUsage: fixture [-scruvdtelnf] [-p n]\n"
              "6 \\nStandard arguments:\\n        -s     \n",
              r.out);
}

// One failure row. The script body's last command decides the code, and both output streams are
// compared whole once stamps are replaced.
struct FailCase {
    const char* what;
    const char* body;
    int code;
    const char* err;
    const char* out;  // standard output: the records read, or what the fixture printed
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in FailCase's namespace.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.what; }

// Rows that need a full queue create it without starting a reader, so the flood blocks. The empty
// pid file row echoes the fixture's code to standard error, because stop_kernel then replaces $?.
const FailCase fail_cases[] = {
    {"pid file but no queue: 8010", R"("$KQ" create noqueue; "$F" -s -v)", 97,
     "ZEPHtolm.libtest.8010 FATAL: function msgget failed (cpu-unit0,fixture): IPC message queue not existing (No "
     "such file or directory).\n",
     ""},
    {"the headed device is shortened in 8010 too", R"("$KQ" create noqueue
        FIXTURE_STEPS='device|/dev/cpu-unit0
msg|INFO|0|-|0|x' "$F" -s)",
     97,
     "ZEPHtolm.libtest.8010 FATAL: function msgget failed (cpu-unit0,fixture): IPC message queue not existing (No "
     "such file or directory).\n",
     ""},
    {"no pid file: 8011 with the full device", R"(FIXTURE_STEPS='device|/dev/cpu-unit0
msg|INFO|0|-|0|x' "$F" -s)",
     97, "ZEPHtolm.libtest.8011 FATAL: function ftok failed (/dev/cpu-unit0,fixture): No such file or directory.\n",
     ""},
    {"empty pid file: 4020 for each line, and the lines arrive", R"(start_kernel empty
        FIXTURE_STEPS=$'msg|INFO|0|-|0|x\nmsg|INFO|0|-|0|y' "$F" -s; echo "code=$?" >&2
        stop_kernel)",
     0,
     "ZEPHtolm.libtest.4020 WARNING: Cannot read /tmp/tolm.pid file.\n"
     "ZEPHtolm.libtest.4020 WARNING: Cannot read /tmp/tolm.pid file.\ncode=0\n",
     "4 ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 INFO: x\\n\n"
     "4 ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 INFO: y\\n\n"},
    {"the queue removed while the test waits on it: 6050", R"("$KQ" create
        FIXTURE_STEPS='flood|100000' "$F" -s & t=$!
        "$KQ" wait-full && "$KQ" destroy; wait $t)",
     97, "ZEPHtolm.libtest.6050 ERROR: funcation msgsnd(cpu-unit0,fixture): IPC message not sent (Identifier removed).\n",
     ""},
    {"an interrupt ends a test that waits on a full queue", R"("$KQ" create
        FIXTURE_STEPS='flood|100000' "$F" -s & t=$!
        "$KQ" wait-full && kill -INT $t; wait $t)",
     98, "", "clean_up\n"},
};

class DeliveryFailures : public ::testing::TestWithParam<FailCase> {};

TEST_P(DeliveryFailures, CodeAndReport) {
    const FailCase& c = GetParam();
    // The status is saved before cat can replace it: with the queue removed, wait gives 97, cat
    // fails for want of a records file, and the script still exits 97.
    e2e::Run r = e2e::sandbox(script(std::string(c.body) + "\ncode=$?; cat /tmp/records 2> /dev/null; exit $code"));
    EXPECT_EQ(c.code, r.code);
    EXPECT_EQ(c.err, unstamp(r.err));
    EXPECT_EQ(c.out, unstamp(r.out));
}

// Test names may hold only letters, digits and underscores, which the what texts do not keep to,
// so the row's index serves; inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Kernel, DeliveryFailures, ::testing::ValuesIn(fail_cases),
                         [](const ::testing::TestParamInfo<FailCase>& i) { return std::to_string(i.index); });

}  // namespace

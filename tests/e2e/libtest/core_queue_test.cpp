// Delivery under the suite kernel (-s): records on a real System V queue in
// the case's own IPC namespace, read back by the suite-kernel stand-in
// tolmk, which prints each record as "<type word> <TYPE NAME> <text>" with
// the text C-escaped, or, where the test must be caught waiting on a full
// queue, by the fixture's kqueue.
#include <gtest/gtest.h>

#include "fixture.h"
#include "sandbox.h"

namespace {

using core_e2e::unstamp;

// Puts the fixture prelude and these shell helpers in front of a case's body, so the body can use
// $F, $KQ and tolmk. The tolmk function saves the exit status before grep runs, because grep's own
// status would replace it, and passes on the remaining error lines only once the command has
// ended.
std::string script(const std::string& body) {
    return core_e2e::script(R"SH(
TOLMK=$STAGE/bin/tolmk
KQ=$FIXTURE/bin/kqueue
# tolmk, its own notes on standard error left out of the comparisons
tolmk() {
    "$TOLMK" "$@" 2> /tmp/tolmk.err; local code=$?
    grep -v '^tolmk: ' /tmp/tolmk.err >&2
    return $code
}
)SH" + body);
}

TEST(CoreQueue, TwoThousandRecordsArriveInOrder) {
    e2e::Run r = e2e::sandbox(script(R"(
        FIXTURE_STEPS='flood|2000' tolmk "$F" -v
    )"));
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.err);
    std::vector<std::string> l = e2e::lines(unstamp(r.out));
    // The 2000 flood lines stand between one "Started." and one "Stopped" record. This has to be
    // an ASSERT, since the code below indexes up to l[2001] and a short list would be read past
    // its end.
    ASSERT_EQ(2002u, l.size());
    EXPECT_EQ("7 VERBOSE ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 VERBOSE: \"Started.\"\\n", l[0]);
    for (int i = 1; i <= 2000; ++i)
        ASSERT_EQ("4 INFO ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 INFO: line " + std::to_string(i) + "\\n", l[i]);
    EXPECT_EQ("7 VERBOSE ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 VERBOSE: \"Stopped successfully.\"\\n", l[2001]);
}

// Under the kernel every type but LOGFILE, CONSOLE and COMMAND is headed;
// the type word is the effective type.
TEST(CoreQueue, FormsUnderTheKernel) {
    e2e::Run r = e2e::sandbox(script(R"(
        FIXTURE_STEPS='msg|DEBUG|0|main|0|debug
msg|SPECIAL|0|-|5|%s
msg|CONSOLE|0|-|0|console
func|main
device|/dev/cpu-unit0
trace|before
msg|ERROR|0|CUC|100' tolmk "$F" -v -d -t -r -w 3
    )"));
    // With -r the ERROR message ends the run, which gives 93 and the closing "Stopped with
    // errors." record.
    EXPECT_EQ(93, r.code);
    EXPECT_EQ("", r.err);
    // Message 5 has no text, so a WARNING under id 0 comes first and the SPECIAL message then
    // shows its bare number as type 7. The CONSOLE record has neither header nor escaped newline.
    // The ".3" after the program name comes from -w 3.
    EXPECT_EQ("7 VERBOSE ZEPHtolm.fixture.0 <stamp> fixture.3 cpu-unit0 VERBOSE: \"Started.\"\\n\n"
              "8 DEBUG ZEPHtolm.fixture.main.0 <stamp> fixture.3 cpu-unit0 DEBUG: debug\\n\n"
              "3 WARNING ZEPHtolm.fixture.0 <stamp> fixture.3 cpu-unit0 WARNING: \"Could not find text for message id "
              "5.\"\\n\n"
              "7 VERBOSE ZEPHtolm.fixture.5 <stamp> fixture.3 cpu-unit0 VERBOSE: 5\\n\n"
              "6 CONSOLE console\n"
              "9 TRACE ZEPHtolm.fixture.0 <stamp> fixture.3 cpu-unit0 TRACE: L1 main(Enter)\\n\n"
              "2 ERROR ZEPHtolm.fixture.CUC.100 <stamp> fixture.3 cpu-unit0 ERROR: \"text from the catalog\" "
              "(run_on_error message 1)\\n\n"
              "7 VERBOSE ZEPHtolm.fixture.0 <stamp> fixture.3 cpu-unit0 VERBOSE: \"Stopped with errors.\" "
              "(run_on_error exit)\\n\n",
              unstamp(r.out));
}

// With -s before -u the usage texts go to the kernel like every CONSOLE
// message.
TEST(CoreQueue, UsageGoesToTheKernel) {
    // The exit status is echoed because the later cut would hide it. Newlines inside a record are
    // escaped, so each output line is one record, and cut keeps its first 48 characters, enough to
    // tell the two usage texts apart.
    e2e::Run r = e2e::sandbox(script(R"(
        FIXTURE_BARE=1 tolmk "$F" -u > /tmp/records; echo "code=$?"
        cut -c1-48 /tmp/records
    )"));
    EXPECT_EQ("", r.err);
    EXPECT_EQ("code=0\n"
              "6 CONSOLE \\nUsage: fixture [-scruvdtelnf] [-p n]\n"
              "6 CONSOLE \\nStandard arguments:\\n        -s     \n",
              r.out);
}

struct FailCase {
    const char* what;
    // Shell text run after the helpers and "set -o pipefail"; its last command decides the exit
    // status that is compared with code.
    const char* body;
    int code;
    const char* err;
    const char* out;  // standard output: the records read, or what the fixture printed
};

// Lets googletest show the row's description when a case fails, instead of the bytes of the
// struct.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.what; }

// In the row with the removed queue, cut keeps only type word, type name and message id, so the
// text of the two records read does not matter. In the interrupt row the signal is sent only after
// wait-full succeeds, and "wait $t" hands the test's own status, 98, to the script.
const FailCase fail_cases[] = {
    {"pid file but no queue: 8010", R"(tolmk --no-queue "$F" -v)", 97,
     "ZEPHtolm.libtest.8010 FATAL: function msgget failed (cpu-unit0,fixture): IPC message queue not existing (No "
     "such file or directory).\n",
     ""},
    {"the headed device is shortened in 8010 too", R"(FIXTURE_STEPS='device|/dev/cpu-unit0
msg|INFO|0|-|0|x' tolmk --no-queue "$F")",
     97,
     "ZEPHtolm.libtest.8010 FATAL: function msgget failed (cpu-unit0,fixture): IPC message queue not existing (No "
     "such file or directory).\n",
     ""},
    {"no pid file: 8011 with the full device", R"(FIXTURE_STEPS='device|/dev/cpu-unit0
msg|INFO|0|-|0|x' "$F" -s)",
     97, "ZEPHtolm.libtest.8011 FATAL: function ftok failed (/dev/cpu-unit0,fixture): No such file or directory.\n",
     ""},
    {"empty pid file: 4020 for each line, and the lines arrive",
     R"(FIXTURE_STEPS=$'msg|INFO|0|-|0|x\nmsg|INFO|0|-|0|y' tolmk --empty-pidfile "$F")", 0,
     "ZEPHtolm.libtest.4020 WARNING: Cannot read /tmp/tolm.pid file.\n"
     "ZEPHtolm.libtest.4020 WARNING: Cannot read /tmp/tolm.pid file.\n",
     "4 INFO ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 INFO: x\\n\n"
     "4 INFO ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 INFO: y\\n\n"},
    {"the queue removed while the test waits on it: 6050",
     R"(FIXTURE_STEPS='flood|100000' tolmk --stall 2 --remove-queue-after 2 "$F" | cut -d' ' -f1-3)", 97,
     "ZEPHtolm.libtest.6050 ERROR: funcation msgsnd(cpu-unit0,fixture): IPC message not sent (Identifier removed).\n",
     "4 INFO ZEPHtolm.fixture.0\n4 INFO ZEPHtolm.fixture.0\n"},
    {"an interrupt ends a test that waits on a full queue", R"("$KQ" create
        FIXTURE_STEPS='flood|100000' "$F" -s & t=$!
        "$KQ" wait-full && kill -INT $t; wait $t)",
     98, "", "clean_up\n"},
};

class DeliveryFailures : public ::testing::TestWithParam<FailCase> {};

TEST_P(DeliveryFailures, CodeAndReport) {
    const FailCase& c = GetParam();
    // Without pipefail, a body ending in "| cut" would report cut's success and lose the 97 of the
    // command before it.
    e2e::Run r = e2e::sandbox(script(std::string("set -o pipefail\n") + c.body));
    EXPECT_EQ(c.code, r.code);
    EXPECT_EQ(c.err, unstamp(r.err));
    EXPECT_EQ(c.out, unstamp(r.out));
}

// Cases are named by index because the descriptions hold blanks and colons, which test names may
// not contain. Index 4 is the removed queue; a row inserted above it shifts that number.
INSTANTIATE_TEST_SUITE_P(Kernel, DeliveryFailures, ::testing::ValuesIn(fail_cases),
                         [](const ::testing::TestParamInfo<FailCase>& i) { return std::to_string(i.index); });

}  // namespace

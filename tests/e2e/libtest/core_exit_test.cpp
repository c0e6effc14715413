// Every exit code the library gives, produced through the real fixture
// program, with the lines that come with it.
#include <gtest/gtest.h>

#include "fixture.h"
#include "sandbox.h"

namespace {

using core_e2e::script;
using core_e2e::unstamp;

// One row is one run of the fixture: a shell body and the three results it must give. In most rows
// the fixture's own status ends the script; rows that start it in the background pass that status
// on through wait $!, and the -c row, which still has to print the saved standard error, through
// exit $code.
struct ExitCase {
    const char* what;
    const char* body;      // the case script; it runs the fixture last
    // Only the low 8 bits of a status reach the shell, so 9860 is expected as 132 (9860 - 38 *
    // 256) and 9880 as 152. A process killed by a signal shows as 128 plus its number, hence 128 +
    // 11 in the -c row.
    int code;              // exit status of the script
    const char* err;       // standard error, time stamps replaced
    const char* out;       // standard output
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExitCase. Without it a failure would show the parameter as raw bytes instead of the case's
// description.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.what; }

const ExitCase exit_cases[] = {
    {"no error: 0", R"("$F" -v)", 0, "\"fixture: Started.\"\n\"fixture: Stopped successfully.\"\n", ""},
    {"an error with status 0 goes on, then 93", R"(FIXTURE_STEPS='msg|ERROR|0|CUC|0|bad %s|pass' "$F")", 93,
     "ZEPHtolm.fixture.CUC.0 <stamp> fixture cpu-unit0 ERROR: bad pass\n", ""},
    {"three errors: too many", R"(FIXTURE_STEPS=$'msg|ERROR|0|-|0|a\nmsg|FATAL|0|-|0|b\nmsg|ERROR|0|-|0|c' "$F" -v)",
     93,
     "\"fixture: Started.\"\n"
     "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 ERROR: a\n"
     "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 FATAL: b\n"
     "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 ERROR: c\n"
     "\"fixture: Stopped with too many errors!\"\n",
     ""},
    {"FATAL with a status ends with it after clean_up", R"(FIXTURE_STEPS=$'msg|FATAL|5|-|0|gone\nmsg|INFO|0|-|0|never' "$F" -v)", 5,
     "\"fixture: Started.\"\nZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 FATAL: gone\n", "clean_up\n"},
    {"run-on-error turns it into 93 through the summary", R"(FIXTURE_STEPS='msg|FATAL|5|-|0|gone' "$F" -v -r)", 93,
     "\"fixture: Started.\"\nZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 FATAL: gone\n"
     "\"fixture: Stopped with errors.\" (run_on_error exit)\n",
     "clean_up\n"},
    {"invalid argument: 96", R"("$F" -x)", 96,
     "\nUsage: fixture [-scruvdtelnf] [-p n] [-i n] [-w n]  [-o steps=FIXTURE_STEPS ]\n"
     "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 FATAL: \"Invalid command argument.\"\n",
     "clean_up\n"},
    {"unsupported test mode: 96", R"(FIXTURE_MODES=4 "$F")", 96,
     "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 FATAL: \"fixture current test modes supported: offline(-f)\"\n",
     "clean_up\n"},
    {"a line that cannot be delivered: 97", R"("$F" -s -v)", 97,
     "ZEPHtolm.libtest.8011 FATAL: function ftok failed (cpu-unit0,fixture): No such file or directory.\n", ""},
    {"SIGINT: 98 without a summary", R"(mkfifo /tmp/ready
        FIXTURE_STEPS='wait|/tmp/ready' "$F" -v & read -r _ < /tmp/ready; kill -INT $!; wait $!)",
     98, "\"fixture: Started.\"\n", "clean_up\n"},
    {"SIGHUP: 98", R"(mkfifo /tmp/ready
        FIXTURE_STEPS='wait|/tmp/ready' "$F" & read -r _ < /tmp/ready; kill -HUP $!; wait $!)",
     98, "", "clean_up\n"},
    {"SIGILL: 104", R"(FIXTURE_STEPS='signal|4' "$F")", 104,
     "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 FATAL: \"illegal instruction(4)\"\n", "clean_up\n"},
    {"SIGBUS: 107", R"(FIXTURE_STEPS='signal|7' "$F")", 107,
     "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 FATAL: \"bus error(7)\"\n", "clean_up\n"},
    {"SIGSEGV: 111", R"(FIXTURE_STEPS='signal|11' "$F")", 111,
     "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 FATAL: \"segmentation violation(11)\"\n", "clean_up\n"},
    {"SIGSEGV under -c: the system's default action", R"(ulimit -c 0
        export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_segv=0"  # the sanitizer build's own handler
        FIXTURE_STEPS='signal|11' "$F" -c 2> /tmp/err & wait $! 2> /dev/null; code=$?
        cat /tmp/err >&2; exit $code)", 128 + 11,
     "", ""},
    {"SIGSEGV under -r: 93 through the summary", R"(FIXTURE_STEPS='signal|11' "$F" -r)", 93,
     "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 FATAL: \"segmentation violation(11)\"\n", "clean_up\n"},
    {"message id 0 in the message file: 1, no message", R"(copy_tree /tmp/t
        echo '0 zero' >> /tmp/t/lib/locale/C/LC_MESSAGES/fixture.msg
        /tmp/t/bin/fixture -v)",
     1, "", ""},
    {"status 9860 is seen as its low 8 bits", R"(FIXTURE_STEPS='msg|ERROR|9860|-|0|big' "$F")", 132,
     "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 ERROR: big\n", "clean_up\n"},
    {"status 9880 likewise", R"(FIXTURE_STEPS='msg|FATAL|9880|-|0|big' "$F")", 152,
     "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 FATAL: big\n", "clean_up\n"},
    {"a number too large in the message file: 9860", R"(copy_tree /tmp/t
        echo '2147483648 big' >> /tmp/t/lib/locale/C/LC_MESSAGES/fixture.msg
        /tmp/t/bin/fixture)",
     132,
     "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 ERROR: \"../lib/locale/C/LC_MESSAGES/fixture.msg line 6: number "
     "too large (2147483648)\"\n",
     "clean_up\n"},
};

class Exits : public ::testing::TestWithParam<ExitCase> {};

// Each case has a sandbox run of its own, so nothing one leaves in /tmp, such as the fifo or the
// copied tree, can be relied on by another. The checks are all EXPECT, so a wrong code still shows
// what both streams held.
TEST_P(Exits, CodeAndLines) {
    const ExitCase& c = GetParam();
    e2e::Run r = e2e::sandbox(script(c.body));
    EXPECT_EQ(c.code, r.code) << r.err;
    // The time differs from run to run, so it is replaced by <stamp> before the whole text is
    // compared.
    EXPECT_EQ(c.err, unstamp(r.err));
    EXPECT_EQ(c.out, r.out);
}

// Test names may hold only letters, digits and underscores, which the descriptions break with
// spaces and colons, so the index serves: Fixture/Exits.CodeAndLines/5 is the invalid argument.
INSTANTIATE_TEST_SUITE_P(Fixture, Exits, ::testing::ValuesIn(exit_cases),
                         [](const ::testing::TestParamInfo<ExitCase>& i) { return std::to_string(i.index); });

}  // namespace

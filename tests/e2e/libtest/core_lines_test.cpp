// The line forms on standard error, byte for byte, from the real program.
#include <gtest/gtest.h>

#include "fixture.h"
#include "sandbox.h"

namespace {

using core_e2e::script;
using core_e2e::unstamp;

// A single run goes through all the forms, and the order of the steps matters: the device, func
// and name steps set what later lines show. The steps are parted by line breaks inside the shell
// string, so they start in the first column. Its double quotes let $long_sub and $long_text
// expand; printf builds these by repeating its format for each number, 90 and 1100 characters.
TEST(CoreLines, StandAloneForms) {
    e2e::Run r = e2e::sandbox(script(R"(
        long_sub=$(printf 's%.0s' {1..90})
        long_text=$(printf 'x%.0s' {1..1100})
        FIXTURE_STEPS="msg|INFO|0|-|0|plain
msg|WARNING|0|CUC|14|%s
msg|VERBOSE|0|CUC|0|verbose text
msg|DEBUG|0|main|0|debug %s|text
msg|SPECIAL|0|-|0|special
msg|CONSOLE|0|-|0|console
msg|LOGFILE|0|-|0|logfile
msg|COMMAND|0|-|0|command
device|/dev/cpu-unit0
msg|INFO|0|-|0|short device
func|main
trace|before
trace|after
name|./fixture
msg|INFO|0|-|0|no dot slash
msg|INFO|0|$long_sub|0|long subtest
msg|VERBOSE|0|-|0|$long_text
msg|ERROR|0|-|0|counted" "$F" -v -d -t -r
    )"));
    // The ERROR has status 0 and so does not give the code itself; under -r the first counted
    // error ends the run with 93.
    EXPECT_EQ(93, r.code);
    // Longer input is cut: 90 characters of subtest to 80, 1100 of text to 1024, with the line
    // break still added after the cut.
    std::string s80(80, 's'), x1024(1024, 'x');
    // CONSOLE, LOGFILE and COMMAND add no line break, so their texts run together with the line
    // that follows. The unknown id 14 gives two lines, first the complaint about the missing text,
    // then the message itself. Message lines show the device without /dev/, trace lines the full
    // path.
    EXPECT_EQ("\"fixture: Started.\"\n"
              "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 INFO: plain\n"
              "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 WARNING: \"Could not find text for message id 14.\"\n"
              "ZEPHtolm.fixture.CUC.14 <stamp> fixture cpu-unit0 WARNING: 14\n"
              "verbose text\n"
              "debug text\n"
              "special\n"
              "console"
              "logfile"
              "command"
              "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 INFO: short device\n"
              "@fixture /dev/cpu-unit0: L1 main(Enter)\n"
              "@fixture /dev/cpu-unit0: L1 main(Leave)\n"
              "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 INFO: no dot slash\n"
              "ZEPHtolm.fixture." + s80 + ".0 <stamp> fixture cpu-unit0 INFO: long subtest\n" +
                  x1024 + "\n"
                  "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 ERROR: counted (run_on_error message 1)\n"
                  "\"fixture: Stopped with errors.\" (run_on_error exit)\n",
              unstamp(r.err));
}

// The instance suffix names the instance (-w) and the processor the
// program is bound to.
TEST(CoreLines, InstanceSuffix) {
    e2e::Run r = e2e::sandbox(script(R"(
        cpu=$(last_cpu)
        echo "$cpu"
        export FIXTURE_STEPS='msg|INFO|0|-|0|x'
        "$F" 2>&1
        "$F" -w 2 2>&1
        taskset -c "$cpu" "$F" 2>&1
        taskset -c "$cpu" "$F" -w 2 2>&1
    )"));
    ASSERT_EQ(0, r.code) << r.err;
    std::vector<std::string> l = e2e::lines(unstamp(r.out));
    // The lines are indexed below, so a different count must stop the test here: the processor's
    // number, then one line from each of the four runs.
    ASSERT_EQ(5u, l.size()) << r.out;
    // The number comes from the sandbox itself, so the test holds on any machine: with 7 as the
    // last processor the suffix is (P7), and with -w 2 the name becomes fixture.2(P7).
    std::string p = "(P" + l[0] + ")";
    EXPECT_EQ("ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 INFO: x", l[1]);
    EXPECT_EQ("ZEPHtolm.fixture.0 <stamp> fixture.2 cpu-unit0 INFO: x", l[2]);
    EXPECT_EQ("ZEPHtolm.fixture.0 <stamp> fixture" + p + " cpu-unit0 INFO: x", l[3]);
    EXPECT_EQ("ZEPHtolm.fixture.0 <stamp> fixture.2" + p + " cpu-unit0 INFO: x", l[4]);
}

// A '%' in the program's name is shown as it is, in the start and summary
// texts, the usage line and the mode list.
TEST(CoreLines, PercentInTheProgramNameIsData) {
    // Used as a printf format, such a name would make %s read an argument that was not passed and
    // %n write through one. The three runs reach the start and summary texts, the usage line and
    // the mode list in turn.
    e2e::Run r = e2e::sandbox(script(R"(
        copy_tree /tmp/t
        mv /tmp/t/bin/fixture '/tmp/t/bin/fix%sture%n'
        '/tmp/t/bin/fix%sture%n' -v; echo "code=$?"
        '/tmp/t/bin/fix%sture%n' -y; echo "code=$?"
        FIXTURE_MODES=1 '/tmp/t/bin/fix%sture%n'; echo "code=$?"
    )"));
    // Each echo follows its run, so clean_up comes before the code it belongs to; the successful
    // run prints none.
    EXPECT_EQ("code=0\nclean_up\ncode=96\nclean_up\ncode=96\n", r.out);
    EXPECT_EQ("\"fix%sture%n: Started.\"\n"
              "\"fix%sture%n: Stopped successfully.\"\n"
              "\nUsage: fix%sture%n [-scruvdtelnf] [-p n] [-i n] [-w n]  [-o steps=FIXTURE_STEPS ]\n"
              "ZEPHtolm.fix%sture%n.0 <stamp> fix%sture%n cpu-unit0 FATAL: \"Invalid command argument.\"\n"
              "ZEPHtolm.fix%sture%n.0 <stamp> fix%sture%n cpu-unit0 FATAL: \"fix%sture%n current test modes "
              "supported: connectivity(-n)\"\n",
              unstamp(r.err));
}

}  // namespace

// Start-up through the real program: the working directory it takes, the
// standard options as a user types them, and how an invalid one ends it.
#include <gtest/gtest.h>

#include "fixture.h"
#include "sandbox.h"

namespace {

using core_e2e::script;
using core_e2e::unstamp;

// The directory of the program becomes the working directory, so that its
// texts are found relative to it; the catalog text of 100 shows they were.
TEST(CoreStart, WorkingDirectoryIsTheProgramsDirectory) {
    // Each show prints the state line from standard output and the INFO part from standard error.
    // On the PATH, an empty executable and a copy without execute permission stand ahead of the
    // real directory, so a search that stopped at the first file named fixture would give the
    // wrong directory. F is exported because the inner bash expands it.
    e2e::Run r = e2e::sandbox(script(R"(
        export FIXTURE_STEPS=$'state\nmsg|INFO|0|-|100'
        show() { "$@" 2> /tmp/err | grep -o 'test_name=.*'; grep -o 'INFO: .*' /tmp/err; }
        cd "$FIXTURE/bin" && show ./fixture
        cd / && show "$FIXTURE/bin/fixture"
        mkdir -p /tmp/empty /tmp/plain
        : > /tmp/empty/fixture; chmod 755 /tmp/empty/fixture
        cp "$F" /tmp/plain/fixture; chmod 644 /tmp/plain/fixture
        # started by its bare name: argv[0] is "fixture"
        export F
        cd /tmp && PATH="/tmp/empty:/tmp/plain:$FIXTURE/bin:$PATH" show bash -c 'exec -a fixture "$F"'
        # by a bare name that no PATH directory holds: still the program's own
        cd /tmp && show bash -c 'exec -a fixture "$F"'
    )"));
    EXPECT_EQ(0, r.code) << r.err;
    std::string bin = "/mnt/build/fixture/bin";
    // One pair of lines for each of the four show calls: wherever the program was started, the
    // directory and the text must be the same.
    EXPECT_EQ("test_name=fixture cwd=" + bin + "\nINFO: \"text from the catalog\"\n" +
                  "test_name=fixture cwd=" + bin + "\nINFO: \"text from the catalog\"\n" +
                  "test_name=fixture cwd=" + bin + "\nINFO: \"text from the catalog\"\n" +
                  "test_name=fixture cwd=" + bin + "\nINFO: \"text from the catalog\"\n",
              r.out);
}

TEST(CoreStart, WithoutArgumentsTheStateKeepsItsInitialValues) {
    e2e::Run r = e2e::sandbox(script(R"(FIXTURE_STEPS=state "$F")"));
    EXPECT_EQ(0, r.code);
    // Switches that are on read -1, not 1, so online is the one mode set by default.
    EXPECT_EQ("verbose=0 debug=0 trace=0 core_file=0 run_on_error=0 exec_by_tolm=0 stress_mode=0\n"
              "quick_mode=0 quick_test=0 online=-1 offline=0 connectivity=0\n"
              "pass_count=1 instances=1 which_instance=0 test_error=0 test_id=999 version_id=9\n"
              "test_name=fixture cwd=/mnt/build/fixture/bin\n",
              r.out);
}

struct OptionCase {
    const char* what;
    // Pasted unquoted after "FIXTURE_STEPS=", so it must be a single shell word or empty.
    const char* steps;
    // Also pasted as shell text, which is how '' reaches the program as an empty argument.
    const char* args;
    int code;
    const char* out;  // standard output (the parser's notes, the state, clean_up)
    bool invalid;     // standard error is the usage line and the invalid-argument message
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.what; }

// The mode options replace one another: "-f -n -l" leaves only online set, "-l -n" only
// connectivity. A number that does not parse is accepted as 0 ("-p abc" gives pass_count=0), while
// a missing one is invalid. An invalid option does not stop the scan at once: in "-x -u" the later
// -u still wins and the code is 0. The option parser can end the run earlier, as "-o fatal -x"
// does with 10 before -x is reported.
const OptionCase option_cases[] = {
    {"flags, modes and numbers", "state", "-d -t -c -e -l -f -p abc -i 4 -w 2", 0,
     "verbose=0 debug=-1 trace=-1 core_file=-1 run_on_error=0 exec_by_tolm=0 stress_mode=-1\n"
     "quick_mode=0 quick_test=0 online=0 offline=-1 connectivity=0\n"
     "pass_count=0 instances=4 which_instance=2 test_error=0 test_id=999 version_id=9\n"
     "test_name=fixture cwd=/mnt/build/fixture/bin\n",
     false},
    {"last mode wins", "modes", "-f -n -l", 0, "online=-1 offline=0 connectivity=0\n", false},
    {"connectivity", "modes", "-l -n", 0, "online=0 offline=0 connectivity=-1\n", false},
    {"two -o in order", "modes", "-o first -o second", 0,
     "option: first\noption: second\nonline=-1 offline=0 connectivity=0\n", false},
    {"unknown option", "", "-x", 96, "clean_up\n", true},
    {"missing number", "", "-p", 96, "clean_up\n", true},
    {"extra words", "", "-v one two", 96, "clean_up\n", true},
    {"the scan stops at the first word", "", "word -o late", 96, "clean_up\n", true},
    {"empty -o: the parser is not called", "", "-o ''", 96, "clean_up\n", true},
    {"a rejected -o", "", "-o reject", 96, "option: reject\nclean_up\n", true},
    {"the parser ends the test itself", "", "-o fatal -x", 10, "option: fatal\nclean_up\n", false},
    {"-x -u: the usage, and 0", "", "-x -u", 0, "", false},
    {"-r -x: 93 through the summary", "", "-r -x", 93, "clean_up\n", true},
};

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, CodeAndOutput) {
    const OptionCase& c = GetParam();
    e2e::Run r = e2e::sandbox(script(std::string("FIXTURE_STEPS=") + c.steps + " \"$F\" " + c.args));
    EXPECT_EQ(c.code, r.code) << r.err;
    EXPECT_EQ(c.out, r.out);
    // Standard error is compared only for rows marked invalid; in the others it appears just in
    // the failure message for the exit code.
    if (c.invalid) {
        // The same two lines are expected for every invalid row. The comparison is exact, so "-v
        // one two" also shows that no "Started." line is written before the arguments are refused.
        EXPECT_EQ("\nUsage: fixture [-scruvdtelnf] [-p n] [-i n] [-w n]  [-o steps=FIXTURE_STEPS ]\n"
                  "ZEPHtolm.fixture.0 <stamp> fixture cpu-unit0 FATAL: \"Invalid command argument.\"\n",
                  unstamp(r.err));
    }
}

// The index is the test name, as descriptions such as "-x -u: the usage, and 0" are not valid
// names; that row is number 11.
INSTANTIATE_TEST_SUITE_P(Fixture, Options, ::testing::ValuesIn(option_cases),
                         [](const ::testing::TestParamInfo<OptionCase>& i) { return std::to_string(i.index); });

}  // namespace

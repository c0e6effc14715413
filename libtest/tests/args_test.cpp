// The standard options: their effect on the test state, the errors they
// count, and the two ways the scan ends the test (-u and an invalid
// argument).
#include "library.h"

namespace {

using support::Exited;
using support::ExitTrap;
using support::StderrCapture;
using support::unstamp;

std::vector<std::string> parsed;  // -o texts in the order the parser saw them

// Notes the text before judging it, so a rejected one is in parsed too. Zero refuses a text, and
// "reject" is the only one refused.
int record_parser(char* text) {
    parsed.emplace_back(text);
    return strcmp(text, "reject") != 0;
}

// Counts calls of the usage routine itself, not printings of the usage line: an invalid argument
// prints that line and leaves the count at 0.
int usage_calls = 0;
int count_usage() {
    ++usage_calls;
    return 0;
}

// Runs process_tolm_args on a writable copy of the words (the parser may
// change its argument in place). "returned N" or "exit N".
std::string scan(std::vector<std::string> words, tolm_usage usage = count_usage, const char* options = "dev=x") {
    words.insert(words.begin(), "zarvel");
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    for (const std::string& w : words) {
        storage.emplace_back(w.begin(), w.end());
        storage.back().push_back('\0');
    }
    // Pointers are taken only when each text has its NUL, since push_back may move the text's
    // buffer.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    ExitTrap trap;
    try {
        return "returned " +
               std::to_string(process_tolm_args(static_cast<int>(words.size()), argv.data(), record_parser, usage, options));
    } catch (const Exited& e) {
        return "exit " + std::to_string(e.code);
    }
}

// The same in a child, for scans that end the test (the exit policy's
// once-only flags of this process stay untouched): the outcome, the -o
// texts parsed, what went to standard error, and the usage routine's calls.
std::string in_child(const std::vector<std::string>& words, tolm_usage usage = count_usage,
                     const char* options = "dev=x") {
    // The report is put together inside the child: parsed, usage_calls and the captured text
    // change only in the child's memory, and the returned string carries them out.
    return support::child_result([&] {
        StderrCapture err;
        std::string outcome = scan(words, usage, options);
        std::string seen;
        for (const std::string& p : parsed) seen += "option " + p + "\n";
        return outcome + "\n" + seen + unstamp(err.text()) + "usage routine calls " + std::to_string(usage_calls);
    });
}

class Args : public support::StateTest {
  protected:
    // Both records outlive a test, so entries of an earlier one would show up in the next
    // comparison without this.
    void SetUp() override {
        support::StateTest::SetUp();
        parsed.clear();
        usage_calls = 0;
    }
};

// The order is online, offline, connectivity, so "0 -1 0" means offline mode.
std::string modes() {
    return std::to_string(online) + " " + std::to_string(offline) + " " + std::to_string(connectivity);
}

TEST_F(Args, FlagsAndNumbers) {
    StderrCapture err;
    EXPECT_EQ("returned 0", scan({"-v", "-r", "-c", "-d", "-s", "-t", "-e", "-p", "12", "-i", "4", "-w", "3"}));
    EXPECT_EQ(-1, verbose);
    EXPECT_EQ(-1, run_on_error);
    EXPECT_EQ(-1, core_file);
    EXPECT_EQ(-1, debug);
    EXPECT_EQ(-1, exec_by_tolm);
    EXPECT_EQ(-1, trace);
    EXPECT_EQ(-1, stress_mode);
    EXPECT_EQ(12, pass_count);
    EXPECT_EQ(4, instances);
    EXPECT_EQ(3, which_instance);
    EXPECT_EQ("", err.text());
}

TEST_F(Args, ModeOptionsExcludeEachOtherAndTheLastWins) {
    struct {
        std::vector<std::string> words;
        const char* modes;
    } const rows[] = {
        {{"-l", "-f"}, "0 -1 0"}, {{"-f", "-n", "-l"}, "-1 0 0"}, {{"-n"}, "0 0 -1"}, {{"-fl"}, "-1 0 0"}, {{}, "-1 0 0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.modes);
        // Each row starts from the initial values of the test state, as a scan does not restore
        // them. The empty row then shows that a scan without a mode option leaves all three alone.
        online = -1;
        offline = connectivity = 0;
        EXPECT_EQ("returned 0", scan(r.words));
        EXPECT_EQ(r.modes, modes());
    }
}

TEST_F(Args, NumbersAreNotChecked) {
    // Text without leading digits reads as 0 and digits before other text count, so "7x" gives 7;
    // neither is an error that would end the scan with 96.
    EXPECT_EQ("returned 0", scan({"-p", "abc", "-w", "7x"}));
    EXPECT_EQ(0, pass_count);
    EXPECT_EQ(7, which_instance);
}

TEST_F(Args, StressClearsQuickModeOnlyWhenSet) {
    quick_mode = -1;
    quick_test = -1;
    EXPECT_EQ("returned 0", scan({"-e"}));
    EXPECT_EQ(0, quick_mode);
    EXPECT_EQ(0, quick_test);
    // The first scan left quick_mode at 0, so the next one must leave quick_test alone.
    quick_test = -1;
    EXPECT_EQ("returned 0", scan({"-e"}));
    EXPECT_EQ(-1, quick_test) << "quick_test stays when quick_mode was clear";
}

TEST_F(Args, EveryDashOCallsTheParserInOrderWithItsOwnText) {
    EXPECT_EQ("returned 0", scan({"-o", "count=2", "-v", "-o", "size=8"}));
    EXPECT_EQ((std::vector<std::string>{"count=2", "size=8"}), parsed);
}

// Each of these counts errors: the usage line, then FATAL 8300 with 96.
TEST_F(Args, InvalidArgumentsEndWith96AfterTheUsageLine) {
    // The parsed column lists the -o texts the parser must have seen. A rejected text does not
    // stop the scan, an operand does, and an empty text never reaches the parser.
    struct {
        const char* what;
        std::vector<std::string> words;
        std::vector<std::string> parsed;
    } const rows[] = {
        {"unknown option", {"-x"}, {}},
        {"missing number", {"-v", "-p"}, {}},
        {"extra operand", {"-v", "word"}, {}},
        {"several operands count once", {"a", "b", "c"}, {}},
        {"empty -o", {"-o", ""}, {}},
        {"rejected -o", {"-o", "reject", "-o", "ok"}, {"reject", "ok"}},
        {"scan stops at the first operand", {"word", "-o", "late"}, {}},
        {"all options are read first", {"-x", "-o", "after"}, {"after"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::string seen;
        for (const std::string& p : r.parsed) seen += "option " + p + "\n";
        EXPECT_EQ("exit 96\n" + seen +
                      "\nUsage: zarvel [-scruvdtelnf] [-p n] [-i n] [-w n]  [-o dev=x ]\n"
                      "ZEPHtolm.zarvel.0 <stamp> zarvel cpu-unit0 FATAL: \"Invalid command argument.\"\n"
                      "usage routine calls 0",
                  in_child(r.words));
    }
}

TEST_F(Args, RunOnErrorTurnsTheInvalidArgumentInto93) {
    // Set here and passed on to the child with its copy of the memory. With -r the exit code is 93
    // in place of 96, and one more line follows the FATAL message.
    verbose = -1;
    EXPECT_EQ("exit 93\n"
              "\nUsage: zarvel [-scruvdtelnf] [-p n] [-i n] [-w n]  [-o dev=x ]\n"
              "ZEPHtolm.zarvel.0 <stamp> zarvel cpu-unit0 FATAL: \"Invalid command argument.\"\n"
              "\"zarvel: Stopped with errors.\" (run_on_error exit)\n"
              "usage routine calls 0",
              in_child({"-r", "-x"}));
}

// Compared byte for byte, so the tabs of the -e line count. The values in brackets match the
// initial pass_count 1, instances 1 and which_instance 0.
const char* const standard_text =
    "\nStandard arguments:\n        -s      Tolm mode\n        -c      enable core file\n        -r      run on error\n"
    "        -u      list usage\n        -v      verbose mode\n        -d      debug mode\n"
    "        -t      test function trace mode\n\t-e\tstress mode\n        -l      online mode\n"
    "        -f      offline mode\n        -n      connectivity mode\n        -p n    n: number of passes [1]\n"
    "        -i n    n: number of total instances for the test [1]\n"
    "        -w n    n: which instance this test is assigned [0]\n";

// -u wins over the unknown options on both sides of it: the exit code is 0 and no error line is
// printed.
TEST_F(Args, UsageListsBothTextsAndExitsWith0) {
    EXPECT_EQ(std::string("exit 0\n\nUsage: zarvel [-scruvdtelnf] [-p n] [-i n] [-w n]  [-o dev=x ]\n") +
                  standard_text + "        -o      test specific command arguments \n\nusage routine calls 1",
              in_child({"-x", "-u", "-y"}));
}

TEST_F(Args, UsageWithoutRoutineOrSummary) {
    EXPECT_EQ(std::string("exit 0\n\nUsage: zarvel [-scruvdtelnf] [-p n] [-i n] [-w n]   \n") + standard_text +
                  "\nusage routine calls 0",
              in_child({"-u"}, nullptr, nullptr));
}

TEST_F(Args, ComposedTextsAreDataNotFormats) {
    // The doubled percent sign is snprintf's own escape, so the name becomes te%st. Used as
    // formats, the name and the option text would make printf look for arguments nobody passed.
    snprintf(test_name_buf, sizeof test_name_buf, "te%%st");
    StderrCapture err;
    display_usage("a%sb %n");
    EXPECT_EQ("\nUsage: te%st [-scruvdtelnf] [-p n] [-i n] [-w n]  [-o a%sb %n ]\n", err.text());
}

TEST_F(Args, StandardUsageReturnsTheOptionLine) {
    StderrCapture err;
    EXPECT_STREQ("\n", standard_usage(nullptr));
    EXPECT_STREQ("        -o      test specific command arguments \n\n", standard_usage("x"));
}

TEST_F(Args, ScanCanBeRepeated) {
    EXPECT_EQ("returned 0", scan({"-v"}));
    // Clearing verbose in between makes the second -1 proof that the second scan read its words
    // from the start, not from where the first one stopped.
    verbose = 0;
    EXPECT_EQ("returned 0", scan({"-v"}));
    EXPECT_EQ(-1, verbose);
}

}  // namespace

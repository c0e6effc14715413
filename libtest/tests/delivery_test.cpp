// The message line: its forms byte for byte, its cuts, and the
// saved-message list. Only stand-alone delivery and held-back lines are
// exercised here; the kernel's queue is exercised end to end in a sandbox.
#include <sched.h>
#include <stdint.h>
#include <sys/resource.h>

#include <fstream>

#include "library.h"

namespace {

using support::StderrCapture;
using support::unstamp;

class Delivery : public support::StateTest {};

// One call of send_ipc_msg, the globals it reads, and the bytes it must write. exec, instance and
// roe go to exec_by_tolm, which_instance and run_on_error.
struct LineCase {
    const char* what;
    int type;
    // Holds the cause text instead when msgid is -9999; it then follows the message text and is
    // not part of the line's head.
    const char* subtest;
    // -9999 selects the send_message form, which prints 9999 and leaves the subtest out of the
    // head.
    int msgid;
    const char* text;
    int exec;
    int instance;
    int roe;
    const char* device;
    const char* expected;
};

// googletest finds this overload through the argument's type and prints the name of the case
// instead of the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.what; }

// Headed lines carry test, subtest, id, stamp, device and type. Stand-alone VERBOSE and DEBUG give
// the bare text with a newline, TRACE puts the test and device in front, and CONSOLE, LOGFILE and
// COMMAND pass the text through without adding a newline.
const LineCase line_cases[] = {
    {"headed, no subtest", INFO, nullptr, 0, "hello", 0, 0, 0, "cpu-unit0",
     "ZEPHtolm.zarvel.0 <stamp> zarvel cpu-unit0 INFO: hello\n"},
    {"headed with subtest", INFO, "CUC", 14, "pass 2", 0, 0, 0, "cpu-unit0",
     "ZEPHtolm.zarvel.CUC.14 <stamp> zarvel cpu-unit0 INFO: pass 2\n"},
    {"empty subtest keeps its point", WARNING, "", 3, "w", 0, 0, 0, "cpu-unit0",
     "ZEPHtolm.zarvel..3 <stamp> zarvel cpu-unit0 WARNING: w\n"},
    {"instance, no processor", ERROR, nullptr, 6001, "bad", 0, 2, 0, "cpu-unit0",
     "ZEPHtolm.zarvel.6001 <stamp> zarvel.2 cpu-unit0 ERROR: bad\n"},
    {"run-on-error ending", ERROR, "CUC", 6001, "bad", 0, 0, -1, "cpu-unit0",
     "ZEPHtolm.zarvel.CUC.6001 <stamp> zarvel cpu-unit0 ERROR: bad (run_on_error message 2)\n"},
    {"no run-on-error ending for FATAL", FATAL, nullptr, 8002, "f", 0, 0, -1, "cpu-unit0",
     "ZEPHtolm.zarvel.8002 <stamp> zarvel cpu-unit0 FATAL: f\n"},
    {"/dev/ shortened in headed lines", INFO, nullptr, 1, "x", 0, 0, 0, "/dev/cpu-unit0",
     "ZEPHtolm.zarvel.1 <stamp> zarvel cpu-unit0 INFO: x\n"},
    {"stand-alone VERBOSE", VERBOSE, "CUC", 4, "settings", 0, 2, 0, "cpu-unit0", "settings\n"},
    {"stand-alone DEBUG", DEBUG, "main", 0, "debug text", 0, 0, 0, "cpu-unit0", "debug text\n"},
    {"stand-alone TRACE keeps the full device", TRACE, nullptr, 0, "L1 cuctest(Enter)", 0, 0, 0, "/dev/cpu-unit0",
     "@zarvel /dev/cpu-unit0: L1 cuctest(Enter)\n"},
    {"CONSOLE unchanged", CONSOLE, "CUC", 5, "no newline", 0, 2, 0, "cpu-unit0", "no newline"},
    {"LOGFILE unchanged", LOGFILE, nullptr, 5, "log\n", 0, 0, 0, "cpu-unit0", "log\n"},
    {"COMMAND unchanged", COMMAND, nullptr, 5, "cmd", 0, 0, 0, "cpu-unit0", "cmd"},
    {"SPECIAL by name", SPECIAL, nullptr, 7, "s", 0, 0, 0, "cpu-unit0",
     "ZEPHtolm.zarvel.7 <stamp> zarvel cpu-unit0 SPECIAL: s\n"},
    {"other types are DEFAULT", 12, nullptr, 7, "d", 0, 0, 0, "cpu-unit0",
     "ZEPHtolm.zarvel.7 <stamp> zarvel cpu-unit0 DEFAULT: d\n"},
    {"send_message form with cause", ERROR, " ->Probable Cause(s): (1)heat", -9999, "hot", 0, 0, 0, "cpu-unit0",
     "ZEPHtolm.zarvel.9999 <stamp> zarvel cpu-unit0 ERROR: hot ->Probable Cause(s): (1)heat\n"},
    {"send_message form without cause", INFO, nullptr, -9999, "plain", 0, 3, 0, "cpu-unit0",
     "ZEPHtolm.zarvel.9999 <stamp> zarvel.3 cpu-unit0 INFO: plain\n"},
};

class LineForms : public support::StateTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineForms, ByteForByte) {
    const LineCase& c = GetParam();
    SCOPED_TRACE(c.what);
    exec_by_tolm = c.exec;
    which_instance = c.instance;
    run_on_error = c.roe;
    // Supplies the number in "(run_on_error message 2)"; the other rows show that the count alone
    // adds no ending.
    test_error = 2;
    snprintf(device_name_buf, sizeof device_name_buf, "%s", c.device);
    StderrCapture err;
    send_ipc_msg(0, c.type, c.subtest, c.msgid, c.text);
    EXPECT_EQ(c.expected, unstamp(err.text()));
}

// Names the cases by index, because googletest accepts only letters, digits and underscores there
// and the descriptions contain spaces.
INSTANTIATE_TEST_SUITE_P(All, LineForms, ::testing::ValuesIn(line_cases),
                         [](const ::testing::TestParamInfo<LineCase>& i) { return std::to_string(i.index); });

TEST_F(Delivery, TimeStampIsLocaleDateAndTime) {
    StderrCapture err;
    send_ipc_msg(0, INFO, nullptr, 0, "t");
    std::string line = err.text();
    // Checks the real shape of the stamp, 17 characters such as 01/02/03 04:05:06, which the other
    // tests see only as <stamp>.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(ZEPHtolm\.zarvel\.0 \d\d/\d\d/\d\d \d\d:\d\d:\d\d zarvel cpu-unit0 INFO: t\n)")))
        << line;
}

TEST_F(Delivery, LeadingDotSlashIsStrippedFromTheTestNameForGood) {
    snprintf(test_name_buf, sizeof test_name_buf, "./zarvel");
    StderrCapture err;
    send_ipc_msg(0, INFO, nullptr, 0, "x");
    EXPECT_EQ("ZEPHtolm.zarvel.0 <stamp> zarvel cpu-unit0 INFO: x\n", unstamp(err.text()));
    EXPECT_STREQ("zarvel", test_name);
    // The name is not rewritten: test_name itself moves two characters on within the buffer, so
    // every later use sees the short name.
    EXPECT_EQ(test_name_buf + 2, test_name);
}

TEST_F(Delivery, SubtestIsCutAt80Characters) {
    std::string sub(100, 's');
    StderrCapture err;
    send_ipc_msg(0, INFO, sub.c_str(), 9, "x");
    EXPECT_EQ("ZEPHtolm.zarvel." + std::string(80, 's') + ".9 <stamp> zarvel cpu-unit0 INFO: x\n", unstamp(err.text()));
    // The helper applies the same cut on its own and turns a null pointer into an empty string.
    EXPECT_STREQ(std::string(80, 's').c_str(), check_subtest(sub.c_str()));
    EXPECT_STREQ("CUC", check_subtest("CUC"));
    EXPECT_STREQ("", check_subtest(nullptr));
    EXPECT_STREQ("", check_cause_action(nullptr));
    EXPECT_STREQ("a", check_cause_action("a"));
}

TEST_F(Delivery, TextIsCutAt1024Characters) {
    // The limit counts the message text alone; the head, the TRACE prefix and the newline come on
    // top of it.
    std::string text(1100, 'x'), kept(1024, 'x');
    struct {
        int type;
        std::string expected;
    } const rows[] = {
        {INFO, "ZEPHtolm.zarvel.0 <stamp> zarvel cpu-unit0 INFO: " + kept + "\n"},
        {VERBOSE, kept + "\n"},
        {CONSOLE, kept},
        {TRACE, "@zarvel cpu-unit0: " + kept + "\n"},
    };
    trace = -1;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.type);
        StderrCapture err;
        send_ipc_msg(0, r.type, nullptr, 0, text.c_str());
        EXPECT_EQ(r.expected, unstamp(err.text()));
    }
}

// The record holds 1095 characters and a NUL: a longer headed line loses
// the end of its text but keeps its ending.
TEST_F(Delivery, OverlongHeadedLineIsCutToTheRecordKeepingItsEnding) {
    // For INFO the head takes 16 + 80 + 6 characters up to the stamp, 18 for the stamp and its
    // space, and 23 for "zarvel cpu-unit0 INFO: ", 143 in all. With 1024 of text and a newline
    // that makes 1168, so 73 x's have to go to reach 1095.
    std::string sub(80, 's'), text(1024, 'x');
    run_on_error = -1;
    test_error = 1;
    struct {
        int type;
        std::string ending;
    } const rows[] = {{INFO, "x\n"}, {ERROR, "x (run_on_error message 1)\n"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.type);
        StderrCapture err;
        send_ipc_msg(0, r.type, sub.c_str(), 6001, text.c_str());
        std::string line = err.text();
        // KMSG_TEXT counts the closing NUL, hence the minus one.
        EXPECT_EQ(static_cast<size_t>(KMSG_TEXT - 1), line.size());
        EXPECT_EQ(0u, line.rfind("ZEPHtolm.zarvel." + sub + ".6001 ", 0));
        // Stops here on a short line, because the subtraction below is unsigned and would wrap
        // round.
        ASSERT_GE(line.size(), r.ending.size());
        EXPECT_EQ(r.ending, line.substr(line.size() - r.ending.size()));
    }
}

TEST_F(Delivery, RunOnErrorCutOffPassesOnlyFatal) {
    run_on_error = -1;
    // Messages still pass with the count equal to the limit and stop once it is above: 3 errors
    // let a WARNING out, 4 drop even CONSOLE text and leave only FATAL.
    retry_count = 3;
    struct {
        int errors;
        int type;
        bool delivered;
    } const rows[] = {
        {4, WARNING, false}, {4, ERROR, false}, {4, FATAL, true}, {3, WARNING, true}, {4, CONSOLE, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.errors) + " errors, type " + std::to_string(r.type));
        test_error = r.errors;
        StderrCapture err;
        send_ipc_msg(0, r.type, nullptr, 0, "x");
        EXPECT_EQ(r.delivered, !err.text().empty());
    }
}

// The suffix names the processor the process is bound to.
TEST_F(Delivery, InstanceSuffixWithProcessor) {
    // Runs in a child so that the changed processor binding does not stay with the test process.
    std::string r = support::child_result([] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return std::string("getaffinity");
        // Picks the first processor the process may use. Processor 0 can be outside the allowed
        // set, and binding to it would then fail.
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &set)) ++cpu;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) return std::string("setaffinity");
        std::string out = "cpu " + std::to_string(cpu) + "\n";
        // Instance 0 adds no number, instance 2 adds ".2"; the processor follows in both.
        for (int instance : {0, 2}) {
            which_instance = instance;
            StderrCapture err;
            send_ipc_msg(0, INFO, nullptr, 0, "x");
            out += unstamp(err.text());
        }
        return out;
    });
    std::vector<std::string> lines;
    std::istringstream in(r);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // When a step in the child fails, r holds only the name of that step, and the message shows
    // it.
    ASSERT_EQ(3u, lines.size()) << r;
    // Drops "cpu " and keeps the number, so "cpu 5" gives "(P5)".
    std::string p = "(P" + lines[0].substr(4) + ")";
    EXPECT_EQ("ZEPHtolm.zarvel.0 <stamp> zarvel" + p + " cpu-unit0 INFO: x", lines[1]);
    EXPECT_EQ("ZEPHtolm.zarvel.0 <stamp> zarvel.2" + p + " cpu-unit0 INFO: x", lines[2]);
}

// A saved entry begins with the message type as an eight-byte integer, and its text follows at
// offset 8. memcpy reads the integer without relying on the alignment of the char pointer.
int64_t type_word(const char* entry) {
    int64_t t;
    memcpy(&t, entry, sizeof t);
    return t;
}

TEST_F(Delivery, GrabHoldsBackHundredLinesAndReleasesNewestFirst) {
    xgrab_lock = -1;
    {
        StderrCapture err;
        for (int i = 1; i <= 101; ++i) {
            std::string text = "line " + std::to_string(i);
            // Only the first line is an ERROR, so the type words below show that slot 0 is the
            // oldest entry and slot 99 the newest.
            send_ipc_msg(0, i == 1 ? ERROR : INFO, nullptr, i, text.c_str());
        }
        EXPECT_EQ("", err.text());
    }
    ASSERT_EQ(100, msgsave_count);
    EXPECT_EQ(ERROR, type_word(msgsave_p[0]));
    EXPECT_EQ("ZEPHtolm.zarvel.1 <stamp> zarvel cpu-unit0 ERROR: line 1\n", unstamp(msgsave_p[0] + 8));
    EXPECT_EQ(INFO, type_word(msgsave_p[99]));

    StderrCapture err;
    // The grab is still on here, yet the lines are written out and not held back again.
    release_saved_msg();
    std::string out = unstamp(err.text());
    std::string expected;
    for (int i = 100; i >= 1; --i)
        expected += "ZEPHtolm.zarvel." + std::to_string(i) + " <stamp> zarvel cpu-unit0 " + (i == 1 ? "ERROR" : "INFO") +
                    ": line " + std::to_string(i) + "\n";
    EXPECT_EQ(expected, out);
    EXPECT_EQ(100, msgsave_count) << "the callers reset the count";
    // The slots are emptied although the count still says 100, so the count alone does not tell
    // whether an entry is there.
    for (char* p : msgsave_p) EXPECT_EQ(nullptr, p);
}

TEST_F(Delivery, UnderTheKernelTheGrabHoldsBackOnlyWhenTheUserInterfaceIsLocal) {
    // Flags in these globals are on at -1.
    exec_by_tolm = -1;
    xgrab_lock = -1;
    tolmui_is_local = -1;
    StderrCapture err;
    send_ipc_msg(0, VERBOSE, "CUC", 4, "held");
    EXPECT_EQ("", err.text());
    ASSERT_EQ(1, msgsave_count);
    EXPECT_EQ(VERBOSE, type_word(msgsave_p[0]));
    // With exec_by_tolm set, VERBOSE gets the full head that the stand-alone form lacks, and the
    // entry is saved in that form.
    EXPECT_EQ("ZEPHtolm.zarvel.CUC.4 <stamp> zarvel cpu-unit0 VERBOSE: held\n", unstamp(msgsave_p[0] + 8));
}

TEST_F(Delivery, SaveMsgCopiesTheLineBehindItsTypeWord) {
    // The line goes into the slot that the current count names, here 0. The count stays as it is,
    // so storing the next line in a slot of its own depends on the caller.
    save_msg(COMMAND, "whole line\n");
    ASSERT_NE(nullptr, msgsave_p[0]);
    EXPECT_EQ(COMMAND, type_word(msgsave_p[0]));
    EXPECT_STREQ("whole line\n", msgsave_p[0] + 8);
    EXPECT_EQ(0, msgsave_count) << "the caller raises the count";
    // 8 bytes for the type word and 1096 for the text with its NUL.
    EXPECT_EQ(1104, kmsgsiz);
}

// Held back while no memory is left: the entry cannot be made, and the
// report of that (status 9862) is itself held back, which must not try to
// allocate again without end. The report ends the test.
TEST_F(Delivery, HeldLineWithoutMemoryEndsWith9862WithoutRecursion) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not run out under a data limit";
#else
    // The memory limit and the used-up heap stay in the child.
    std::string r = support::child_result([] {
        tzset();  // no time zone file to read without memory
        xgrab_lock = -1;
        StderrCapture err;
        support::ExitTrap trap;
        // VmData is the data size in kB at this moment. The limit is set 4096 kB above it, so the
        // loop below runs out quickly: 300 kB in use gives (300 + 4096) * 1024 = 4501504 bytes.
        long data_kb = 0;
        std::ifstream status("/proc/self/status");
        for (std::string l; std::getline(status, l);)
            if (l.rfind("VmData:", 0) == 0) data_kb = std::stol(l.substr(7));
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(data_kb + 4096) * 1024;
        if (setrlimit(RLIMIT_DATA, &limit) != 0) return std::string("setrlimit");
        // Take every block there is, chained through their first words.
        void* chain = nullptr;
        // Large blocks go first and smaller ones fill the gaps, so that even a small request fails
        // afterwards. Each block stores the address of the one before it, because no memory is
        // left for a separate list.
        for (size_t size : {65536, 1024, 64, 16})
            for (void* p; (p = malloc(size)) != nullptr; chain = p) *static_cast<void**>(p) = chain;
        // Stays -1 if the send returns instead of ending the test.
        int code = -1;
        try {
            send_ipc_msg(0, INFO, nullptr, 0, "held");
        } catch (const support::Exited& e) {
            code = e.code;
        }
        // The blocks go back before the result is built, since the strings below need memory. The
        // link is read before its block is freed.
        while (chain != nullptr) {
            void* next = *static_cast<void**>(chain);
            free(chain);
            chain = next;
        }
        return "exit " + std::to_string(code) + " saved " + std::to_string(msgsave_count) + " cleanups " +
               std::to_string(clean_up_calls) + " stderr " + std::to_string(err.text().size());
    });
    // One clean-up and no saved line show that the report ran once and did not start itself again;
    // it left nothing on stderr either.
    EXPECT_EQ("exit 9862 saved 0 cleanups 1 stderr 0", r);
#endif
}

}  // namespace

// The display grab end to end: the library's fixture program run under the
// name of a display test holds its lines back while it runs and releases
// them newest first when it ends, on standard error or, under the suite
// kernel with the user interface on this host, to the kernel's queue.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

// The fixture, copied under another name into the sandbox, and the kernel
// queue tool.
const char kSetup[] = R"sh(
    mkdir -p /tmp/g/bin
    kqueue=$BUILD/fixture/bin/kqueue
    # A process listed as tolmui, running once this returns.
    user_interface() {
        cp /bin/sleep /tmp/tolmui || exit 89
        /tmp/tolmui 600 &
        until [ "$(cat /proc/$!/comm 2>/dev/null)" = tolmui ]; do :; done
    }
)sh";

std::string as_program(const std::string& name) {
    return "cp \"$BUILD/fixture/bin/fixture\" /tmp/g/bin/" + name + "\n";
}

// "TYPE: text" of a headed line (what follows the device), the line itself
// otherwise.
std::string tail(const std::string& line) {
    const std::string device = " cpu-unit0 ";
    size_t at = line.find(device);
    return at == std::string::npos ? line : line.substr(at + device.size());
}

std::vector<std::string> tails(const std::string& text) {
    std::vector<std::string> v;
    for (const std::string& l : e2e::lines(text)) v.push_back(tail(l));
    return v;
}

// Records as kqueue drain prints them ("<type word> <text>", newline
// escaped), as "<type word> TYPE: text".
std::vector<std::string> record_tails(const std::string& text) {
    std::vector<std::string> v;
    for (std::string l : e2e::lines(text)) {
        if (l.size() >= 2 && l.compare(l.size() - 2, 2, "\\n") == 0) l.resize(l.size() - 2);
        size_t blank = l.find(' ');
        v.push_back(l.substr(0, blank + 1) + tail(l.substr(blank + 1)));
    }
    return v;
}

std::vector<std::string> descending(const char* prefix, int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i >= to; --i) v.push_back(prefix + std::to_string(i));
    return v;
}

struct StandAloneCase {
    const char* name;
    const char* program;
    const char* options;
    const char* steps;
    int code;
    std::vector<std::string> err;  // tails of the lines on standard error
    const char* out;
};

void PrintTo(const StandAloneCase& c, std::ostream* os) { *os << c.name; }

class StandAloneGrab : public ::testing::TestWithParam<StandAloneCase> {};

TEST_P(StandAloneGrab, HoldsLinesBackAndReleasesThemNewestFirst) {
    const StandAloneCase& c = GetParam();
    e2e::Run r = e2e::sandbox(std::string(kSetup) + as_program(c.program) + "FIXTURE_STEPS='" + c.steps +
                              "' /tmp/g/bin/" + c.program + " " + c.options + "\n");
    EXPECT_EQ(c.code, r.code) << r.err;
    EXPECT_EQ(c.err, tails(r.err)) << r.err;
    EXPECT_EQ(c.out, r.out);
}

// Steps of a run that sends one message of most types; DEBUG, TRACE,
// VERBOSE and CONSOLE are not emitted during the grab.
const char kMixed[] =
    "msg|INFO|0|-|0|one\n"
    "msg|WARNING|0|-|0|two\n"
    "msg|DEBUG|0|-|0|dbg\n"
    "trace|before|traced\n"
    "msg|VERBOSE|0|-|0|verb\n"
    "msg|CONSOLE|0|-|0|console\n"
    "msg|ERROR|0|-|0|three";

INSTANTIATE_TEST_SUITE_P(
    Cases, StandAloneGrab,
    ::testing::Values(
        StandAloneCase{"fbscan", "fbscan", "-v -d -t", kMixed, 93, {"ERROR: three", "WARNING: two", "INFO: one"}, ""},
        StandAloneCase{"colormap", "colormap", "-v -d -t", kMixed, 93, {"ERROR: three", "WARNING: two", "INFO: one"}, ""},
        StandAloneCase{"videoram", "videoram", "-v -d -t", kMixed, 93, {"ERROR: three", "WARNING: two", "INFO: one"}, ""},
        // Another name: no grab, every line at once and in order.
        StandAloneCase{"not_a_display_test",
                       "ramscan",
                       "-v -d",
                       "msg|INFO|0|-|0|one\nmsg|DEBUG|0|-|0|dbg\nmsg|WARNING|0|-|0|two",
                       0,
                       {"\"ramscan: Started.\"", "INFO: one", "dbg", "WARNING: two", "\"ramscan: Stopped successfully.\""},
                       ""},
        StandAloneCase{"fatal_end_releases",
                       "fbscan",
                       "-v",
                       "msg|INFO|0|-|0|one\nmsg|INFO|0|-|0|two\nmsg|FATAL|5|-|0|boom\nmsg|INFO|0|-|0|never",
                       5,
                       {"FATAL: boom", "INFO: two", "INFO: one"},
                       "clean_up\n"},
        StandAloneCase{"fatal_end_under_run_on_error_releases_in_test_end",
                       "fbscan",
                       "-v -r",
                       "msg|INFO|0|-|0|one\nmsg|FATAL|5|-|0|boom\nmsg|INFO|0|-|0|never",
                       93,
                       {"FATAL: boom", "INFO: one"},
                       "clean_up\n"},
        // The list holds 100 lines; the 101st is lost.
        StandAloneCase{"hundred_and_first_line_dropped", "fbscan", "", "flood|101|INFO", 0,
                       descending("INFO: line ", 100, 1), ""}),
    [](const ::testing::TestParamInfo<StandAloneCase>& info) { return std::string(info.param.name); });

struct KernelCase {
    const char* name;
    bool user_interface_local;
    const char* steps;
    int code;
    std::vector<std::string> records;  // "<type word> TYPE: text", in queue order
};

void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class KernelGrab : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelGrab, ReleasesToTheKernelQueue) {
    const KernelCase& c = GetParam();
    std::string script = std::string(kSetup) + as_program("fbscan") +
                         (c.user_interface_local ? "user_interface\n" : "") +
                         "$kqueue create || exit 90\n"
                         "$kqueue drain > /tmp/records & drain=$!\n"
                         "FIXTURE_STEPS='" + c.steps + "' /tmp/g/bin/fbscan -s -v -d > /tmp/out\n"
                         "code=$?\n"
                         "$kqueue remove; wait $drain\n"
                         "cat /tmp/records\n"
                         "exit $code\n";
    e2e::Run r = e2e::sandbox(script);
    EXPECT_EQ(c.code, r.code) << r.err;
    EXPECT_EQ(c.records, record_tails(r.out)) << r.out;
    EXPECT_EQ("", r.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelGrab,
    ::testing::Values(
        KernelCase{"user_interface_local",
                   true,
                   "msg|INFO|0|-|0|one\nmsg|DEBUG|0|-|0|dbg\nmsg|WARNING|0|-|0|two\nmsg|VERBOSE|0|-|0|verb",
                   0,
                   {"3 WARNING: two", "4 INFO: one"}},
        // The user interface shows the lines elsewhere: nothing is held,
        // but DEBUG stays off after the grab call.
        KernelCase{"user_interface_elsewhere",
                   false,
                   "msg|INFO|0|-|0|one\nmsg|DEBUG|0|-|0|dbg\nmsg|WARNING|0|-|0|two\nmsg|VERBOSE|0|-|0|verb",
                   0,
                   {"7 VERBOSE: \"Started.\"", "4 INFO: one", "3 WARNING: two", "7 VERBOSE: verb",
                    "7 VERBOSE: \"Stopped successfully.\""}},
        KernelCase{"fatal_end_releases",
                   true,
                   "msg|INFO|0|-|0|one\nmsg|FATAL|5|-|0|boom",
                   5,
                   {"1 FATAL: boom", "4 INFO: one"}}),
    [](const ::testing::TestParamInfo<KernelCase>& info) { return std::string(info.param.name); });

// The release does not wait for room on the kernel's queue: when it is
// full the test ends with 97, and what went in is the newest lines.
TEST(KernelGrab, FullQueueAtReleaseEndsWith97) {
    e2e::Run r = e2e::sandbox(std::string(kSetup) + as_program("fbscan") + R"(
        echo 256 > /proc/sys/kernel/msgmnb || exit 91
        user_interface
        $kqueue create || exit 90
        FIXTURE_STEPS='flood|10|INFO' /tmp/g/bin/fbscan -s
        code=$?
        $kqueue drain > /tmp/records & drain=$!
        $kqueue remove; wait $drain
        cat /tmp/records
        exit $code
    )");
    EXPECT_EQ(97, r.code) << r.err;
    EXPECT_EQ("ZEPHtolm.libtest.6050 ERROR: funcation msgsnd(cpu-unit0,fbscan): IPC message not sent "
              "(Resource temporarily unavailable).\n",
              r.err);
    std::vector<std::string> got = record_tails(r.out);
    ASSERT_FALSE(got.empty()) << r.out;
    ASSERT_LT(got.size(), 10u) << r.out;
    std::vector<std::string> newest = descending("4 INFO: line ", 10, 11 - static_cast<int>(got.size()));
    EXPECT_EQ(newest, got);
}

}  // namespace

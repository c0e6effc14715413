#include "kmsg.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

TEST(SweepKmsg, HardwareErrorLinesAndTheProcessorTheyName) {
    struct Row {
        const char* line;
        bool error;
        int cpu;
    } rows[] = {
        {"4,1001,5000,-;mce: [Hardware Error]: CPU 3: Machine Check: 0 Bank 5: bea0000000000108", true, 3},
        {"mce: [Hardware Error]: Machine check events logged", true, -1},
        {"3,77,9,-;EDAC MC0: 1 CE memory read error on CPU_SrcID#0_Ha#0", true, -1},
        {"[Hardware Error]: CPU:12 (17:31:0) MC27_STATUS[Over|CE]", true, 12},
        {"{1}[Hardware Error]: event severity: corrected\n SUBSYSTEM=cpu3", true, -1},
        {"Machine check on cpu7, bank 2", true, 7},
        {"smpboot: CPU 3 is now offline", false, -1},
        {"6,5,5,-;usb 1-1: new device", false, -1},
        {"mce: CPUs 0-3: cpus not a processor number", true, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        auto k = tolmk::hardware_error(r.line);
        ASSERT_EQ(r.error, k.has_value());
        if (k) {
            EXPECT_EQ(r.cpu, k->cpu);
        }
    }
    EXPECT_EQ("mce: [Hardware Error]: CPU 3: x", tolmk::hardware_error("4,1,2,-;mce: [Hardware Error]: CPU 3: x")->text);
}

TEST(SweepKmsg, AFileIsFollowedFromItsStart) {
    char dir[] = "/tmp/kmsg_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/log";
    std::ofstream(path) << "boot\nmce: [Hardware Error]: CPU 1: Machine Check\nhalf a line, mce: CPU 2";
    tolmk::KmsgWatch watch;
    std::string error;
    ASSERT_TRUE(watch.open(path, error)) << error;
    EXPECT_EQ(-1, watch.poll_fd());  // a plain file is read on a tick
    auto lines = watch.read_new();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(1, lines[0].cpu);
    std::ofstream(path, std::ios::app) << " Machine Check\n";
    lines = watch.read_new();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("half a line, mce: CPU 2 Machine Check", lines[0].text);
    EXPECT_TRUE(watch.read_new().empty());
    unlink(path.c_str());
    rmdir(dir);

    tolmk::KmsgWatch none, missing;
    EXPECT_TRUE(none.open("none", error));
    EXPECT_FALSE(none.active());
    EXPECT_FALSE(missing.open("/nonexistent/kmsg", error));
    EXPECT_NE(std::string::npos, error.find("/nonexistent/kmsg")) << error;
}

}  // namespace

namespace {

TEST(SweepKmsg, APipeIsReadUntilItsWriterGoes) {
    char dir[] = "/tmp/kmsg_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/fifo";
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    tolmk::KmsgWatch watch;
    std::string error;
    ASSERT_TRUE(watch.open(path, error)) << error;  // non-blocking: no writer needed
    int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    EXPECT_GE(watch.poll_fd(), 0);
    const char line[] = "mce: [Hardware Error]: CPU 4: Machine Check\n";
    ASSERT_EQ(static_cast<ssize_t>(sizeof line - 1), write(w, line, sizeof line - 1));
    auto lines = watch.read_new();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(4, lines[0].cpu);
    close(w);
    EXPECT_TRUE(watch.read_new().empty());
    EXPECT_FALSE(watch.active());  // the writer went: the watch ends
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace

/*
 * Runs the sweep's progress writer against pipes and pseudo-terminals and checks the bytes that
 * come out at the other end. One test checks how the mode is chosen; the others fix the mode in
 * the constructor, feed changes and output lines, call finish() and then read everything back. The
 * heartbeat test drives time by hand through a replaced clock, so it does not sleep.
 */
#include "progress.h"

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The tests still hold the write end open here, so a blocking read would wait for ever once the
// data ran out. O_NONBLOCK makes that read return -1, which ends the loop.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    fcntl(fd, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(SweepProgress, TheModeFollowsTheTerminalTermAndQuiet) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    int master = -1, slave = -1;
    ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
    setenv("TERM", "xterm", 1);
    // A pipe is no terminal, so even a capable TERM gives log mode.
    EXPECT_EQ(tolmk::Progress::Mode::log, tolmk::Progress::choose(p[1], false));
    EXPECT_EQ(tolmk::Progress::Mode::live, tolmk::Progress::choose(slave, false));
    EXPECT_EQ(tolmk::Progress::Mode::off, tolmk::Progress::choose(slave, true));
    setenv("TERM", "dumb", 1);
    EXPECT_EQ(tolmk::Progress::Mode::log, tolmk::Progress::choose(slave, false));
    unsetenv("TERM");
    EXPECT_EQ(tolmk::Progress::Mode::log, tolmk::Progress::choose(slave, false));
    for (int fd : {p[0], p[1], master, slave}) close(fd);
}

TEST(SweepProgress, ALogGetsEventsOnlyAndOffGetsNothing) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    {
        tolmk::Progress log({"cpu 0: waiting", "cpu 1: waiting"}, p[1], tolmk::Progress::Mode::log, true);
        log.change(0, "cpu 0: running", true);
        log.change(0, "cpu 0: CUC 1/2", false);  // a pass: not for a log
        log.change(0, "cpu 0: CUC 2/2", false);
        log.change(1, "cpu 1: running", true);
        log.output("cpu 1 output: hello");
        log.change(0, "cpu 0: CUC 2/2, exit 0", true);
        log.change(0, "cpu 0: CUC 2/2, exit 0", true);  // the same again: once
        log.finish();
    }
    // The starting "waiting" lines are not printed, nor are the two pass changes.
    EXPECT_EQ("cpu 0: running\ncpu 1: running\ncpu 1 output: hello\ncpu 0: CUC 2/2, exit 0\n", drain(p[0]));
    {
        tolmk::Progress off({"cpu 0: waiting"}, p[1], tolmk::Progress::Mode::off, true);
        off.change(0, "cpu 0: running", true);
        off.output("cpu 0 output: x");
        off.finish();
    }
    // The drain above emptied the pipe, so a byte found here could come only from the off
    // instance.
    EXPECT_EQ("", drain(p[0]));
    close(p[0]);
    close(p[1]);
}

TEST(SweepProgress, LiveRedrawsInPlaceAndColoursOnlyWhenAllowed) {
    for (bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "colour" : "NO_COLOR");
        int master = -1, slave = -1;
        ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
        {
            tolmk::Progress live({"cpu 0: waiting", "cpu 1: waiting"}, slave, tolmk::Progress::Mode::live, colour);
            live.change(1, "cpu 1: exit 1", true, true);
            live.finish();
        }
        std::string out = drain(master);
        // Each redraw returns to column 0 and erases the row before writing its text.
        EXPECT_NE(std::string::npos, out.find("\r\033[Kcpu 0: waiting")) << out;
        EXPECT_EQ(colour, out.find("\033[31mcpu 1: exit 1\033[0m") != std::string::npos) << out;
        close(master);
        close(slave);
    }
}

}  // namespace

namespace {

double fake_now = 0;
double fake_clock() { return fake_now; }

// A long run in a log says that it goes on: a heartbeat once nothing has
// been printed for the interval, never sooner, and none in the other modes.
TEST(SweepProgress, ALogGetsAHeartbeatAfterTheIntervalOfSilence) {
    constexpr double interval = tolmk::Progress::heartbeat_interval;
    int p[2];
    ASSERT_EQ(0, pipe(p));
    fake_now = 1000;
    tolmk::Progress log({"cpu 0: waiting"}, p[1], tolmk::Progress::Mode::log, false);
    log.set_clock(fake_clock);
    // The full interval is due right after the swap, so silence is counted on the fake clock.
    EXPECT_EQ(interval, log.heartbeat_in());
    fake_now += interval - 1;
    log.heartbeat("beat 1");  // not yet
    EXPECT_EQ(1, log.heartbeat_in());
    log.change(0, "cpu 0: running", true);  // a line: the silence starts again
    // The change above restarted the count, so one second is still missing and "beat 2" is
    // dropped.
    fake_now += interval - 1;
    log.heartbeat("beat 2");
    fake_now += 1;
    // Zero means due now; a negative value, as after finish() or in the other modes, means no
    // heartbeat will come.
    EXPECT_EQ(0, log.heartbeat_in());
    log.heartbeat("beat 3");
    log.heartbeat("beat 4");  // just printed
    fake_now += interval;
    log.heartbeat("beat 5");
    log.finish();
    EXPECT_GT(0, log.heartbeat_in());
    EXPECT_EQ("cpu 0: running\nbeat 3\nbeat 5\n", drain(p[0]));
    for (tolmk::Progress::Mode mode : {tolmk::Progress::Mode::live, tolmk::Progress::Mode::off}) {
        tolmk::Progress other({"cpu 0: waiting"}, p[1], mode, false);
        other.set_clock(fake_clock);
        fake_now += 2 * interval;
        EXPECT_GT(0, other.heartbeat_in());
    }
    close(p[0]);
    close(p[1]);
}

}  // namespace

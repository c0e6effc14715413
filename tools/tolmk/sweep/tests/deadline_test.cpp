#include "deadline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using tolmk::Deadline;
using tolmk::LoadSample;
using tolmk::TaskTimes;

// A look at second t: the tree's tasks, the processor's busy seconds and
// what the sweep has had from the instance.
LoadSample look(double t, std::vector<TaskTimes> tree, std::optional<double> busy, uint64_t marks = 0) {
    return LoadSample{t, std::move(tree), busy, marks};
}

// A task: pid, state, seconds run, seconds waited (schedstat), its reads
// and writes (/proc/PID/io; none: unreadable), its page faults.
TaskTimes task(pid_t pid, char state, double run, double wait, std::optional<unsigned long long> io,
               unsigned long long faults = 7) {
    return TaskTimes{pid, state, run, wait, io, faults};
}

TEST(SweepDeadline, AnInstanceIsHungByNoProgressWhateverTheLoadAndStarvedOnlyAtTheCap) {
    // Timeout 10 s, so the cap is 40 s; a look every second. The zarvel
    // process sleeps (pid 10) while its tool (pid 11) works or not.
    const TaskTimes zarvel = task(10, 'S', 0.2, 0.01, 500);
    struct Row {
        const char* what;
        std::function<LoadSample(int)> at;  // the look at second t
        int seconds;                        // looks at 0 .. seconds
        Deadline::End end;                  // at the last look
        double waited = -1;                 // when checked
        double stalled = -1;
    } rows[] = {
        {"a sleeping hang on an idle processor", [&](int t) { return look(t, {zarvel}, 100.0); }, 10,
         Deadline::End::hung, 0, 0},
        {"a sleeping hang a second short", [&](int t) { return look(t, {zarvel}, 100.0); }, 9, Deadline::End::running},
        {"a sleeping hang under load", [&](int t) { return look(t, {zarvel}, 100.0 + t); }, 10, Deadline::End::hung},
        {"a spinning hang with the processor to itself",
         [&](int t) { return look(t, {zarvel, task(11, 'R', 0.2 + t, 0.01, 80)}, 100.0 + t); }, 10,
         Deadline::End::hung, 0, 0},
        // Four busy loops beside it: it gets a fifth and waits the rest;
        // the wait is told, but the time it ran did nothing.
        {"a spinning hang with a fifth of the processor",
         [&](int t) { return look(t, {zarvel, task(11, 'R', 0.2 * t, 0.8 * t, 80)}, 100.0 + t); }, 10,
         Deadline::End::hung, 8, 0},
        {"a spinning hang with a hundredth of the processor",
         [&](int t) { return look(t, {zarvel, task(11, 'R', 0.01 * t, 0.99 * t, 80)}, 100.0 + t); }, 10,
         Deadline::End::hung},
        // A hundred busy loops beside a good tool: it reads and writes in
        // every second it gets a little of the processor.
        {"progressing slowly is not hung before the cap",
         [&](int t) { return look(t, {zarvel, task(11, 'R', 0.01 * t, 0.99 * t, 1000 + t)}, 100.0 + t); }, 39,
         Deadline::End::running},
        {"progressing slowly is starved at the cap",
         [&](int t) { return look(t, {zarvel, task(11, 'R', 0.01 * t, 0.99 * t, 1000 + t)}, 100.0 + t); }, 40,
         Deadline::End::starved},
        // Other work fills the processor and the tool never runs at all:
        // waiting, not hung; schedstat says nothing yet.
        {"runnable, never run while other work fills the processor",
         [&](int t) { return look(t, {zarvel, task(11, 'R', 0.1, 0, 80)}, 100.0 + t); }, 40, Deadline::End::starved,
         40, 0},
        {"runnable, never run, before the cap",
         [&](int t) { return look(t, {task(11, 'R', 0.1, 0, 80)}, 100.0 + t); }, 39, Deadline::End::running, 39, 0},
        {"the processor's busy time unknown: waiting is waiting",
         [&](int t) { return look(t, {task(11, 'R', 0.1, 0, 80)}, std::nullopt); }, 12, Deadline::End::running, 12, 0},
        {"runnable while the processor runs nothing: the processor is hung",
         [&](int t) { return look(t, {task(11, 'R', 0.1, 0, 80)}, 100.0); }, 10, Deadline::End::hung, 0, 10},
        // A new tool child at every look, each ended before the next.
        {"tool children that come and go are progress",
         [&](int t) { return look(t, {zarvel, task(100 + t, 'R', 0.25, 0, 10)}, 100.0 + t); }, 39,
         Deadline::End::running},
        {"records and output lines are progress",
         [&](int t) { return look(t, {zarvel}, 100.0 + t, static_cast<uint64_t>(t)); }, 39, Deadline::End::running},
        // Stuck from 0, one write at 7, stuck again: the count starts over.
        {"progress starts the count again",
         [&](int t) { return look(t, {task(10, 'S', 0.2, 0, t < 7 ? 100 : 200)}, 100.0); }, 16,
         Deadline::End::running},
        {"progress starts the count again, then a hang",
         [&](int t) { return look(t, {task(10, 'S', 0.2, 0, t < 7 ? 100 : 200)}, 100.0); }, 17, Deadline::End::hung},
        // A pattern made in memory before it is written: it runs, and
        // fills new pages, slowly beside a hundred loops.
        {"memory filled for the first time is progress",
         [&](int t) { return look(t, {zarvel, task(12, 'R', 0.01 * t, 0.99 * t, 80, 100 + t)}, 100.0 + t); }, 39,
         Deadline::End::running},
        {"reads and writes that cannot be read are no progress",
         [&](int t) { return look(t, {task(11, 'R', 0.2 + t, 0, std::nullopt)}, 100.0 + t); }, 10,
         Deadline::End::hung},
        // Starved from 0 to 6, then it runs and works: schedstat reports
        // the 6 s, which the streak had already counted.
        {"a wait told late by schedstat is not counted twice",
         [&](int t) {
             return t <= 6 ? look(t, {task(11, 'R', 0.1, 0, 80)}, 100.0 + t)
                           : look(t, {task(11, 'R', 0.1 + (t - 6), 6.0, 80 + t)}, 100.0 + t);
         },
         16, Deadline::End::running, 6, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Deadline d(0, 10);
        for (int t = 0; t <= r.seconds; ++t) d.add(r.at(t));
        EXPECT_EQ(r.end, d.at(r.seconds));
        if (r.waited >= 0) {
            EXPECT_NEAR(r.waited, d.waited(), 1e-9);
        }
        if (r.stalled >= 0) {
            EXPECT_NEAR(r.stalled, d.stalled(), 1e-9);
        }
        EXPECT_LE(d.end(), 40.0);
        // Until it is out of time, its end is after its last look.
        if (r.end == Deadline::End::running) {
            EXPECT_GT(d.end(), r.seconds);
        }
    }
}

// The budget a sweep needs for a hang found at its end and its retests.
TEST(SweepDeadline, ASweepNeedsItsDurationAndAHangWithEveryRetest) {
    EXPECT_EQ(12.0, tolmk::hang_time(10));
    // 15 + (1 + 2) x (8 + 2) + 3: the health check's defaults.
    EXPECT_EQ(48.0, tolmk::sweep_time_needed(15.0, 8, 2));
    // One round, no retest.
    EXPECT_EQ(8.0, tolmk::sweep_time_needed(std::nullopt, 3, 0));
}

// The main loop's sleep: the nearest wake-up, and one already due (a
// deadline that passed while the loop was busy) at once, never "for ever".
TEST(SweepDeadline, APollWaitsForTheNearestWakeUpAndADueOneAtOnce) {
    struct Case {
        const char* what;
        std::vector<double> wake_ups;
        int ms;
    } cases[] = {
        {"nothing to wake for", {}, -1},
        {"the nearest of two", {2, 0.1}, 101},
        {"a deadline already past", {-0.5}, 1},
        {"a deadline already past after a later wake-up", {2, -0.5}, 1},
        {"a very long one is bounded", {1e12}, 86400 * 1000 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tolmk::PollWait w;
        for (double s : c.wake_ups) w.at_most(s);
        EXPECT_EQ(c.ms, w.timeout_ms());
    }
    // As the loop meets it: an instance whose deadline passed before the
    // loop came round to poll.
    tolmk::Timeouts t(5);
    t.start(getpid(), 0, 100);
    const double late = 100 + 5 + 3;
    std::optional<double> next = t.next(late);
    ASSERT_TRUE(next);
    tolmk::PollWait w;
    w.at_most(*next - late);
    EXPECT_EQ(1, w.timeout_ms());

    // Between looks nothing is due: the first look comes a second after
    // the start, and asking before then takes none.
    tolmk::Timeouts quiet(5);
    quiet.start(getpid(), 0, 100);
    EXPECT_TRUE(quiet.expired(100.5).empty());
    EXPECT_EQ(101.0, quiet.next(100.5).value_or(0));
    quiet.ended(getpid());
    EXPECT_FALSE(quiet.next(100.5).has_value());
}

TEST(SweepDeadline, ProcFilesAreRead) {
    tolmk::PidStat ps;
    // A command name with blanks and parentheses of its own.
    ASSERT_TRUE(tolmk::parse_pid_stat(
        "4242 (mce: cpu (3) R) R 4200 4200 4100 34816 4242 4194304 120 0 0 0 75 25 0 0 20 0 1 0 99 1000 10\n", ps));
    EXPECT_EQ('R', ps.state);
    EXPECT_EQ(4200, ps.pgrp);
    EXPECT_EQ(100u, ps.ticks);
    EXPECT_EQ(120u, ps.faults);  // minflt 120, majflt 0
    EXPECT_FALSE(tolmk::parse_pid_stat("4242 (short) S 1 2", ps));

    const char* const stat =
        "cpu  900 10 300 5000 40 5 6 7 0 0\n"
        "cpu0 100 1 30 500 4 1 2 3 0 0\n"
        "cpu12 200 0 50 800 9 0 0 0 0 0\n"
        "cpu3 10 x 0 80 0 0 0 0 0 0\n"
        "intr 123 0 0\n";
    EXPECT_EQ(137u, tolmk::cpu_busy_ticks(stat, 0).value_or(0));  // 100+1+30+1+2+3
    EXPECT_EQ(250u, tolmk::cpu_busy_ticks(stat, 12).value_or(0));
    EXPECT_FALSE(tolmk::cpu_busy_ticks(stat, 1).has_value());
    EXPECT_FALSE(tolmk::cpu_busy_ticks(stat, 3).has_value());  // a field that is no number
    // Every processor at once, as a look reads them: the total line is none.
    EXPECT_EQ((std::map<int, unsigned long long>{{0, 137}, {12, 250}}), tolmk::cpu_busy_ticks(stat));

    EXPECT_EQ(5000000000u, tolmk::schedstat_wait("1234567 5000000000 42\n").value_or(0));
    EXPECT_EQ(1234567u, tolmk::schedstat_run("1234567 5000000000 42\n").value_or(0));
    EXPECT_FALSE(tolmk::schedstat_wait("").has_value());
    EXPECT_FALSE(tolmk::schedstat_run("12").has_value());

    // The reads and writes: the four counts that move with every call.
    EXPECT_EQ(1000u + 200 + 30 + 4, tolmk::io_progress("rchar: 1000\nwchar: 200\nsyscr: 30\nsyscw: 4\n"
                                                       "read_bytes: 4096\nwrite_bytes: 0\ncancelled_write_bytes: 0\n")
                                         .value_or(0));
    EXPECT_FALSE(tolmk::io_progress("rchar: 1000\nwchar: 200\nsyscr: 30\n").has_value());
    EXPECT_FALSE(tolmk::io_progress("rchar: x\nwchar: 200\nsyscr: 30\nsyscw: 4\n").has_value());
    EXPECT_FALSE(tolmk::io_progress("").has_value());
}

TEST(SweepDeadline, TheSamplerFindsAProcessGroupAndItsProcessor) {
    // This process, as the only member of its process group it finds.
    const pid_t group = getpgrp();
    std::vector<LoadSample> looks = tolmk::LoadSampler().take({{group, 0}}, 5.0);
    ASSERT_EQ(1u, looks.size());
    EXPECT_EQ(5.0, looks[0].at);
    EXPECT_TRUE(looks[0].cpu_busy.has_value());
    bool found_me = false;
    for (const TaskTimes& t : looks[0].tree)
        if (t.pid == getpid()) {
            found_me = true;
            EXPECT_TRUE(t.io.has_value());  // its own reads and writes
        }
    EXPECT_TRUE(found_me);
}

}  // namespace

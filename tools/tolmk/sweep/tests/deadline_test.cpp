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

// A look at second t: the tree's tasks and the processor's busy seconds.
LoadSample look(double t, std::vector<TaskTimes> tree, std::optional<double> busy) {
    return LoadSample{t, std::move(tree), busy};
}

TEST(SweepDeadline, WaitingForABusyProcessorExtendsTheTimeoutUpToTheCap) {
    // Timeout 10 s, so the cap is 40 s; a look every second.
    struct Row {
        const char* what;
        std::function<LoadSample(int)> at;  // the look at second t
        int seconds;                        // looks at 0 .. seconds
        double waited;
        double stalled;
        Deadline::End end;  // at the last look
    } rows[] = {
        {"a sleeping hang on an idle processor",
         [](int t) { return look(t, {{10, 'S', 0.2, 0.01}}, 100.0); }, 10, 0, 0, Deadline::End::hung},
        {"a spinning hang with the processor to itself",
         [](int t) { return look(t, {{10, 'S', 0.2, 0}, {11, 'R', 0.2 + t, 0.01}}, 100.0 + t); }, 10, 0, 0,
         Deadline::End::hung},
        {"sleeping under load is still a hang",
         [](int t) { return look(t, {{10, 'S', 0.2, 0}}, 100.0 + t); }, 10, 0, 0, Deadline::End::hung},
        // Other work fills the processor; schedstat says nothing yet. From
        // 30 s on the wait has carried the deadline to the cap.
        {"runnable, never run while other work fills the processor",
         [](int t) { return look(t, {{10, 'S', 0.2, 0}, {11, 'R', 0.1, 0}}, 100.0 + t); }, 40, 40, 0,
         Deadline::End::starved},
        {"not starved yet before the cap",
         [](int t) { return look(t, {{11, 'R', 0.1, 0}}, 100.0 + t); }, 39, 39, 0, Deadline::End::running},
        {"runnable while the processor runs nothing: the processor is hung",
         [](int t) { return look(t, {{11, 'R', 0.1, 0}}, 100.0); }, 10, 0, 10, Deadline::End::hung},
        {"half the processor: the timeout counts its own half",
         [](int t) { return look(t, {{11, 'R', 0.5 * t, 0.5 * t}}, 100.0 + t); }, 20, 10, 0, Deadline::End::hung},
        {"half the processor, a second short",
         [](int t) { return look(t, {{11, 'R', 0.5 * t, 0.5 * t}}, 100.0 + t); }, 19, 9.5, 0,
         Deadline::End::running},
        {"the processor's busy time unknown: the wait counts",
         [](int t) { return look(t, {{11, 'R', 0.1, 0}}, std::nullopt); }, 12, 12, 0, Deadline::End::running},
        {"two tasks waiting at once wait once",
         [](int t) { return look(t, {{11, 'R', 0.1, 0}, {12, 'R', 0.1, 0}}, 100.0 + t); }, 12, 12, 0,
         Deadline::End::running},
        // Starved from 0 to 6, then it runs: schedstat reports the 6 s, which
        // the streak had already counted.
        {"a wait told late by schedstat is not counted twice",
         [](int t) {
             return t <= 6 ? look(t, {{11, 'R', 0.1, 0}}, 100.0 + t)
                           : look(t, {{11, 'R', 0.1 + (t - 6), 6.0}}, 100.0 + t);
         },
         16, 6, 0, Deadline::End::hung},
        // A new tool child at every look, each ended before the next: what
        // they waited went with them, but the tree was runnable throughout.
        {"tool children that come and go between looks",
         [](int t) { return look(t, {{10, 'S', 0.2, 0}, {100 + t, 'R', 0.25, 0}}, 100.0 + t); }, 12, 9, 0,
         Deadline::End::running},
        // A tool child born between two looks: what it waited counts.
        {"a task born between looks",
         [](int t) {
             std::vector<TaskTimes> tree = {{10, 'S', 0.2, 0}};
             if (t >= 5) tree.push_back({20, t == 5 ? 'R' : 'S', 0.1, 0.6});
             return look(t, tree, 100.0 + t);
         },
         10, 0.6, 0, Deadline::End::running},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Deadline d(0, 10);
        for (int t = 0; t <= r.seconds; ++t) d.add(r.at(t));
        EXPECT_NEAR(r.waited, d.waited(), 1e-9);
        EXPECT_NEAR(r.stalled, d.stalled(), 1e-9);
        EXPECT_EQ(r.end, d.at(r.seconds));
        EXPECT_LE(d.end(), 40.0);
    }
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
}

TEST(SweepDeadline, ProcFilesAreRead) {
    tolmk::PidStat ps;
    // A command name with blanks and parentheses of its own.
    ASSERT_TRUE(tolmk::parse_pid_stat(
        "4242 (mce: cpu (3) R) R 4200 4200 4100 34816 4242 4194304 120 0 0 0 75 25 0 0 20 0 1 0 99 1000 10\n", ps));
    EXPECT_EQ('R', ps.state);
    EXPECT_EQ(4200, ps.pgrp);
    EXPECT_EQ(100u, ps.ticks);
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
    EXPECT_FALSE(tolmk::schedstat_wait("").has_value());
}

TEST(SweepDeadline, TheSamplerFindsAProcessGroupAndItsProcessor) {
    // This process, as the only member of its process group it finds.
    const pid_t group = getpgrp();
    std::vector<LoadSample> looks = tolmk::LoadSampler().take({{group, 0}}, 5.0);
    ASSERT_EQ(1u, looks.size());
    EXPECT_EQ(5.0, looks[0].at);
    EXPECT_TRUE(looks[0].cpu_busy.has_value());
    bool found_me = false;
    for (const TaskTimes& t : looks[0].tree) found_me = found_me || t.pid == getpid();
    EXPECT_TRUE(found_me);
}

}  // namespace

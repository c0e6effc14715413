/*
 * Checks the text that tells how a sweep is going: one line per processor, a start line, a
 * one-line summary and a heartbeat. The tests build processors and their rounds by hand, pair them
 * with the Live state gathered so far, and compare the resulting strings exactly. No process is
 * started, so each case is just data passed to a formatting function.
 */
#include "live.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tolmk::Live;
using tolmk::Processor;
using tolmk::Round;

Processor with_rounds(int cpu, std::vector<Round> rounds) {
    Processor p;
    p.cpu = cpu;
    p.rounds = std::move(rounds);
    return p;
}

// Only the state and the retest mark are set; a test that needs an exit code, a signal or passes
// adds them to the returned round.
Round round(Round::State state, bool retest = false) {
    Round r;
    r.state = state;
    r.retest = retest;
    return r;
}

TEST(SweepLive, TheLineOfAProcessorAsItsRoundsGo) {
    Round ended = round(Round::State::ended);
    ended.exit_code = 0;
    Round hung = round(Round::State::ended);
    hung.hung = true;
    Round killed = round(Round::State::ended);
    killed.term_signal = SIGSEGV;
    Round retest = round(Round::State::running, true);
    // A pass entry is the name, the total, then the number done, so this one prints as "CUC 4/10".
    // Its Live below says 10/10, which must not be shown for the retest.
    retest.passes = {{"CUC", 10, 4}};
    struct Case {
        const char* name;
        Processor p;
        Live l;
        bool rounds;
        std::string line;
    };
    // The bool before the expected line asks for the round number, counted from 1: index 1 gives
    // "round 2". A total of -1 is one not known and prints as "?". A retest says "retest" in place
    // of a number even when rounds are counted.
    const Case cases[] = {
        {"nothing started yet", with_rounds(3, {round(Round::State::waiting)}), Live{}, false, "cpu 3: waiting"},
        {"refused", with_rounds(3, {round(Round::State::not_started)}), Live{}, false, "cpu 3: not started"},
        {"running, no passes yet", with_rounds(3, {round(Round::State::running)}), Live{0, 0, false, {}}, false,
         "cpu 3: running"},
        {"running with passes, counting rounds", with_rounds(3, {ended, round(Round::State::running)}),
         Live{1, 1, false, {{"CUC", -1, 7}}}, true, "cpu 3: round 2, CUC 7/?"},
        {"ended", with_rounds(3, {ended}), Live{0, 1, false, {{"CUC", 10, 10}}}, false, "cpu 3: CUC 10/10, exit 0"},
        {"hung", with_rounds(3, {hung}), Live{0, 1, true, {}}, false, "cpu 3: hung"},
        {"killed", with_rounds(3, {killed}), Live{0, 1, true, {}}, false, "cpu 3: killed by SIGSEGV"},
        {"a retest shows its own passes", with_rounds(3, {ended, retest}), Live{1, 1, true, {{"CUC", 10, 10}}}, true,
         "cpu 3: retest, CUC 4/10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.line, tolmk::live_line(c.p, c.l, c.rounds));
    }
}

TEST(SweepLive, TheSummaryAndTheHeartbeatCountEveryProcessor) {
    Round ended = round(Round::State::ended);
    // Processor 3 is between two rounds: the next one is being started.
    const std::vector<Processor> all = {with_rounds(0, {ended}), with_rounds(1, {round(Round::State::running)}),
                                        with_rounds(2, {round(Round::State::waiting)}),
                                        with_rounds(3, {ended, round(Round::State::starting)})};
    // The second value is the rounds done, 3 + 2 + 0 + 1 = 6 in the heartbeat; the third marks a
    // failure, set here for processor 1 alone.
    const std::vector<Live> live = {Live{0, 3, false, {}}, Live{0, 2, true, {}}, Live{}, Live{0, 1, false, {}}};
    // Running counts processor 1 and also processor 3, whose last round is still starting; 3 has
    // an ended round but is not ended. Processor 2 waits and is in neither number.
    EXPECT_EQ("sweep: 1 of 4 ended, 2 running", tolmk::live_summary(all, live));
    // The seconds are cut, not rounded: 42.9 gives 42.
    EXPECT_EQ("sweep: 1 of 4 ended, 2 running, 6 rounds done, 1 processor failed; 42 s so far",
              tolmk::heartbeat_line(all, live, 42.9));
}

// A start's line is the start's, whatever records came in before the
// start was taken.
TEST(SweepLive, AStartLineSaysRunningWhateverTheRecordsToldAlready) {
    const Live told{0, 0, false, {{"g0", 2, 2}}};
    const Processor first = with_rounds(0, {round(Round::State::running)});
    // Shows that the passes would appear in an ordinary line, so their absence from the start line
    // below is the start line's own doing.
    EXPECT_EQ("cpu 0: g0 2/2", tolmk::live_line(first, told, false));
    EXPECT_EQ("cpu 0: running", tolmk::live_start_line(first, told, false));
    EXPECT_EQ("cpu 0: round 1, running", tolmk::live_start_line(first, told, true));
    // Here the passes are in the round itself, not in Live, and the start line must leave those
    // out too.
    Round retest = round(Round::State::running, true);
    retest.passes = {{"CUC", 10, 4}};
    EXPECT_EQ("cpu 0: retest, running",
              tolmk::live_start_line(with_rounds(0, {round(Round::State::ended), retest}), Live{1, 1, true, {}}, true));
}

}  // namespace

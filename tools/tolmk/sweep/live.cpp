/*
 * Turns each processor's rounds and its running Live tallies into progress text: one line per
 * processor, a summary and a heartbeat. The per-processor lines share one head and look at the
 * round l.current alone, so their cost doesn't grow with the rounds behind it. The heartbeat
 * extends the summary.
 */
#include "live.h"

#include "attribution.h"
#include "verdict.h"

namespace tolmk {

namespace {

// "cpu 3: ", and "round 2, " or "retest, " where the line counts them.
std::string line_head(const Processor& p, const Live& l, const Round& last, bool rounds) {
    // Rounds count from 1, and a running one is not yet in l.ended: with one ended and the next
    // running this gives 1 + 1 = "round 2". Once that round is counted as ended, 2 + 0 keeps the
    // same number.
    std::string head = "cpu " + std::to_string(p.cpu) + ": ";
    if (last.retest) return head + "retest, ";
    if (!rounds) return head;
    return head + "round " + std::to_string(l.ended + (last.state == Round::State::running)) + ", ";
}

}  // namespace

std::string live_start_line(const Processor& p, const Live& l, bool rounds) {
    if (l.current >= p.rounds.size()) return live_line(p, l, rounds);
    return line_head(p, l, p.rounds[l.current], rounds) + "running";
}

std::string live_line(const Processor& p, const Live& l, bool rounds) {
    // SIZE_MAX, the default before a round starts, lands here too.
    if (l.current >= p.rounds.size()) {
        bool refused = !p.rounds.empty() && p.rounds.front().state == Round::State::not_started;
        return "cpu " + std::to_string(p.cpu) + ": " + (refused ? "not started" : "waiting");
    }
    const Round& last = p.rounds[l.current];
    std::string passes = passes_text(last.retest ? last.passes : l.passes);
    std::string head = line_head(p, l, last, rounds);
    if (last.state == Round::State::running) return head + (passes == "-" ? "running" : passes);
    // The order matters: a hung or starved round that also has a signal is shown by the first
    // cause, not as "killed by".
    std::string end = last.hung               ? "hung"
                      : last.starved          ? "starved"
                      : last.term_signal != 0 ? "killed by " + signal_text(last.term_signal)
                                              : "exit " + std::to_string(last.exit_code);
    return head + (passes == "-" ? end : passes + ", " + end);
}

std::string live_summary(const std::vector<Processor>& all, const std::vector<Live>& live) {
    size_t ended = 0, running = 0;
    for (size_t k = 0; k < all.size(); ++k) {
        const Live& l = live[k];
        const auto& rounds = all[k].rounds;
        // Its next round being started counts as running: the processor
        // is not left between two rounds.
        const bool run = (l.current < rounds.size() && rounds[l.current].state == Round::State::running) ||
                         (!rounds.empty() && rounds.back().state == Round::State::starting);
        running += run;
        // Checking the bound first matters, since SIZE_MAX + 1 wraps to 0 and would equal the size
        // of an empty list.
        ended += !run && l.current < rounds.size() && l.current + 1 == rounds.size();
    }
    return "sweep: " + std::to_string(ended) + " of " + std::to_string(all.size()) + " ended, " +
           std::to_string(running) + " running";
}

std::string heartbeat_line(const std::vector<Processor>& all, const std::vector<Live>& live, double elapsed) {
    size_t rounds = 0, failed = 0;
    for (const Live& l : live) {
        rounds += l.ended;
        failed += l.failed;
    }
    // The cast drops the fraction, so 59.9 shows as 59 s.
    return live_summary(all, live) + ", " + std::to_string(rounds) + " round" + (rounds == 1 ? "" : "s") + " done, " +
           std::to_string(failed) + " processor" + (failed == 1 ? "" : "s") + " failed; " +
           std::to_string(static_cast<long>(elapsed)) + " s so far";
}

}  // namespace tolmk

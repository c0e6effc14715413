/*
 * Makes the progress texts of a sweep: one processor's line, the count of processors ended and
 * running, and the heartbeat, which adds totals to that count. A Processor is read together with
 * the Live entry of the same index, so the two vectors must be in the same order and live must not
 * be the shorter.
 */
#include "live.h"

#include "attribution.h"
#include "verdict.h"

namespace tolmk {

std::string live_line(const Processor& p, const Live& l, bool rounds) {
    std::string head = "cpu " + std::to_string(p.cpu) + ": ";
    // Also true before the first round, when current is still SIZE_MAX, so rounds is not indexed
    // then.
    if (l.current >= p.rounds.size()) {
        bool refused = !p.rounds.empty() && p.rounds.front().state == Round::State::not_started;
        return head + (refused ? "not started" : "waiting");
    }
    const Round& last = p.rounds[l.current];
    std::string passes = passes_text(last.retest ? last.passes : l.passes);
    // A running round is not in l.ended yet: with 1 ended and one running this says "round 2".
    std::string count = last.retest ? "retest, "
                        : rounds    ? "round " + std::to_string(l.ended + (last.state == Round::State::running)) + ", "
                                    : "";
    if (last.state == Round::State::running) return head + count + (passes == "-" ? "running" : passes);
    // Hung and starved come before the signal, so a round that also died by a signal shows the
    // cause.
    std::string end = last.hung               ? "hung"
                      : last.starved          ? "starved"
                      : last.term_signal != 0 ? "killed by " + signal_text(last.term_signal)
                                              : "exit " + std::to_string(last.exit_code);
    return head + count + (passes == "-" ? end : passes + ", " + end);
}

std::string live_summary(const std::vector<Processor>& all, const std::vector<Live>& live) {
    size_t ended = 0, running = 0;
    for (size_t k = 0; k < all.size(); ++k) {
        const Live& l = live[k];
        const bool run = l.current < all[k].rounds.size() && all[k].rounds[l.current].state == Round::State::running;
        running += run;
        // A processor whose current round is over but is not the last in rounds counts as neither
        // ended nor running.
        ended += !run && l.current < all[k].rounds.size() && l.current + 1 == all[k].rounds.size();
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
    return live_summary(all, live) + ", " + std::to_string(rounds) + " round" + (rounds == 1 ? "" : "s") + " done, " +
           std::to_string(failed) + " processor" + (failed == 1 ? "" : "s") + " failed; " +
           std::to_string(static_cast<long>(elapsed)) + " s so far";
}

}  // namespace tolmk

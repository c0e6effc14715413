// What the sweep's progress shows of each processor while it runs: kept as
// records arrive and rounds end, so that a long run never goes over all
// its rounds again, and the lines made of it. Pure.
#ifndef TOLMK_SWEEP_LIVE_H
#define TOLMK_SWEEP_LIVE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "round.h"

namespace tolmk {

struct Live {
    size_t current = SIZE_MAX;  // the round started last
    size_t ended = 0;           // rounds of the sweep (not retests) ended
    bool failed = false;
    std::vector<Passes> passes;  // of the sweep's rounds
};

// "cpu 3: round 2, CUC 4/10": the processor's line. rounds: the sweep runs
// rounds back to back (a --duration), so the line counts them.
std::string live_line(const Processor& p, const Live& l, bool rounds);
// "cpu 3: round 2, running": the line of the round l.current as it
// starts, whatever its records have told already (they may come in
// before its start is taken).
std::string live_start_line(const Processor& p, const Live& l, bool rounds);
// "sweep: 3 of 15 ended, 12 running".
std::string live_summary(const std::vector<Processor>& all, const std::vector<Live>& live);
// The log's sign of life on a long run: the summary, the rounds done, the
// processors failed and the seconds so far.
std::string heartbeat_line(const std::vector<Processor>& all, const std::vector<Live>& live, double elapsed);

}  // namespace tolmk

#endif

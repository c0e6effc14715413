// The verdict rules: what one round shows (its outcome), and what the
// sweep makes of a processor from its rounds, the other processors'
// rounds and its retests. Pure functions over the facts of round.h.
//
// A processor ends in one of three classes:
//   good        every round passed;
//   fault       a data difference or a zero-register error; or a hang or a
//               crash on it while some other processor did fine;
//   not tested  the instance could not test it (not root, tool missing,
//               work-file or /tmp problem, processor refused or absent,
//               interrupted); the host failed it (no space, no memory, a
//               limit: host_evidence.h); other load starved it to its cap
//               (deadline.h); it hung or crashed like every other
//               processor tested, which points at the host; its hang or
//               crash did not come back in any retest; or it was found
//               once and could not be retested (not retested: no time
//               left; not run: its retest was ended by the limit, a job or
//               a signal).
// A data difference on every processor tested (two or more) is still a
// fault, but the verdict names the host, not each processor.
#ifndef TOLMK_SWEEP_VERDICT_H
#define TOLMK_SWEEP_VERDICT_H

#include <string>
#include <vector>

#include "round.h"

namespace tolmk {

// What one round shows.
enum class Outcome {
    good,
    data,           // CUC data difference
    zero_register,  // g0 read non-zero
    hung,           // outlived its timeout
    crashed,        // ended by a signal, a fault signal, a tool or runner failure
    starved,        // ended at its cap, waiting for a processor busy with other work
    host,           // failed by host trouble (host_evidence.h)
    cannot_test,    // could not test the processor
    not_run,        // never ran (or not yet)
};

Outcome outcome_of(const Round& r);
// Why a retest did not start: it could not have ended within the time the
// sweep has (SweepOptions::limit, SweepHooks::limit_at).
constexpr const char* not_retested_text = "not retested: no time left";
// "good", "data error", "zero-register error", "hung", "crashed",
// "starved", "host trouble", "cannot test", "not run".
const char* outcome_text(Outcome o);
// The round's exit code (or end) in words, made more precise by its records
// where the code alone has several meanings.
std::string exit_meaning(const Round& r, double timeout);
// "0", "SIGKILL" or "-".
std::string exit_text(const Round& r);
std::string signal_text(int sig);

enum class Class { good, fault, not_tested };
const char* class_name(Class c);  // "good", "fault", "not tested"

struct Verdict {
    Class cls = Class::not_tested;
    std::string name;      // "good", "data error", "hung", "not tested", ... with retest and host notes
    std::string reason;    // why, in words
    bool host = false;     // the evidence points at the host, not this processor
    size_t round = 0;      // index of the deciding round (the first that did not pass); rounds.size() for none
    unsigned retests = 0;  // retest rounds run
    unsigned repeated = 0; // of those, the ones that showed a fault again
    unsigned unsure = 0;   // of those, the ones that told nothing (not started, not run, starved)
};

// The verdicts of all processors, in order. The rounds of a processor stop
// at its first failure, so its deciding round is its first that did not
// pass, or its last.
std::vector<Verdict> decide(const std::vector<Processor>& all, double timeout);

// The exit status: 128 + signal when interrupted; else 1 with a fault, 2
// with a processor not tested, 0 when every processor is good.
int sweep_status(const std::vector<Verdict>& verdicts, int stop_signal);

}  // namespace tolmk

#endif

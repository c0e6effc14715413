// "tolmk sweep", the orchestration: one zarvel instance per chosen
// processor under one kernel queue, rounds back to back while a --duration
// lasts, a timeout per instance, retests of faulty processors alone, the
// kernel-log watch, and at the end the table, the JSON lines and the
// metrics (sweep_usage_text() in options.cpp says what the user sees).
//
// Threads: the calling thread starts and reaps the instances, takes the
// stop signals (through a signalfd), ends hung instances, reads the
// instances' own output and the kernel log, and draws the progress; a
// reader thread takes the records off the kernel queue. Both update the
// processors under one lock. When every instance of a phase (the sweep,
// then the retests) has ended, the reader drains the queue and stops, and
// only then is the phase judged, so no record is missed.
#ifndef TOLMK_SWEEP_COMMAND_H
#define TOLMK_SWEEP_COMMAND_H

#include <functional>
#include <string>
#include <vector>

#include "options.h"
#include "round.h"
#include "verdict.h"

namespace tolmk {

// The whole "tolmk sweep" command: args are the arguments after "sweep".
// ready() is called once the command line is good and before anything
// runs (main's checks the standard descriptors and blocks the session
// signals, stop_signals.h); false from it ends the command with 125.
// Returns the exit status.
int sweep_command(const std::vector<std::string>& args, bool (*ready)());

// A sweep run in-process (the health check): the caller has blocked the
// session signals (stop_signals.h) before any thread.
//
// Cancelling: when cancel_fd becomes readable the sweep asks cancel() why;
// a non-empty answer ("a job started") ends every running instance at once
// (SIGKILL to its group), starts nothing more, and every processor without
// a verdict of its own is "not tested: <answer>". An empty answer: go on.
//
// Found: as soon as a round has ended with a data or zero-register error
// (its exit and its records both in), the sweep calls found() from its
// calling thread with the processors newly found so, each processor once
// per sweep; the sweep waits meanwhile, so found() must be short (and must
// wait for any child it starts by its own pid). The verdicts at the end
// may still differ (a data error on every processor is the host's).
struct FoundFault {
    int cpu = -1;
    std::string what;  // "data error" or "zero-register error"
};
// limit_at: when (seconds(), the monotonic clock) the caller will end the
// sweep; a retest that could not tell a hang by then is not started and
// reads "not retested: no time left". 0: no such time.
struct SweepHooks {
    int cancel_fd = -1;
    double limit_at = 0;
    std::function<std::string()> cancel;
    std::function<void(const std::vector<FoundFault>&)> found;
};

struct SweepResult {
    int status = 0;
    std::vector<Processor> processors;
    std::vector<Verdict> verdicts;
    std::string table;     // the verdict table, as written to standard output
    double end_time = 0;   // Unix time
    double duration = 0;   // seconds
    std::string cancelled; // the answer that cancelled it, or empty
    std::string sandbox;   // where it ran: "private" or "host" (sandbox.h)
};

// Runs the sweep of options with the hooks; result is filled in whenever the
// sweep ran (the status is also returned).
int run_sweep(const SweepOptions& options, const SweepHooks& hooks, SweepResult& result);

}  // namespace tolmk

#endif

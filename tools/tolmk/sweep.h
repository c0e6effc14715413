// "tolmk sweep": one zarvel instance per chosen processor under one kernel
// queue, with live progress, a verdict table and optional JSON lines (see
// sweep_usage_text() in sweep_options.cpp for what the user sees).
//
// Threads: the calling thread starts and reaps the instances, takes the
// stop signals (through a signalfd), reads the instances' own output and
// draws the progress; a reader thread takes the records off the kernel
// queue. Both update the instances under one lock. When every instance has
// ended, the reader drains the queue and stops (woken with SIGUSR1 as in
// child.h), and only then are the verdicts made, so no record is missed.
#ifndef TOLMK_SWEEP_H
#define TOLMK_SWEEP_H

#include "sweep_options.h"

namespace tolmk {

// Call prepare_signals() (child.h) first.
int run_sweep(const SweepOptions& options);

}  // namespace tolmk

#endif

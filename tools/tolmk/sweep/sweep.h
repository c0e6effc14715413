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
#ifndef TOLMK_SWEEP_SWEEP_H
#define TOLMK_SWEEP_SWEEP_H

#include <string>
#include <vector>

namespace tolmk {

// The whole "tolmk sweep" command: args are the arguments after "sweep".
// ready() is called once the command line is good and before anything
// runs (it checks the standard descriptors and calls prepare_signals(),
// child.h); false from it ends the command with 125. Returns the exit
// status.
int sweep_command(const std::vector<std::string>& args, bool (*ready)());

}  // namespace tolmk

#endif

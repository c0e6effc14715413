// One run of a test under the kernel ("tolmk PROGRAM"): set up the pid
// file and queues, start the test, print its records, send the replies,
// pass stop signals on, clean up, and give the exit status tolmk ends with.
#ifndef TOLMK_RUN_RUN_H
#define TOLMK_RUN_RUN_H

#include "run/options.h"

namespace tolmk {

// Call block_session_signals() (session/stop_signals.h) first.
int run_test(const Options& options);

// The subcommand a program name that was not found is a near miss of
// ("sweep" for "swep"), or nullptr.
const char* subcommand_near(const std::string& name);

}  // namespace tolmk

#endif

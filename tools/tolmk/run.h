// One run of a test under the kernel: set up the pid file and queues, start
// the test, read and print its records, send the replies, clean up, and
// give the exit status tolmk ends with.
#ifndef TOLMK_RUN_H
#define TOLMK_RUN_H

#include "options.h"

namespace tolmk {

// Call prepare_signals() (child.h) once before the first run.
int run_test(const Options& options);

}  // namespace tolmk

#endif

// Kept for sweep.cpp until it moves onto the session engine (session/):
// the SIGUSR1 wake-up of its reader thread, the stop signal that arrived
// before the start, and the exec report of its own spawner.
#ifndef TOLMK_CHILD_H
#define TOLMK_CHILD_H

#include <sys/types.h>

namespace tolmk {

// After block_session_signals(): installs the empty SIGUSR1 handler that
// interrupts the sweep reader's msgrcv.
void prepare_signals();

// Takes one of SIGINT, SIGTERM, SIGHUP that arrived before the sweep was
// started and returns it, or 0.
int take_stop_signal();

// After a fork whose child writes its errno to the pipe when exec fails
// (the pipe is close-on-exec): reads the report from fd and closes fd.
// Returns 0 when the exec succeeded; otherwise reaps the child and returns
// the errno it reported.
int exec_report(int fd, pid_t pid);

}  // namespace tolmk

#endif

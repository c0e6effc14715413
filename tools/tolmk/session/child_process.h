// A test tolmk has started and not yet reaped, shared by the thread that
// reaps it and the thread that may signal it (replies are sent from the
// record reader): a signal is never sent once the process has been reaped,
// so a reused pid is never hit.
#ifndef TOLMK_SESSION_CHILD_PROCESS_H
#define TOLMK_SESSION_CHILD_PROCESS_H

#include <sys/types.h>

#include <mutex>

#include "session/spawn.h"

namespace tolmk {

class ChildProcess {
public:
    // Spawns the request; false (with the reason in result) when it did
    // not start.
    bool start(const SpawnRequest& request, Spawned& result);

    pid_t pid() const { return pid_; }
    // Sends sig to the process (its group, when it has its own) unless it
    // has been reaped; false when it has or the signal failed.
    bool signal(int sig);
    // Reaps it when it has ended (waits for that only when block is set);
    // true once it has been.
    bool reap(bool block = false);
    bool reaped() const;
    // Its exit status, 128 + N when signal N ended it; valid once reaped.
    int status() const;
    // The raw wait status, for callers that tell exits from signals.
    int wait_status() const;

private:
    pid_t pid_ = -1;
    bool group_ = false;
    mutable std::mutex lock_;
    bool reaped_ = false;
    int wait_status_ = 0;
};

}  // namespace tolmk

#endif

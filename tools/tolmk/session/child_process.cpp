/*
 * Starts a child, signals it and collects its wait status, with one mutex guarding the reaped
 * state. Because signal and reap both hold it across their system calls, the pid cannot be
 * released between the check and the kill.
 */
#include "session/child_process.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

namespace tolmk {

bool ChildProcess::start(const SpawnRequest& request, Spawned& result) {
    result = spawn(request);
    if (result.pid <= 0) return false;
    std::lock_guard<std::mutex> hold(lock_);
    pid_ = result.pid;
    group_ = request.own_process_group;
    reaped_ = false;
    return true;
}

bool ChildProcess::signal(int sig) {
    std::lock_guard<std::mutex> hold(lock_);
    if (reaped_ || pid_ <= 0) return false;
    // A negative pid makes kill address the whole process group.
    return kill(group_ ? -pid_ : pid_, sig) == 0;
}

bool ChildProcess::reap(bool block) {
    std::lock_guard<std::mutex> hold(lock_);
    // Gives true again after an earlier reap, and false when nothing was started.
    if (reaped_ || pid_ <= 0) return reaped_;
    int st = 0;
    pid_t got;
    for (;;) {
        // With WNOHANG a running child gives 0, which leaves reaped_ false and ends the loop
        // below.
        do got = waitpid(pid_, &st, block ? 0 : WNOHANG);
        while (got < 0 && errno == EINTR);
        if (got == pid_ && (WIFEXITED(st) || WIFSIGNALED(st))) {
            reaped_ = true;
            wait_status_ = st;
        }
        if (reaped_ || !block || got < 0) break;
    }
    return reaped_;
}

bool ChildProcess::reaped() const {
    std::lock_guard<std::mutex> hold(lock_);
    return reaped_;
}

int ChildProcess::status() const {
    std::lock_guard<std::mutex> hold(lock_);
    // An exit with 3 gives 3; death by SIGKILL (9) gives 137.
    return WIFSIGNALED(wait_status_) ? 128 + WTERMSIG(wait_status_) : WEXITSTATUS(wait_status_);
}

int ChildProcess::wait_status() const {
    std::lock_guard<std::mutex> hold(lock_);
    return wait_status_;
}

}  // namespace tolmk

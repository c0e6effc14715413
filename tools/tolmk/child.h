// The test process: started with "-s" as its first argument, supervised by
// a thread of its own that passes SIGINT, SIGTERM and SIGHUP on to it and
// reaps it, and signalled safely (never after it has been reaped, so a
// reused pid is never hit).
//
// Wake-up protocol with the record reader: once the test has been reaped,
// the supervisor sends SIGUSR1 to the reader's thread (which interrupts a
// blocking msgrcv) again and again until the reader acknowledges that it
// has seen done() and will not block any more. Closing the race between a
// check of done() and entering msgrcv this way needs no timeout anywhere
// else.
#ifndef TOLMK_CHILD_H
#define TOLMK_CHILD_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolmk {

// Call first, in the main thread, before any other thread exists: blocks
// SIGINT, SIGTERM, SIGHUP and SIGCHLD (the supervisor takes them with
// sigwaitinfo), installs the empty SIGUSR1 handler that wakes the reader,
// and ignores SIGPIPE (a closed standard output is an error, not a death).
void prepare_signals();

// Takes one of SIGINT, SIGTERM, SIGHUP that arrived before the test was
// started and returns it, or 0.
int take_stop_signal();

// After a fork whose child writes its errno to the pipe when exec fails
// (the pipe is close-on-exec): reads the report from fd and closes fd.
// Returns 0 when the exec succeeded; otherwise reaps the child and returns
// the errno it reported.
int exec_report(int fd, pid_t pid);

class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Runs command[0] (searched in PATH when it has no '/') with "-s" and
    // command[1...], its standard output on tolmk's standard error, with
    // default signal dispositions and an empty signal mask. Returns 0 when
    // it runs; otherwise says why and returns 127 (not found) or 126.
    int start(const std::vector<std::string>& command);
    // Starts the supervisor thread; reader is the thread to wake.
    void supervise(pthread_t reader);

    pid_t pid() const { return pid_; }
    bool done() const { return done_.load(); }
    void acknowledge() { ack_.store(true); }
    // Sends sig to the test unless it has ended; false when it has.
    bool signal(int sig);
    // Waits for the supervisor; the test's exit status, 128 + signal when a
    // signal ended it.
    int wait();

private:
    void supervisor();

    pid_t pid_ = -1;
    std::mutex lock_;  // reaping and signalling
    bool reaped_ = false;
    int status_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<bool> ack_{false};
    pthread_t reader_{};
    std::thread thread_;
};

}  // namespace tolmk

#endif

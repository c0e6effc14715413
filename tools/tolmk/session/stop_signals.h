// Where tolmk takes signals: the stop signals (SIGINT, SIGTERM, SIGHUP)
// and SIGCHLD arrive on one signalfd that the caller's poll loop reads.
// Nothing runs in a signal handler.
//
// block_session_signals() must run first in main, before any thread
// exists, so every thread inherits the mask and no signal of the set is
// ever taken by a handler or a default action. A stop signal that arrives
// while tolmk was started with it ignored is still taken: blocked signals
// are queued whatever their disposition. The tests tolmk starts get
// default dispositions and an empty mask from the spawner (spawn.h).
#ifndef TOLMK_SESSION_STOP_SIGNALS_H
#define TOLMK_SESSION_STOP_SIGNALS_H

#include <array>
#include <string>
#include <vector>

namespace tolmk {

constexpr std::array<int, 3> stop_signals = {2 /*SIGINT*/, 15 /*SIGTERM*/, 1 /*SIGHUP*/};

// Blocks the stop signals and SIGCHLD; ignores SIGPIPE (a closed output is
// an error to report, not a death).
void block_session_signals();

class SignalSource {
public:
    SignalSource() = default;
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;
    ~SignalSource();

    // Opens the signalfd (non-blocking). False with the reason in error.
    bool open(std::string& error);
    int fd() const { return fd_; }

    struct Taken {
        std::vector<int> stops;  // stop signals, lowest number first (as the kernel hands them over)
        bool child = false;      // some child changed state: reap
    };
    // Everything pending now; never blocks.
    Taken take();

private:
    int fd_ = -1;
};

}  // namespace tolmk

#endif

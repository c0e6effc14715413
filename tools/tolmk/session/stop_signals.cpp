/*
 * Blocks the stop signals and SIGCHLD so that they queue, then reads them through a non-blocking
 * signalfd; one shared set keeps the blocked and the read signals the same.
 */
#include "session/stop_signals.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tolmk {

// The header spells the numbers out, so the build stops here where a platform numbers these
// signals otherwise.
static_assert(stop_signals[0] == SIGINT && stop_signals[1] == SIGTERM && stop_signals[2] == SIGHUP);

namespace {

sigset_t session_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : stop_signals) sigaddset(&set, sig);
    sigaddset(&set, SIGCHLD);
    return set;
}

}  // namespace

void block_session_signals() {
    sigset_t set = session_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

SignalSource::~SignalSource() {
    if (fd_ >= 0) ::close(fd_);
}

bool SignalSource::open(std::string& error) {
    if (fd_ >= 0) return true;
    sigset_t set = session_set();
    fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) {
        error = std::string("signalfd failed: ") + strerror(errno);
        return false;
    }
    return true;
}

SignalSource::Taken SignalSource::take() {
    Taken taken;
    if (fd_ < 0) return taken;
    signalfd_siginfo si{};
    for (;;) {
        ssize_t n = read(fd_, &si, sizeof si);
        if (n < 0 && errno == EINTR) continue;
        // With nothing pending the non-blocking read fails with EAGAIN, which ends the loop with
        // what was gathered.
        if (n != static_cast<ssize_t>(sizeof si)) break;
        if (si.ssi_signo == SIGCHLD)
            taken.child = true;
        else
            taken.stops.push_back(static_cast<int>(si.ssi_signo));
    }
    return taken;
}

}  // namespace tolmk

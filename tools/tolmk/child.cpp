/*
 * Signal and exec helpers around a forked child: a wake-up handler, a check for a stop signal
 * already pending, and the reading of a failed exec's errno.
 */
#include "child.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

namespace tolmk {

namespace {

void wake(int) {}

}  // namespace

void prepare_signals() {
    struct sigaction sa {};
    sa.sa_handler = wake;
    sigemptyset(&sa.sa_mask);
    // Restart writes; msgrcv returns EINTR whatever the flag says.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
}

int take_stop_signal() {
    sigset_t pending;
    sigpending(&pending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&pending, sig) != 1) continue;
        // The set holds one signal, so another pending one stays for a later call; the zero
        // timeout keeps the wait from blocking.
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        timespec zero{};
        if (sigtimedwait(&one, nullptr, &zero) == sig) return sig;
    }
    return 0;
}

int exec_report(int fd, pid_t pid) {
    int err = 0;
    ssize_t n;
    do {
        n = read(fd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    // A successful exec closes the pipe without writing, so a short read returns 0 and leaves the
    // child unreaped.
    if (n != static_cast<ssize_t>(sizeof err)) return 0;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
}

}  // namespace tolmk

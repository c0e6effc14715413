// The display grab and the library's shell runner.
//
// A test that takes over the display announces it with xgrab_p and ends it
// with xgrab_v. While the grab is on, the message path holds lines back (or
// drops some) instead of writing them where the display is; they come out at
// the end of the test. Under the suite kernel that matters only when the
// suite's user interface runs on this host, which xgrab_p finds out once.
#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal.h"
#include "libtest/testinfo.h"
#include "platform.h"

void xgrab_p() {
    {
        LockGuard g(mutex_system);
        if (system_tolm("/bin/ps -ale | grep tolmui > /dev/null") == 0) tolmui_is_local = -1;
    }
    LockGuard g(mutex_xgrab);
    xgrab_lock = -1;
    xgrab_call = -1;
}

void xgrab_v() {
    // The held-back lines stay held: they come out when the test ends.
    LockGuard g(mutex_xgrab);
    xgrab_lock = 0;
    xgrab_call = -1;
}

int system_tolm(const char* command) {
    pid_t child = fork1();
    if (child == 0) {
        // The child keeps the dispositions the process had before the call.
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (child < 0) return -1;

    // Only the waiting parent ignores the keyboard signals, and only while
    // it waits. Whatever happens, the child is waited for and the previous
    // dispositions (with their flags and masks) come back.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction old_int {}, old_quit {};
    bool int_changed = sigaction(SIGINT, &ignore, &old_int) == 0;
    bool quit_changed = int_changed && sigaction(SIGQUIT, &ignore, &old_quit) == 0;

    int status = 0;
    pid_t r;
    do {
        r = waitpid(child, &status, 0);
    } while (r < 0 && errno == EINTR);

    if (int_changed) sigaction(SIGINT, &old_int, nullptr);
    if (quit_changed) sigaction(SIGQUIT, &old_quit, nullptr);
    if (!int_changed || !quit_changed || r < 0) return -1;
    return status;
}

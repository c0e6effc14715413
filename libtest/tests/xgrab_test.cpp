#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libtest/testinfo.h"
#include "process.h"

namespace {

struct StatusCase {
    const char* command;
    int status;  // the status word as waitpid gives it
};

TEST(SystemTolm, ReturnsTheStatusWord) {
    const StatusCase cases[] = {
        {"exit 0", 0},
        {"exit 3", 768},
        {"exit 255", 255 << 8},
        {"kill -KILL $$", SIGKILL},
        {"kill -TERM $$", SIGTERM},
        // The child keeps the dispositions from before the call: SIGINT is
        // not ignored there.
        {"kill -INT $$", SIGINT},
        {"echo 'quoted; text' | grep -q 'quoted; text'", 0},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(c.status, system_tolm(c.command));
    }
}

TEST(SystemTolm, MissingShellGivesStatus127) {
    int r = support::in_private_ns([] {
        // /bin/sh lives under /usr/bin here; an empty tmpfs hides it.
        if (mount("tmpfs", "/usr/bin", "tmpfs", 0, nullptr) != 0) return 1;
        if (access("/bin/sh", X_OK) == 0) return 2;
        int status = system_tolm("exit 0");
        return status == (127 << 8) ? 0 : 3;
    });
    if (r == support::kNoNamespace) GTEST_SKIP() << "needs root namespaces";
    EXPECT_EQ(0, r);
}

volatile sig_atomic_t interrupts = 0;
void count_interrupt(int) { interrupts = interrupts + 1; }

// The waiting parent ignores SIGINT and SIGQUIT, and gets back exactly the
// dispositions it had (handler, flags, mask) once the child is done.
TEST(SystemTolm, IgnoresKeyboardSignalsOnlyWhileWaiting) {
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa {};
        sa.sa_handler = count_interrupt;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGUSR1);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        signal(SIGQUIT, SIG_DFL);

        // The command waits (a bounded while) until the parent ignores both
        // signals (bits 2 and 3 of its SigIgn mask), then sends them to it.
        int status = system_tolm(
            "i=0; while [ $i -lt 2000 ]; do"
            "  ign=$(awk '/^SigIgn/ {print $2}' /proc/$PPID/status);"
            "  [ $((0x$ign & 6)) -eq 6 ] && break;"
            "  i=$((i + 1));"
            " done;"
            " kill -INT $PPID; kill -QUIT $PPID; exit 0");
        if (status != 0) _exit(1);
        if (interrupts != 0) _exit(2);

        struct sigaction now {};
        sigaction(SIGINT, nullptr, &now);
        if (now.sa_handler != count_interrupt) _exit(3);
        if ((now.sa_flags & SA_RESTART) == 0) _exit(4);
        if (sigismember(&now.sa_mask, SIGUSR1) != 1) _exit(5);
        sigaction(SIGQUIT, nullptr, &now);
        if (now.sa_handler != SIG_DFL) _exit(6);

        raise(SIGINT);
        _exit(interrupts == 1 ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_EQ(0, support::exit_code(status));
}

// Starts a process listed as tolmui and waits until the listing shows it.
pid_t start_user_interface() {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, "tolmui");
        if (write(ready[1], "x", 1) != 1) _exit(1);
        for (;;) pause();
    }
    char c;
    close(ready[1]);
    if (read(ready[0], &c, 1) != 1) pid = -1;
    close(ready[0]);
    return pid;
}

struct GrabCase {
    bool user_interface_runs;
    int local_after;  // tolmui_is_local after xgrab_p and after xgrab_v
};

TEST(Xgrab, FlagsThroughGrabAndRelease) {
    const GrabCase cases[] = {{false, 0}, {true, -1}};
    for (const GrabCase& c : cases) {
        SCOPED_TRACE(c.user_interface_runs ? "user interface runs" : "no user interface");
        int r = support::in_private_ns([&c] {
            if (c.user_interface_runs && start_user_interface() < 0) return 1;
            tolmui_is_local = 0;
            xgrab_lock = 0;
            xgrab_call = 0;
            xgrab_p();
            if (tolmui_is_local != c.local_after) return 2;
            if (xgrab_lock != -1 || xgrab_call != -1) return 3;
            xgrab_v();
            if (xgrab_lock != 0 || xgrab_call != -1) return 4;
            if (tolmui_is_local != c.local_after) return 5;
            // A second grab keeps what the first found.
            xgrab_p();
            if (xgrab_lock != -1 || tolmui_is_local != c.local_after) return 6;
            return 0;
        });
        if (r == support::kNoNamespace) GTEST_SKIP() << "needs root namespaces";
        EXPECT_EQ(0, r);
    }
}

}  // namespace

// Runs a piece of a unit test in a child process with private mount, IPC
// and PID namespaces, a private tmpfs on /tmp and its own /proc, so that it
// can make /tmp/tolm.pid and System V queues, list processes or hide files
// without touching the host's. Needs root; the caller skips otherwise.
#ifndef UNIT_PRIVATE_NS_H
#define UNIT_PRIVATE_NS_H

#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace unit {

constexpr int kNoNamespace = 77;  // result when the namespaces cannot be made

inline int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// body() runs as an ordinary process (not the namespace's init) and returns
// 0 for success or a code that names the failed step; whatever it leaves
// running ends with the namespace. The result is body's, or 100 + signal
// when it was killed, or kNoNamespace.
template <class F>
int in_private_ns(F body) {
    fflush(nullptr);
    pid_t outer = fork();
    if (outer < 0) return -1;
    if (outer == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID) != 0) _exit(kNoNamespace);
        pid_t init = fork();
        if (init == 0) {
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(kNoNamespace);
            pid_t worker = fork();
            if (worker == 0) {
                int r = body();
                fflush(nullptr);
                _exit(r);
            }
            int status = 0;
            waitpid(worker, &status, 0);
            _exit(exit_code(status));
        }
        int status = 0;
        waitpid(init, &status, 0);
        _exit(exit_code(status));
    }
    int status = 0;
    waitpid(outer, &status, 0);
    return exit_code(status);
}

}  // namespace unit

#endif

// Runs a piece of a unit test in a child process with private mount, IPC
// and PID namespaces, a private tmpfs on /tmp and its own /proc, so that it
// can make /tmp/tolm.pid and System V queues, list processes or hide files
// without touching the host's. Needs root; the caller skips otherwise.
#ifndef UNIT_PRIVATE_NS_H
#define UNIT_PRIVATE_NS_H

#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace unit {

constexpr int kNoNamespace = 77;  // result when the namespaces cannot be made

// Where a body writes what went wrong (the caller shows it).
inline int report_fd = -1;
inline void report(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n <= 0 || report_fd < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    if (write(report_fd, buf, len) < 0) return;  // nothing more to be done
}

inline int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// body() runs as an ordinary process (not the namespace's init) and returns
// 0 for success or a code that names the failed step; whatever it leaves
// running ends with the namespace. The result is body's, or 100 + signal
// when it was killed, or kNoNamespace. What the body passes to report()
// lands in *reports.
template <class F>
int in_private_ns(F body, std::string* reports = nullptr) {
    fflush(nullptr);
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) return -1;
    pid_t outer = fork();
    if (outer < 0) {
        close(channel[0]);
        close(channel[1]);
        return -1;
    }
    if (outer == 0) {
        close(channel[0]);
        report_fd = channel[1];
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
    close(channel[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(channel[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(channel[0]);
    int status = 0;
    waitpid(outer, &status, 0);
    if (reports != nullptr) *reports = text;
    return exit_code(status);
}

}  // namespace unit

#endif

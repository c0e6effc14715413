// Child processes for the tests, benchmarks and fuzz targets, with one
// convention for how a process ended: its exit status, or 128 + the signal
// that killed it (as the shell reports it), "killed by signal N" in words.
// Also a private-namespace runner for pieces that make /tmp/tolm.pid,
// System V objects or mounts, and a capture of standard error.
// Header only: the bench programs include it without linking anything.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "private_mounts.h"

namespace support {

// A wait status as one number: the exit status, or 128 + the signal.
inline int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
}

// A wait status in words: "exit N" or "killed by signal N".
inline std::string describe(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(exit_code(status));
}

// Seconds after which a child of in_child or child_result is ended by
// SIGALRM (exit_code 142), so that a test that hangs fails instead.
constexpr unsigned kChildSeconds = 10;

// Runs body (returning int) in a forked child; the result is exit_code of
// the child.
template <class F>
int in_child(F body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(kChildSeconds);
        _exit(body());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return exit_code(status);
}

// Runs body (returning std::string) in a forked child and gives back what
// it returned, or describe() of its end when it did not end with 0.
template <class F>
std::string child_result(F body) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return "fork failed";
    }
    if (pid == 0) {
        close(p[0]);
        alarm(kChildSeconds);
        std::string r = body();
        if (write(p[1], r.data(), r.size()) < 0) _exit(1);
        _exit(0);
    }
    close(p[1]);
    std::string r;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return "waitpid failed";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return describe(status);
    return r;
}

// Everything written to file descriptor 2 while in scope (or between
// start() and stop() of a capture kept for many runs).
class StderrCapture {
  public:
    explicit StderrCapture(bool started = true) : fd_(memfd_create("stderr", MFD_CLOEXEC)) {
        if (started) start();
    }
    ~StderrCapture() {
        stop();
        if (fd_ >= 0) close(fd_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Empties the capture and sends fd 2 into it.
    void start() {
        if (fd_ < 0 || saved_ >= 0) return;
        if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) return;
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    // Gives fd 2 back.
    void stop() {
        if (saved_ < 0) return;
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    void restore() { stop(); }
    std::string text() const {
        std::string s;
        char buf[4096];
        off_t at = 0;
        for (ssize_t n; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) s.append(buf, static_cast<size_t>(n));
        return s;
    }

  private:
    int fd_ = -1;
    int saved_ = -1;
};

// The result of in_private_ns when the namespaces cannot be made (not
// root): the caller skips.
constexpr int kNoNamespace = 77;

// Where a body in a private namespace writes what went wrong (the caller
// shows it).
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

// Runs body in a child with private mount, IPC and PID namespaces, a
// private tmpfs on /tmp and its own /proc. body() runs as an ordinary
// process (not the namespace's init) and returns 0 for success or a code
// that names the failed step; whatever it leaves running ends with the
// namespace. The result is exit_code of the body, or kNoNamespace. What the
// body passes to report() lands in *reports.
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
        if (unshare(CLONE_NEWIPC | CLONE_NEWPID) != 0) _exit(kNoNamespace);
        pid_t init = fork();
        if (init == 0) {
            if (make_mounts_private() != nullptr || mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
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

}  // namespace support

#endif

#include "session/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/exit_codes.h"

namespace tolmk {

namespace {

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_failed(int report, int err) {
    ssize_t ignored = write(report, &err, sizeof err);
    (void)ignored;
    _exit(EXIT_NOT_FOUND);
}

void reset_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (sigaction(sig, &dfl, nullptr) == 0) continue;
        // The C library keeps a few signals for itself (those below
        // SIGRTMIN) and refuses to touch them, yet an ignored one would
        // stay ignored across exec. The kernel takes an all-zero action
        // as the default with no flags and an empty mask.
        unsigned long zero[4] = {0, 0, 0, 0};
        syscall(SYS_rt_sigaction, sig, zero, nullptr, sizeof(unsigned long));
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// dup2 that also clears close-on-exec when from is already at to.
bool place(int from, int to) {
    if (from < 0) return true;
    if (from == to) return fcntl(to, F_SETFD, 0) == 0;
    return dup2(from, to) == to;
}

// Reads the child's report; 0 when exec succeeded.
int read_report(int fd, pid_t pid) {
    int err = 0;
    ssize_t n;
    do n = read(fd, &err, sizeof err);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof err)) return 0;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err != 0 ? err : EIO;
}

}  // namespace

int exit_code_for_spawn_error(int error) { return error == ENOENT ? EXIT_NOT_FOUND : EXIT_CANNOT_EXEC; }

Spawned spawn(const SpawnRequest& request) {
    Spawned out;
    if (request.argv.empty() || request.argv[0].empty()) {
        out.error = ENOENT;
        out.exec_failed = true;
        out.reason = "cannot run an empty program name";
        return out;
    }
    // Everything the child needs is made before fork: it only calls what
    // is safe in a child of a threaded process.
    std::vector<char*> argv;
    for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string& program = request.argv[0];

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        out.error = errno;
        out.reason = "cannot start " + program + ": pipe failed: " + strerror(out.error);
        return out;
    }
    // A line buffered in tolmk must not be written twice.
    fflush(stdout);
    fflush(stderr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        if (request.own_process_group) setpgid(0, 0);
        if (request.die_with_parent) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // tolmk may have died before the request was made.
            if (getppid() != parent) _exit(EXIT_TOLMK_FAILED);
        }
        reset_signals();
        if (!place(request.stdin_fd, 0) || !place(request.stdout_fd, 1) || !place(request.stderr_fd, 2))
            exec_failed(report[1], errno);
        if (request.exec_fd >= 0) {
            if (fcntl(request.exec_fd, F_SETFD, 0) != 0) exec_failed(report[1], errno);
            syscall(SYS_execveat, request.exec_fd, "", argv.data(), environ, AT_EMPTY_PATH);
        } else {
            execvp(argv[0], argv.data());
        }
        exec_failed(report[1], errno);
    }
    int fork_errno = errno;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        out.error = fork_errno;
        out.reason = "cannot start " + program + ": fork failed: " + strerror(fork_errno);
        return out;
    }
    // Also here, so the group exists before anyone signals it.
    if (request.own_process_group) setpgid(pid, pid);
    if (int err = read_report(report[0], pid); err != 0) {
        out.error = err;
        out.exec_failed = true;
        out.reason = "cannot run " + program + ": " + strerror(err);
        return out;
    }
    out.pid = pid;
    return out;
}

}  // namespace tolmk

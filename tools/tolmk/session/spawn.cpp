#include "session/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "common/exit_codes.h"

#if defined(__SANITIZE_ADDRESS__)
#define TOLMK_FORK_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLMK_FORK_ONLY 1
#endif
#endif

namespace tolmk {

namespace {

// What the child needs, all made before it starts: between the start and
// the exec it only calls what is safe in a child of a threaded process,
// and in a child that shares tolmk's memory it writes nothing but err.
struct Plan {
    const SpawnRequest* request;
    char* const* argv;
    pid_t parent;
    cpu_set_t* cpus;  // the child's one processor, or null
    size_t cpus_size;
    int report;  // a forked child's pipe for its errno; -1 when sharing memory
    volatile int err;  // a child that shares memory leaves its errno here
};

[[noreturn]] void exec_failed(Plan* plan, int err) {
    if (plan->report >= 0) {
        ssize_t ignored = write(plan->report, &err, sizeof err);
        (void)ignored;
    } else {
        plan->err = err != 0 ? err : EIO;
    }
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

#ifdef TOLMK_FORK_ONLY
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
#endif

int child_main(void* arg) {
    Plan* plan = static_cast<Plan*>(arg);
    const SpawnRequest& request = *plan->request;
    if (request.own_process_group) setpgid(0, 0);
    if (request.die_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // tolmk may have died before the request was made.
        if (getppid() != plan->parent) _exit(EXIT_TOLMK_FAILED);
    }
    // Refused (the processor is outside the cpuset, or offline): the
    // program runs on tolmk's set and finds out for itself.
    if (plan->cpus != nullptr) sched_setaffinity(0, plan->cpus_size, plan->cpus);
    // Every handler back to its default before any signal is let through:
    // a handler would run in tolmk's memory.
    reset_signals();
    if (!place(request.stdin_fd, 0) || !place(request.stdout_fd, 1) || !place(request.stderr_fd, 2))
        exec_failed(plan, errno);
    if (request.exec_fd >= 0) {
        if (fcntl(request.exec_fd, F_SETFD, 0) != 0) exec_failed(plan, errno);
        syscall(SYS_execveat, request.exec_fd, "", plan->argv, environ, AT_EMPTY_PATH);
    } else {
        execvp(plan->argv[0], plan->argv);
    }
    exec_failed(plan, errno);
}

#ifndef TOLMK_FORK_ONLY
// Starts child_main on a stack of its own in tolmk's memory; the calling
// thread is held until the child has exec'd or ended. The stack lies in
// this frame: nothing else uses it while the caller is held.
pid_t start_shared(Plan& plan) {
    alignas(64) unsigned char stack[128 * 1024];
    plan.report = -1;
    plan.err = 0;
    // No handler of tolmk's may run in the child before it has reset them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = clone(child_main, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = clone_errno;
    return pid;
}
#endif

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

    // The child's one processor, sized for the machine's processors.
    cpu_set_t* cpus = nullptr;
    size_t cpus_size = 0;
    if (request.cpu >= 0) {
        long configured = sysconf(_SC_NPROCESSORS_CONF);
        const int count = std::max<int>(request.cpu + 1, configured > 0 ? static_cast<int>(configured) : 1);
        cpus = CPU_ALLOC(count);
        if (cpus != nullptr) {
            cpus_size = CPU_ALLOC_SIZE(count);
            CPU_ZERO_S(cpus_size, cpus);
            CPU_SET_S(request.cpu, cpus_size, cpus);
        }
    }
    struct FreeCpus {
        cpu_set_t* set;
        ~FreeCpus() {
            if (set != nullptr) CPU_FREE(set);
        }
    } free_cpus{cpus};
    Plan plan{&request, argv.data(), getpid(), cpus, cpus_size, -1, 0};

#ifndef TOLMK_FORK_ONLY
    pid_t pid = start_shared(plan);
    if (pid < 0) {
        out.error = errno;
        out.reason = "cannot start " + program + ": " + strerror(out.error);
        return out;
    }
    // Also here, so the group exists before anyone signals it.
    if (request.own_process_group) setpgid(pid, pid);
    if (plan.err != 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        out.error = plan.err;
        out.exec_failed = true;
        out.reason = "cannot run " + program + ": " + strerror(out.error);
        return out;
    }
#else
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        out.error = errno;
        out.reason = "cannot start " + program + ": pipe failed: " + strerror(out.error);
        return out;
    }
    // A line buffered in tolmk must not be written twice.
    fflush(stdout);
    fflush(stderr);
    plan.report = report[1];
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        child_main(&plan);
    }
    int fork_errno = errno;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        out.error = fork_errno;
        out.reason = "cannot start " + program + ": " + strerror(fork_errno);
        return out;
    }
    if (request.own_process_group) setpgid(pid, pid);
    if (int err = read_report(report[0], pid); err != 0) {
        out.error = err;
        out.exec_failed = true;
        out.reason = "cannot run " + program + ": " + strerror(err);
        return out;
    }
#endif
    out.pid = pid;
    return out;
}

}  // namespace tolmk

#include "child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "diag.h"

namespace tolmk {

namespace {

void wake(int) {}

sigset_t supervised_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
    return set;
}

const char* signal_name(int sig) {
    const char* name = sigabbrev_np(sig);
    return name != nullptr ? name : "?";
}

}  // namespace

void prepare_signals() {
    sigset_t set = supervised_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction sa {};
    sa.sa_handler = wake;
    sigemptyset(&sa.sa_mask);
    // Restart writes; msgrcv returns EINTR whatever the flag says.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int take_stop_signal() {
    sigset_t pending;
    sigpending(&pending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&pending, sig) != 1) continue;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        timespec zero{};
        if (sigtimedwait(&one, nullptr, &zero) == sig) return sig;
    }
    return 0;
}

Child::~Child() {
    if (thread_.joinable()) thread_.join();
}

int exec_report(int fd, pid_t pid) {
    int err = 0;
    ssize_t n;
    do {
        n = read(fd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof err)) return 0;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
}

int Child::start(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command[0].c_str()));
    argv.push_back(const_cast<char*>("-s"));
    for (size_t i = 1; i < command.size(); ++i) argv.push_back(const_cast<char*>(command[i].c_str()));
    argv.push_back(nullptr);

    // The child tells through this pipe why exec failed; a successful exec
    // closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        diag("pipe failed: %s", strerror(errno));
        return exit_failure;
    }
    pid_t pid = fork();
    if (pid < 0) {
        diag("cannot start %s: fork failed: %s", command[0].c_str(), strerror(errno));
        ::close(report[0]);
        ::close(report[1]);
        return exit_failure;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGUSR1, SIG_DFL);
        dup2(2, 1);
        execvp(argv[0], argv.data());
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        _exit(exit_not_found);
    }
    ::close(report[1]);
    if (int err = exec_report(report[0], pid); err != 0) {
        diag("cannot run %s: %s", command[0].c_str(), strerror(err));
        return err == ENOENT ? exit_not_found : exit_cannot_exec;
    }
    pid_ = pid;
    return 0;
}

void Child::supervise(pthread_t reader) {
    reader_ = reader;
    thread_ = std::thread([this] { supervisor(); });
}

bool Child::signal(int sig) {
    std::lock_guard<std::mutex> hold(lock_);
    if (reaped_ || pid_ <= 0) return false;
    return kill(pid_, sig) == 0;
}

void Child::supervisor() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    sigset_t set = supervised_signals();
    for (;;) {
        siginfo_t info{};
        int sig = sigwaitinfo(&set, &info);
        if (sig < 0) continue;  // EINTR
        if (sig == SIGCHLD) {
            std::lock_guard<std::mutex> hold(lock_);
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                status_ = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
                break;
            }
            continue;
        }
        if (signal(sig)) diag("passing SIG%s on to the test (pid %d)", signal_name(sig), static_cast<int>(pid_));
    }
    done_.store(true);
    while (!ack_.load()) {
        pthread_kill(reader_, SIGUSR1);
        timespec pause{0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

int Child::wait() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> hold(lock_);
    return status_;
}

}  // namespace tolmk

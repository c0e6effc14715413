// The console semaphore across real processes. Every case runs in a private
// IPC namespace (support::in_private_ns), so the host's key 1236 is never seen.
// A body returns 0 or the number of the step that failed.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libtest/testinfo.h"
#include "process.h"

namespace {

constexpr key_t kConsoleKey = 1236;

// The set under the console key as the system has it now, -1 when none.
int console_set() { return semget(kConsoleKey, 1, 0); }
int console_value() { return semctl(console_set(), 0, GETVAL); }
int console_waiters() { return semctl(console_set(), 0, GETNCNT); }

// A one-way signal between processes: one byte through a pipe.
class Gate {
  public:
    Gate() {
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Gate() {
        close(fds_[0]);
        close(fds_[1]);
    }
    void open() { (void)!write(fds_[1], "x", 1); }
    // Waits up to ms for the byte; false when it did not come.
    bool wait(int ms = 10000) {
        pollfd p{fds_[0], POLLIN, 0};
        char c;
        return poll(&p, 1, ms) == 1 && read(fds_[0], &c, 1) == 1;
    }
    bool is_open() { return wait(0); }

  private:
    int fds_[2];
};

// Runs body in a child process that attaches afresh; its exit code is
// body's result.
template <class F>
pid_t spawn(F body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        console_sem = -1;
        _exit(body());
    }
    return pid;
}

int reap(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return support::exit_code(status);
}

// Waits (bounded) until n processes wait in a blocking take.
bool waiters_become(int n) {
    for (int i = 0; i < 10000; ++i) {
        if (console_waiters() == n) return true;
        usleep(1000);
    }
    return false;
}

void run(int (*body)()) {
    int r = support::in_private_ns(body);
    if (r == support::kNoNamespace) GTEST_SKIP() << "needs root namespaces";
    EXPECT_EQ(0, r);
}

}  // namespace

TEST(ConsoleSem, FirstUseCreatesFreeSetOthersAttach) {
    run([] {
        if (console_sem != -1 || console_set() != -1) return 1;
        if (init_console_sem() != 0) return 2;
        if (console_sem < 0 || console_sem != console_set()) return 3;
        if (console_value() != 1) return 4;
        semid_ds ds{};
        union {
            int val;
            semid_ds* buf;
        } arg;
        arg.buf = &ds;
        if (semctl(console_sem, 0, IPC_STAT, arg) != 0) return 5;
        if ((ds.sem_perm.mode & 0777) != 0666 || ds.sem_nsems != 1) return 6;

        // Another process attaches to the same set and leaves its value.
        if (console_p_nowait() != 0) return 7;
        int mine = console_sem;
        pid_t other = spawn([mine] {
            if (init_console_sem() != 0) return 1;
            if (console_sem != mine) return 2;
            return console_value() == 0 ? 0 : 3;
        });
        return reap(other) == 0 ? 0 : 8;
    });
}

TEST(ConsoleSem, NonBlockingTakeFailsUntilGivenBack) {
    run([] {
        if (console_p_nowait() != 0) return 1;  // attaches on first use
        if (console_p_nowait() != -1 || errno != EAGAIN) return 2;
        if (reap(spawn([] { return console_p_nowait() == -1 ? 0 : 1; })) != 0) return 3;
        if (console_v() != 0) return 4;
        if (reap(spawn([] { return console_p_nowait() == 0 ? 0 : 1; })) != 0) return 5;
        // That taker has ended: the system gave its take back.
        if (console_value() != 1) return 6;
        return 0;
    });
}

namespace {

enum class Holder { gives_back, ends_after_wait_take, ends_after_nowait_take };

// A holder takes the console, a second process waits in console_p; it may
// pass only once the holder gives back or ends.
int blocking_take_waits_for(Holder how) {
    Gate taken, go, passed;
    pid_t holder = spawn([&] {
        int r = how == Holder::ends_after_wait_take ? console_p() : console_p_nowait();
        if (r != 0) return 1;
        taken.open();
        if (!go.wait()) return 2;
        if (how != Holder::gives_back) return 0;  // ends holding it
        if (console_v() != 0) return 3;
        // Stays until the waiter passed: the release, not the end, let it in.
        return passed.wait() ? 0 : 4;
    });
    if (!taken.wait()) return 1;
    pid_t waiter = spawn([&] {
        if (console_p() != 0) return 1;
        passed.open();
        passed.open();  // one for the test, one for the holder
        return 0;
    });
    if (!waiters_become(1)) return 2;
    if (passed.is_open()) return 3;
    go.open();
    if (!passed.wait()) return 4;
    if (reap(waiter) != 0) return 5;
    if (reap(holder) != 0) return 6;
    // Both have ended: their takes and releases are undone, the console is free.
    return console_value() == 1 ? 0 : 7;
}

}  // namespace

TEST(ConsoleSem, BlockingTakeWaitsForTheHolder) {
    const struct {
        const char* name;
        Holder how;
    } rows[] = {
        {"holder gives back", Holder::gives_back},
        {"holder ends after console_p", Holder::ends_after_wait_take},
        {"holder ends after console_p_nowait", Holder::ends_after_nowait_take},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        static Holder how;
        how = row.how;
        run([] { return blocking_take_waits_for(how); });
    }
}

// A take with console_p_nowait given back with console_v leaves the console
// free when the process ends.
TEST(ConsoleSem, NonBlockingTakerThatEndsLeavesConsoleFree) {
    run([] {
        if (init_console_sem() != 0) return 1;
        if (reap(spawn([] { return console_p_nowait() == 0 && console_v() == 0 ? 0 : 1; })) != 0) return 2;
        if (console_value() != 1) return 3;
        if (console_p_nowait() != 0) return 4;
        return 0;
    });
}

namespace {
Gate* interrupted;
void on_usr1(int) { interrupted->open(); }
}  // namespace

TEST(ConsoleSem, InterruptedBlockingTakeWaitsAgain) {
    run([] {
        if (console_p_nowait() != 0) return 1;
        Gate signalled, passed;
        interrupted = &signalled;
        pid_t waiter = spawn([&] {
            struct sigaction sa {};
            sa.sa_handler = on_usr1;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART: semop sees EINTR
            if (console_p() != 0) return 1;
            passed.open();
            return 0;
        });
        if (!waiters_become(1)) return 2;
        kill(waiter, SIGUSR1);
        if (!signalled.wait()) return 3;
        if (!waiters_become(1)) return 4;  // waiting again
        if (passed.is_open()) return 5;
        if (console_v() != 0) return 6;
        if (!passed.wait()) return 7;
        return reap(waiter) == 0 ? 0 : 8;
    });
}

TEST(ConsoleSem, TwoReleasesLetTwoTakersPass) {
    run([] {
        if (console_p_nowait() != 0) return 1;
        if (console_v() != 0 || console_v() != 0) return 2;
        if (console_value() != 2) return 3;
        // Each taker holds the console until the test lets it end.
        Gate took[2], done;
        pid_t takers[2];
        for (int i = 0; i < 2; ++i) {
            Gate& mine = took[i];
            takers[i] = spawn([&mine, &done] {
                if (console_p_nowait() != 0) return 1;
                mine.open();
                done.wait();
                return 0;
            });
            if (!took[i].wait()) return 4 + i;
        }
        if (console_value() != 0) return 6;
        if (reap(spawn([] { return console_p_nowait() == -1 ? 0 : 1; })) != 0) return 7;
        done.open();
        done.open();
        for (pid_t t : takers)
            if (reap(t) != 0) return 8;
        return 0;
    });
}

TEST(ConsoleSem, ReleaseWithoutIdentifierFails) {
    run([] {
        if (console_sem != -1 || console_v() != -1) return 1;
        if (console_set() != -1) return 2;  // console_v does not attach
        if (init_console_sem() != 0) return 3;
        rm_console_sem();
        if (console_sem != -1) return 4;
        if (console_v() != -1) return 5;
        return 0;
    });
}

TEST(ConsoleSem, TakeAfterRemovalMakesNewSet) {
    run([] {
        if (console_p() != 0) return 1;
        int old = console_sem;
        rm_console_sem();
        if (console_sem != -1) return 2;
        if (console_set() != -1 || errno != ENOENT) return 3;
        if (semctl(old, 0, GETVAL) != -1) return 4;
        if (console_p() != 0) return 5;
        if (console_sem < 0 || console_sem != console_set()) return 6;
        if (console_value() != 0) return 7;  // created at 1, then taken
        return 0;
    });
}

// A set under the key that the caller may not use: the failure is reported
// once, and every take and release that follows fails without waiting.
TEST(ConsoleSem, UnusableSetIsReported) {
    run([] {
        int foreign = semget(kConsoleKey, 1, IPC_CREAT | IPC_EXCL | 0600);
        if (foreign < 0) return 1;
        int err[2];
        if (pipe(err) != 0) return 2;
        pid_t user = spawn([&err] {
            dup2(err[1], 2);
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 1;
            if (init_console_sem() != -1) return 2;
            if (console_sem >= 0) return 3;
            if (console_p_nowait() != -1) return 4;
            if (console_p() != -1) return 5;
            if (console_v() != -1) return 6;
            return 0;
        });
        close(err[1]);
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(err[0]);
        if (int r = reap(user); r != 0) return 10 + r;
        // The takes attach again and report again.
        if (text != "fail get sem\nfail get sem\nfail get sem\n") {
            fprintf(stderr, "stderr was: [%s]\n", text.c_str());
            return 3;
        }
        return 0;
    });
}

// Processes that start together, create or attach, and take turns: never
// two inside at once, and the console is free at the end.
TEST(ConsoleSem, ProcessesStartingTogetherTakeTurns) {
    run([] {
        constexpr int kProcs = 6, kRounds = 40;
        auto* shared = static_cast<volatile int*>(
            mmap(nullptr, 2 * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (shared == MAP_FAILED) return 1;
        shared[0] = 0;  // processes inside now
        shared[1] = 0;  // times two were inside at once
        Gate start;
        pid_t procs[kProcs];
        for (pid_t& p : procs) {
            p = spawn([&start, shared] {
                if (!start.wait()) return 1;
                start.open();  // pass the start on
                for (int i = 0; i < kRounds; ++i) {
                    if (console_p() != 0) return 2;
                    if (__atomic_add_fetch(&shared[0], 1, __ATOMIC_SEQ_CST) != 1)
                        __atomic_add_fetch(&shared[1], 1, __ATOMIC_SEQ_CST);
                    sched_yield();
                    __atomic_sub_fetch(&shared[0], 1, __ATOMIC_SEQ_CST);
                    if (console_v() != 0) return 3;
                }
                return 0;
            });
        }
        start.open();
        for (pid_t p : procs)
            if (int r = reap(p); r != 0) return 10 + r;
        if (shared[1] != 0) return 2;
        return console_value() == 1 ? 0 : 3;
    });
}

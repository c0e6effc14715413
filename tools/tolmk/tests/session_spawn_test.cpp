/*
 * Checks what spawn() hands a child (signal state, PATH lookup, descriptors, process group), how
 * it reports a program that cannot be run, and that the child dies with its parent. The same is
 * then asked of SpawnPool, whose starts are reported through Notices and collected with take().
 * Tests that change the signal state or PATH put it back, since both belong to the whole test
 * process. Every started child is waited for by its pid, and pipes are read to their end before
 * that wait.
 */
#include "session/spawn.h"
#include "session/spawn_pool.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "process.h"

namespace {

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

int wait_for(pid_t pid) {
    int st = 0;
    // Only an interrupted wait is repeated; any other failure returns st as it stands.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

// Runs a shell command through spawn() with its output on a pipe; returns
// the output (and the exit status in *status).
std::string run(const std::string& command, int* status = nullptr) {
    int out[2];
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    tolmk::SpawnRequest r;
    r.argv = {"sh", "-c", command};
    r.stdout_fd = out[1];
    tolmk::Spawned s = tolmk::spawn(r);
    // The parent's copy must go before the read, or read_all() would never see the end of file.
    close(out[1]);
    EXPECT_GT(s.pid, 0) << s.reason;
    // Read before waiting: a child with more output than the pipe holds would block and never
    // exit.
    std::string text = read_all(out[0]);
    int st = s.pid > 0 ? wait_for(s.pid) : -1;
    if (status != nullptr) *status = st;
    return text;
}

// The signal state the spawner started from, restored afterwards.
class Inherited {
public:
    Inherited() {
        // With a null new set or action, these calls only read the current state.
        sigprocmask(SIG_SETMASK, nullptr, &mask_);
        for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaction(sig, nullptr, &old_[sig]);
    }
    ~Inherited() {
        // Dispositions come back before the mask, so a signal left pending meets the old handling
        // once it is unblocked.
        for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaction(sig, &old_[sig], nullptr);
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }

private:
    sigset_t mask_;
    // Indexed by signal number; only the four signals named in the constructor are filled in.
    struct sigaction old_[NSIG];
};

TEST(Spawn, TheChildStartsWithDefaultSignalsAndAnEmptyMask) {
    // As tolmk started from a script's background job or under nohup.
    Inherited keep;
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGCHLD);
    // Ignored signals and the mask both survive exec. Without a reset, SIGHUP, SIGINT and SIGQUIT
    // (1, 2, 3) would show as the low bits 7 in SigIgn, and SIGTERM (15) as 4000 in SigBlk.
    sigprocmask(SIG_BLOCK, &block, nullptr);
    // grep reads its own status: what exec handed on.
    EXPECT_EQ("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n",
              run("exec grep -E '^Sig(Blk|Ign)' /proc/self/status"));
}

TEST(Spawn, LooksProgramsUpAsExecvpDoes) {
    struct Row {
        const char* name;
        std::optional<std::string> path;  // PATH, or unset
        const char* program;
        int error;  // 0: runs
        int exit_code;
    } rows[] = {
        {"PATH unset: the default path", std::nullopt, "true", 0, 0},
        {"a name found in PATH", std::string("/usr/bin:/bin"), "true", 0, 0},
        {"a name not in PATH", std::string("/nonexistent"), "true", ENOENT, 127},
        {"a path is not searched", std::string("/usr/bin"), "/no/such/program", ENOENT, 127},
        {"a file that is not executable", std::string("/usr/bin"), "/etc/passwd", EACCES, 126},
    };
    const char* saved = getenv("PATH");
    // Copied, because the pointer from getenv may not outlive the setenv and unsetenv calls below.
    std::string old = saved != nullptr ? saved : "";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.path)
            setenv("PATH", r.path->c_str(), 1);
        else
            unsetenv("PATH");
        tolmk::SpawnRequest req;
        req.argv = {r.program};
        tolmk::Spawned s = tolmk::spawn(req);
        // Put back before the checks, as a failed ASSERT leaves the test at once.
        if (saved != nullptr) setenv("PATH", old.c_str(), 1);
        EXPECT_EQ(r.error, s.error) << s.reason;
        if (r.error == 0) {
            ASSERT_GT(s.pid, 0) << s.reason;
            int st = wait_for(s.pid);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        } else {
            EXPECT_EQ(-1, s.pid);
            EXPECT_TRUE(s.exec_failed);
            // The shell's convention: 127 for a program not found, 126 for one that cannot be
            // executed.
            EXPECT_EQ(r.exit_code, tolmk::exit_code_for_spawn_error(s.error));
            // rfind from position 0 can only match at the start, so this tests for a prefix.
            EXPECT_EQ(0u, s.reason.rfind(std::string("cannot run ") + r.program + ": ", 0)) << s.reason;
        }
    }
}

TEST(Spawn, DescriptorsAndProcessGroup) {
    int in[2], out[2];
    ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    tolmk::SpawnRequest r;
    r.argv = {"sh", "-c", "read line; echo \"got:$line\"; echo err >&2; ps -o pgid= -p $$"};
    r.stdin_fd = in[0];
    r.stdout_fd = out[1];
    // Both outputs share one pipe, so "err" lands between the two lines of standard output.
    r.stderr_fd = out[1];
    r.own_process_group = true;
    tolmk::Spawned s = tolmk::spawn(r);
    close(in[0]);
    close(out[1]);
    ASSERT_GT(s.pid, 0) << s.reason;
    // The shell is still blocked in its read here, so it is alive to be asked, and the group must
    // be set by the time spawn() returns.
    EXPECT_EQ(s.pid, getpgid(s.pid));
    ASSERT_EQ(3, write(in[1], "hi\n", 3));
    close(in[1]);
    std::string text = read_all(out[0]);
    wait_for(s.pid);
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());  // ps pads the number
    EXPECT_EQ("got:hi\nerr\n" + std::to_string(s.pid) + "\n", text);
}

TEST(Spawn, TheChildDiesWithTolmk) {
    // The child process adopts orphans, so the spawned program can be
    // waited for after the process that spawned it (standing in for tolmk)
    // is gone.
    EXPECT_EQ(0, support::in_child([] {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        int report[2];
        if (pipe(report) != 0) return 10;
        pid_t kernel = fork();
        if (kernel == 0) {
            tolmk::SpawnRequest r;
            r.argv = {"sleep", "300"};
            tolmk::Spawned s = tolmk::spawn(r);
            // The pid goes back through the pipe, as only the process that called spawn() knows
            // it.
            if (write(report[1], &s.pid, sizeof s.pid) != static_cast<ssize_t>(sizeof s.pid)) _exit(11);
            _exit(0);  // tolmk dies; the program must not outlive it
        }
        // With this copy closed, a forked process that ends without writing makes the read return
        // 0 instead of blocking.
        close(report[1]);
        pid_t child = -1;
        if (read(report[0], &child, sizeof child) != static_cast<ssize_t>(sizeof child) || child <= 0) return 12;
        // Once this process is gone the program has been handed to the subreaper; an earlier
        // waitpid for it would fail, as it would not yet be our child.
        waitpid(kernel, nullptr, 0);
        int st = 0;
        if (waitpid(child, &st, 0) != child) return 13;
        // SIGKILL is 9, so 137 is expected; a sleep that ran its course would give 0 and end in
        // 14.
        return support::exit_code(st) == 128 + SIGKILL ? 0 : 14;
    }));
}

// Counts the starters' notices, for a test to wait on.
struct Notices {
    std::mutex lock;
    std::condition_variable changed;
    size_t count = 0;
    void notify() {
        std::lock_guard<std::mutex> hold(lock);
        ++count;
        changed.notify_all();
    }
    void wait_for(size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate is checked before sleeping, so a notice sent earlier still counts.
        changed.wait(hold, [&] { return count >= n; });
    }
};

TEST(SpawnPool, EveryStartComesBackOnceWithItsTagAndItsPipeClosed) {
    Notices notices;
    tolmk::SpawnPool pool([&] { notices.notify(); });
    ASSERT_EQ(3u, pool.begin(3));
    EXPECT_EQ(3u, pool.begin(5)) << "a second begin makes no more";
    std::map<uint64_t, int> reads;  // tag -> read end of its output
    const uint64_t missing = 99;
    for (uint64_t tag = 1; tag <= 8; ++tag) {
        int out[2];
        ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
        tolmk::SpawnRequest r;
        r.argv = {"sh", "-c", "echo " + std::to_string(tag)};
        r.stdout_fd = out[1];
        reads[tag] = out[0];
        // The tag is the only link between a result and its pipe, since starts may finish in any
        // order.
        pool.submit(tag, std::move(r), out[1]);
    }
    tolmk::SpawnRequest absent;
    absent.argv = {"/nonexistent/program"};
    pool.submit(missing, std::move(absent));
    notices.wait_for(9);

    std::map<uint64_t, tolmk::Spawned> got;
    // emplace reports false for a tag already seen, which catches a start handed back twice.
    for (tolmk::SpawnPool::Started& s : pool.take()) EXPECT_TRUE(got.emplace(s.tag, s.spawned).second) << s.tag;
    EXPECT_TRUE(pool.take().empty());
    ASSERT_EQ(9u, got.size());
    EXPECT_EQ(-1, got[missing].pid);
    EXPECT_TRUE(got[missing].exec_failed);
    EXPECT_EQ(ENOENT, got[missing].error);
    for (auto [tag, fd] : reads) {
        ASSERT_GT(got[tag].pid, 0) << got[tag].reason;
        // Read to its end: only the child holds the write end.
        EXPECT_EQ(std::to_string(tag) + "\n", read_all(fd));
        // The pool leaves reaping to its caller: an exit status of 0 here shows that the child was
        // still there to wait for.
        EXPECT_EQ(0, wait_for(got[tag].pid));
    }
}

// A child that dies with its parent dies with the starter that started
// it: it lives while the pool does, and not past end().
TEST(SpawnPool, AChildThatDiesWithTolmkLivesUntilTheStartersEnd) {
    Notices notices;
    tolmk::SpawnPool pool([&] { notices.notify(); });
    ASSERT_EQ(1u, pool.begin(1));
    tolmk::SpawnRequest r;
    r.argv = {"sleep", "300"};
    pool.submit(1, std::move(r));
    notices.wait_for(1);
    std::vector<tolmk::SpawnPool::Started> started = pool.take();
    ASSERT_EQ(1u, started.size());
    const pid_t pid = started[0].spawned.pid;
    ASSERT_GT(pid, 0);
    siginfo_t info{};
    ASSERT_EQ(0, waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT));
    EXPECT_EQ(0, info.si_pid) << "it ended while the pool lives";
    // Must come before the wait, which would otherwise last as long as the sleep.
    pool.end();
    int st = wait_for(pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
}

}  // namespace

/*
 * Checks that SpawnPool starts programs on its own threads and hands each result back once, under
 * the tag it was submitted with. A test calls begin(), submits requests, waits on Notices until
 * enough starts were reported, and collects them with take(). The children stay the test's to
 * reap, and end() takes down those still running.
 */
#include "session/spawn_pool.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace {

std::string read_all(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // Takes over the descriptor: callers must not close it again.
    close(fd);
    return out;
}

int wait_for(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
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
        // The count is kept, so notices that came before the wait are not lost.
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
        // Without O_CLOEXEC, children started at the same time would inherit each other's write
        // ends and hold up the end of file.
        ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
        tolmk::SpawnRequest r;
        r.argv = {"sh", "-c", "echo " + std::to_string(tag)};
        r.stdout_fd = out[1];
        reads[tag] = out[0];
        // The write end is given up to the pool here; the test never closes it itself.
        pool.submit(tag, std::move(r), out[1]);
    }
    tolmk::SpawnRequest absent;
    absent.argv = {"/nonexistent/program"};
    pool.submit(missing, std::move(absent));
    // Eight shells and the absent program: a failed start gives a notice too.
    notices.wait_for(9);

    std::map<uint64_t, tolmk::Spawned> got;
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
    // WNOHANG leaves si_pid at 0 while the child runs, and WNOWAIT would leave an ended child for
    // wait_for() to reap.
    ASSERT_EQ(0, waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT));
    EXPECT_EQ(0, info.si_pid) << "it ended while the pool lives";
    pool.end();
    int st = wait_for(pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
}

}  // namespace

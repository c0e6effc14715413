#include "session/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "process.h"

namespace {

TEST(StopSignals, ComeThroughTheDescriptorEvenWhenIgnoredAtTheStart) {
    // In a child of its own: the signal mask is the process's.
    EXPECT_EQ(0, support::in_child([] {
        signal(SIGTERM, SIG_IGN);  // as under a script's background job
        tolmk::block_session_signals();
        tolmk::SignalSource source;
        std::string error;
        if (!source.open(error)) return 1;
        if (!source.take().stops.empty()) return 2;
        kill(getpid(), SIGHUP);
        kill(getpid(), SIGTERM);
        kill(getpid(), SIGPIPE);  // ignored: tolmk reports a closed output instead
        tolmk::SignalSource::Taken t = source.take();
        if (t.child) return 3;
        // Standard signals are handed over lowest number first.
        if (t.stops != std::vector<int>{SIGHUP, SIGTERM}) return 4;
        pid_t pid = fork();
        if (pid == 0) _exit(0);
        waitpid(pid, nullptr, 0);
        t = source.take();
        if (!t.child || !t.stops.empty()) return 5;
        return 0;
    }));
}

}  // namespace

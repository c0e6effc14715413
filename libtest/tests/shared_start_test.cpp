// start_in_shared_memory: the caller goes on only once the child has
// exec'd or ended, and sees what the child wrote before that.
#include <errno.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

struct Plan {
    const char* program;  // exec'd when not null
    int status;           // else the child's exit status
    volatile int wrote;   // set by the child before it execs or ends
};

int child(void* arg) {
    Plan* p = static_cast<Plan*>(arg);
    p->wrote = 1;
    if (p->program != nullptr) {
        char* const argv[] = {const_cast<char*>(p->program), nullptr};
        execv(p->program, argv);
        p->wrote = 2;  // the exec failed
        _exit(127);
    }
    _exit(p->status);
}

}  // namespace

TEST(SharedStart, TheCallerGoesOnOnceTheChildHasExecdOrEnded) {
    struct Case {
        const char* what;
        const char* program;
        int status;
        int wrote;  // what the caller sees at once
        int exit_status;
    } const cases[] = {
        {"exec'd", "/bin/true", 0, 1, 0},
        {"exec failed", "/nonexistent/tool", 0, 2, 127},
        {"ended", nullptr, 5, 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Plan plan{c.program, c.status, 0};
        errno = 0;
        pid_t pid = start_in_shared_memory(child, &plan);
        if (pid < 0 && errno == ENOSYS) GTEST_SKIP() << "not used in this build";
        ASSERT_GT(pid, 0) << strerror(errno);
        EXPECT_EQ(c.wrote, plan.wrote);
        int wstat = 0;
        ASSERT_EQ(pid, waitpid(pid, &wstat, 0));
        ASSERT_TRUE(WIFEXITED(wstat)) << wstat;
        EXPECT_EQ(c.exit_status, WEXITSTATUS(wstat));
    }
}

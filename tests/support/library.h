// Helpers for the unit tests of the library's start, options, dispatch and
// delivery: trap the library's exits, capture what it writes to standard
// error, put the test state back, and run a body in a child process.
#ifndef UNIT_CORE_SUPPORT_H
#define UNIT_CORE_SUPPORT_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"
#include "libtest/testinfo.h"

// Calls of clean_up() in this process (hooks.cpp).
extern int clean_up_calls;


namespace core {

// An exit of the library, thrown by the trap instead of ending the process.
struct Exited {
    int code;
};

// While in scope, tolm_exit throws Exited.
class ExitTrap {
  public:
    ExitTrap() { set_exit_routine([](int code) { throw Exited{code}; }); }
    ~ExitTrap() { set_exit_routine(nullptr); }
};

// Everything written to file descriptor 2 while in scope.
class StderrCapture {
  public:
    StderrCapture() {
        fd_ = memfd_create("stderr", 0);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        std::string s;
        char buf[4096];
        off_t at = 0;
        for (ssize_t n; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) s.append(buf, static_cast<size_t>(n));
        return s;
    }
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }

  private:
    int fd_ = -1;
    int saved_ = -1;
};

// The time stamp of a headed line, replaced by "<stamp>".
inline std::string unstamp(const std::string& s) {
    static const std::regex stamp(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)");
    return std::regex_replace(s, stamp, "<stamp>");
}

// Puts the test state back to its initial values after each test.
class StateTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        reset_test_state();
        snprintf(test_name_buf, sizeof test_name_buf, "zarvel");
        test_name = test_name_buf;
        snprintf(device_name_buf, sizeof device_name_buf, "cpu-unit0");
        device_name = device_name_buf;
        tolm_catd = lib_catd = reinterpret_cast<nl_catd>(-1);
        set_exit_routine(nullptr);
        create_locks();
    }
};

// Runs body in a forked child; the result is its exit code, or 200 + the
// signal that ended it. A child that hangs is killed after 10 seconds.
template <class F>
int in_child(F body) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        int code = body();
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// Runs body (returning std::string) in a forked child and gives back what
// it returned; "killed by signal N" or "exit N" when it ended otherwise.
template <class F>
std::string child_result(F body) {
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        alarm(10);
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
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "exit " + std::to_string(WEXITSTATUS(status));
    return r;
}

// Runs body in a child with the library's exits trapped and standard error
// captured: "exit N" (or "returned") and a newline, then what was written to
// standard error, time stamps replaced. Every path that goes through the
// exit policy runs this way, so that the once-only clean-up flags of this
// process stay untouched.
template <class F>
std::string ending(F body) {
    return child_result([&body] {
        StderrCapture err;
        ExitTrap trap;
        std::string outcome = "returned";
        try {
            body();
        } catch (const Exited& e) {
            outcome = "exit " + std::to_string(e.code);
        }
        return outcome + "\n" + unstamp(err.text());
    });
}

}  // namespace core

#endif

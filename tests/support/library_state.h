// The library's state and ends for tests and fuzz targets that call it in
// their own process: the state put back to what a program has before
// test_init, the library's exits trapped, and a body run in a child with
// its exits trapped and standard error captured. No GoogleTest here: the
// fuzz targets include it too.
#ifndef TESTS_SUPPORT_LIBRARY_STATE_H
#define TESTS_SUPPORT_LIBRARY_STATE_H

#include <signal.h>
#include <stdio.h>

#include <string>

#include "internal.h"
#include "libtest/testinfo.h"
#include "process.h"
#include "text.h"

namespace support {

// An exit of the library, thrown by the trap instead of ending the process.
struct Exited {
    int code;
};

[[noreturn]] inline void throw_exit(int code) { throw Exited{code}; }

// While in scope, tolm_exit throws Exited.
class ExitTrap {
  public:
    ExitTrap() { set_exit_routine(throw_exit); }
    ~ExitTrap() { set_exit_routine(nullptr); }
    ExitTrap(const ExitTrap&) = delete;
    ExitTrap& operator=(const ExitTrap&) = delete;
};

// The library's state as a program named "zarvel" testing "cpu-unit0" has
// it before test_init: the initial values, no exit routine, the locks made
// anew (test_end destroys them) and no signal held (test_end holds some).
inline void reset_library_state() {
    reset_test_state();
    snprintf(test_name_buf, sizeof test_name_buf, "zarvel");
    test_name = test_name_buf;
    snprintf(device_name_buf, sizeof device_name_buf, "cpu-unit0");
    device_name = device_name_buf;
    set_exit_routine(nullptr);
    create_locks();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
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

}  // namespace support

#endif

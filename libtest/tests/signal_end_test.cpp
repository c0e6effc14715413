// Ends made from the library's signal handlers, and a reply signal that
// arrives while the test ends.
#include <pthread.h>
#include <signal.h>

#include "library.h"
#include "platform.h"

namespace {

class SignalEnd : public support::StateTest {};

// A lock of the test's own that its atexit handler takes, as the C
// library's exit and stdio locks are taken at exit.
pthread_mutex_t test_lock = PTHREAD_MUTEX_INITIALIZER;
void take_test_lock() {
    pthread_mutex_lock(&test_lock);
    pthread_mutex_unlock(&test_lock);
}

// The signal interrupts a flow that holds the lock. Ending with exit() from
// the handler would run the atexit handler, which waits for the lock for
// ever; the end must not wait (the child is killed after 10 s: 142, SIGALRM).
TEST_F(SignalEnd, EndFromAHandlerDoesNotWaitForWhatTheInterruptedFlowHolds) {
    struct {
        int sig;
        void (*handler)(int);
        int code;
    } const rows[] = {{SIGINT, finish_sig, 98}, {SIGHUP, finish_sig, 98}, {SIGSEGV, exception, 111}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sig);
        EXPECT_EQ(r.code, support::in_child([&r] {
                      support::StderrCapture err;
                      atexit(take_test_lock);
                      pthread_mutex_lock(&test_lock);
                      tolm_sigset(r.sig, r.handler);
                      raise(r.sig);
                      return 0;
                  }));
    }
}

// From the closing of the catalogs on, the reply reader would meet closed
// catalogs and destroyed locks: a SIGUSR2 then waits (the process ends with
// it pending, the reply stays on the queue).
int reader_runs = 0;
TEST_F(SignalEnd, ReplySignalWaitsOnceTheEndClosesTheCatalogs) {
    EXPECT_EQ("exit 0\nbefore the end 1\nreader runs 0\n", support::ending([] {
                  tolm_sigset(SIGUSR2, [](int) { ++reader_runs; });
                  raise(SIGUSR2);
                  fprintf(stderr, "before the end %d\n", reader_runs);
                  reader_runs = 0;
                  set_exit_routine([](int code) {
                      raise(SIGUSR2);
                      fprintf(stderr, "reader runs %d\n", reader_runs);
                      throw support::Exited{code};
                  });
                  test_end();
              }));
}

}  // namespace

/*
 * Takes one test from set-up to clean-up and turns the outcome into an exit status. The order
 * matters: the queues exist before the child starts, supervision begins before the reader can
 * block, and the wait comes after reading has ended.
 */
#include "run.h"

#include <pthread.h>
#include <string.h>

#include "child.h"
#include "diag.h"
#include "kernel.h"
#include "reader.h"
#include "replies.h"

namespace tolmk {

int run_test(const Options& options) {
    Kernel kernel;
    if (!kernel.open({options.force, options.empty_pidfile, options.no_queue})) return exit_failure;
    if (int sig = take_stop_signal()) {
        diag("SIG%s arrived before the test was started; it is not started", sigabbrev_np(sig));
        kernel.close(0);
        return 128 + sig;
    }
    // Before the start, so that the test can never find the queue.
    if (options.remove_queue_after == 0UL) {
        kernel.remove_kernel_queue();
        diag("removed the kernel queue before the test started (--remove-queue-after 0)");
    }
    Child child;
    if (int rc = child.start(options.command)) {
        kernel.close(0);
        return rc;
    }
    child.supervise(pthread_self());
    Replies replies(options, kernel, child);
    Reader reader(options, kernel, child, replies);
    reader.run();
    int status = child.wait();
    replies.report();
    kernel.close(child.pid());
    // Lost output outranks the test's own status, even a 0, because the printed records are then
    // incomplete.
    return reader.output_failed() ? exit_failure : status;
}

}  // namespace tolmk

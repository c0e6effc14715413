/*
 * Runs one test from start to exit status and, when its program is not found, suggests a
 * subcommand of similar spelling. run_test() opens the signal source, makes the pid file and
 * queues, starts the test and then a RecordReader on the kernel queue. From then on the reader's
 * thread prints records, applies the faults and sends the replies, while the calling thread polls
 * for signals and reaps the test. Once the test is reaped, finish() joins the reader, and only
 * then are its results read and the kernel closed.
 */
#include "run/run.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/diag.h"
#include "common/exit_codes.h"
#include "common/write_all.h"
#include "format.h"
#include "libtest/kernel_protocol.h"
#include "run/faults.h"
#include "run/replies.h"
#include "session/child_process.h"
#include "session/kernel.h"
#include "session/records.h"
#include "session/stop_signals.h"

namespace tolmk {

namespace {

// Records on standard output, one line each (format.h). Runs on the
// reader's thread only.
class Printer {
public:
    void record(unsigned long n, int64_t type, std::string_view text) {
        // The receive cuts longer text to its buffer (MSG_NOERROR), so a size equal to
        // record_receive_size may stand for a longer record.
        if (text.size() > static_cast<size_t>(kernel_protocol::TEXT_SIZE))
            diag("record %lu carries %zu bytes of text%s, more than a record's %d", n, text.size(),
                 text.size() == record_receive_size ? " or more" : "", kernel_protocol::TEXT_SIZE);
        std::string line = format_record(type, text);
        write_out(line);
    }
    bool failed() const { return failed_; }

private:
    void write_out(std::string_view line) {
        // After the first failure nothing more is written, but records are still taken off the
        // queue, so the test does not block on a full one.
        if (failed_) return;
        if (int err = write_all(1, line); err != 0) {
            diag("cannot write records to standard output: %s; reading on without printing",
                 err > 0 ? strerror(err) : "nothing written");
            failed_ = true;
        }
    }

    bool failed_ = false;
};

std::vector<std::string> test_argv(const std::vector<std::string>& command) {
    // The -s goes ahead of the user's arguments: {"t", "x"} becomes {"t", "-s", "x"}. command must
    // not be empty.
    std::vector<std::string> argv = {command[0], "-s"};
    argv.insert(argv.end(), command.begin() + 1, command.end());
    return argv;
}

}  // namespace

const char* subcommand_near(const std::string& name) {
    if (name.find('/') != std::string::npos || name.size() < 3) return nullptr;
    for (const char* sub : {"sweep", "healthcheck"}) {
        const std::string_view s = sub;
        // A prefix ("health"), or at most two letters added, left out,
        // changed or swapped with their neighbour.
        if (s.rfind(name, 0) == 0) return sub;
        const size_t n = name.size(), m = s.size();
        // d[i][j] is the least number of edits between the first i letters of name and the first j
        // of s. "swep" lacks one letter of "sweep", so d[4][5] is 1.
        std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
        for (size_t i = 0; i <= n; ++i) d[i][0] = i;
        for (size_t j = 0; j <= m; ++j) d[0][j] = j;
        for (size_t i = 1; i <= n; ++i)
            for (size_t j = 1; j <= m; ++j) {
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (name[i - 1] != s[j - 1])});
                // Two swapped neighbours count as one edit, not two: for "sewep", d[3][3] becomes
                // d[1][1] + 1 = 1.
                if (i > 1 && j > 1 && name[i - 1] == s[j - 2] && name[i - 2] == s[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        if (d[n][m] <= 2) return sub;
    }
    return nullptr;
}

int run_test(const Options& options) {
    SignalSource signals;
    std::string error;
    if (!signals.open(error)) {
        diag("%s", error.c_str());
        return EXIT_TOLMK_FAILED;
    }
    Kernel kernel;
    if (!kernel.open({options.force, options.empty_pidfile, options.no_queue})) return EXIT_TOLMK_FAILED;
    if (SignalSource::Taken early = signals.take(); !early.stops.empty()) {
        int sig = early.stops.front();
        diag("%s arrived before the test was started; it is not started", signal_name(sig));
        kernel.close(0);
        return 128 + sig;
    }
    // Before the start, so that the test can never find the queue.
    if (options.remove_queue_after == 0UL) {
        kernel.remove_kernel_queue();
        diag("removed the kernel queue before the test started (--remove-queue-after 0)");
    }
    // Noted now because remove_kernel_queue() resets the id to -1. Without a queue the reader ends
    // at once with queue_gone, which must not be reported as a removal by someone else.
    const bool had_queue = kernel.kernel_queue() >= 0;

    ChildProcess child;
    SpawnRequest request;
    request.argv = test_argv(options.command);
    request.stdout_fd = 2;  // standard output holds records only
    Spawned spawned;
    if (!child.start(request, spawned)) {
        diag("%s", spawned.reason.c_str());
        if (spawned.exec_failed && spawned.error == ENOENT)
            if (const char* sub = subcommand_near(options.command[0]))
                diag("did you mean \"tolmk %s\"? (tolmk runs any other word as a program)", sub);
        kernel.close(0);
        return spawned.exec_failed ? exit_code_for_spawn_error(spawned.error) : EXIT_TOLMK_FAILED;
    }

    Printer printer;
    Replies replies(options, kernel, child);
    // Both lambdas need the reader before it is constructed, so they go through this pointer,
    // which must be set before start(). The reader is declared last so that its destructor joins
    // the thread while the objects its callback uses still exist.
    RecordReader* reader_ref = nullptr;
    Faults faults(options, kernel, [&] { return reader_ref->ending(); });
    RecordReader reader(kernel.kernel_queue(), [&](int64_t type, std::string_view text) {
        unsigned long n = static_cast<unsigned long>(reader_ref->count());
        printer.record(n, type, text);
        // The result is kept rather than returned at once, so a record after which the queue is
        // removed can still trigger the replies.
        bool go_on = faults.checkpoint(n);
        replies.on_record(n, text);
        return go_on;
    });
    reader_ref = &reader;
    reader.set_prologue([&] { return faults.checkpoint(0); });
    if (!reader.start()) {
        // No thread (no more processes): a test whose records no one reads
        // would block on a full queue.
        diag("cannot read the kernel queue: %s; the test is ended", strerror(reader.end_errno()));
        child.signal(SIGKILL);
        child.reap(true);
        kernel.close(child.pid());
        return EXIT_TOLMK_FAILED;
    }

    // Wait for the test, passing stop signals on; nothing else runs here.
    while (!child.reaped()) {
        pollfd fd{signals.fd(), POLLIN, 0};
        if (poll(&fd, 1, -1) < 0 && errno != EINTR) {
            diag("poll failed: %s; waiting for the test without passing signals on", strerror(errno));
            child.reap(true);
            break;
        }
        SignalSource::Taken taken = signals.take();
        for (int sig : taken.stops)
            if (child.signal(sig)) diag("passing %s on to the test (pid %d)", signal_name(sig), static_cast<int>(child.pid()));
        if (taken.child) child.reap();
    }
    // Sends an end mark behind the records already queued and joins the thread, so the calls below
    // see final values.
    reader.finish();
    if (had_queue && reader.end() == RecordReader::End::queue_gone)
        diag("the kernel queue was removed by someone else after %lu records; no more can be read",
             static_cast<unsigned long>(reader.count()));
    else if (reader.end() == RecordReader::End::failed)
        diag("reading the kernel queue failed after %lu records: %s", static_cast<unsigned long>(reader.count()),
             strerror(reader.end_errno()));
    replies.report();
    kernel.close(child.pid());
    // Lost output overrides the test's own status, even a successful one.
    return printer.failed() ? EXIT_TOLMK_FAILED : child.status();
}

}  // namespace tolmk

// The message entry points: text, error count, emission decision, and the
// exit policy that ends the test on a non-zero status.
//
// Both entries may run in a signal handler (the reply reader, finish_sig's
// clean_up, exception) and may be re-entered by a report made while a line
// is delivered; the locks are recursive and the line needs no heap.
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>

#include "internal.h"

namespace {

// The innermost message of this thread whose signal mask is in force.
thread_local MessageMask* current_mask = nullptr;

// Once-only clean-up flags: the call that sets one runs clean_up().
int tolm_cleanup_done = 0;
int send_cleanup_done = 0;

// Texts longer than this are cut when the line is built; formatting stops
// there too.
constexpr size_t TEXT_MAX = 1024;

sigset_t message_signals() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR2);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGHUP);
    return s;
}

// Lines are held back (or dropped) while the display is grabbed, unless the
// suite kernel's user interface shows them on another host.
bool grab_hold() { return xgrab_lock != 0 && (tolmui_is_local != 0 || exec_by_tolm == 0); }

void count_error(int type) {
    if (type != FATAL && type != ERROR) return;
    LockGuard hold(mutex_testerr);
    ++test_error;
}

void emit(int status, int type, const char* subtest, int msgid, const char* text) {
    LockGuard hold(mutex_ipcsend);
    send_ipc_msg(status, type, subtest, msgid, text);
}

// Test-and-set of a once-only flag under mutex_cleanup; clean_up() runs
// outside the lock.
void clean_up_once(int& flag) {
    bool first = false;
    {
        LockGuard hold(mutex_cleanup);
        if (flag == 0) {
            flag = -1;
            first = true;
        }
    }
    if (first) clean_up();
}

}  // namespace

MessageMask::MessageMask() : outer_(current_mask), active_(true) {
    sigset_t block = message_signals();
    pthread_sigmask(SIG_BLOCK, &block, &before_);
    current_mask = this;
}

void MessageMask::restore() {
    if (!active_) return;
    active_ = false;
    current_mask = outer_;
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

DeliveryWait::DeliveryWait() : changed_(false) {
    MessageMask* m = current_mask;
    if (m == nullptr || !m->active_) return;
    sigset_t open;
    sigemptyset(&open);
    if (sigismember(&m->before_, SIGINT) == 0) sigaddset(&open, SIGINT);
    if (sigismember(&m->before_, SIGHUP) == 0) sigaddset(&open, SIGHUP);
    if (sigisemptyset(&open) != 0) return;
    changed_ = pthread_sigmask(SIG_UNBLOCK, &open, &during_) == 0;
}

DeliveryWait::~DeliveryWait() {
    if (changed_) pthread_sigmask(SIG_SETMASK, &during_, nullptr);
}

namespace {

int vmessage(int status, int type, const char* subtest, int msgid, va_list ap) {
    MessageMask mask;
    char text[TEXT_MAX + 1];

    if (msgid == 0) {
        const char* fmt = va_arg(ap, const char*);
        if (fmt == nullptr || vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
    } else if (bool refused = false; const char* found = checked_text(msgid, &refused)) {
        // Only a text whose conversions fit the arguments is a format.
        if (vsnprintf(text, sizeof text, found, ap) < 0) text[0] = '\0';
    } else {
        snprintf(text, sizeof text, "%d", msgid);
        // A text passed over has had its own WARNING.
        if (!refused) tolm_message(0, WARNING, nullptr, 0, libmsg(4000), msgid);
    }

    count_error(type);

    bool emitted;
    int effective = type;
    switch (type) {
    case FATAL:
    case ERROR:
    case WARNING:
    case INFO: emitted = true; break;
    case LOGFILE:
    case CONSOLE:
    case COMMAND: emitted = !grab_hold(); break;
    case VERBOSE: emitted = verbose != 0 && !grab_hold(); break;
    case DEBUG: emitted = debug != 0 && xgrab_call == 0; break;
    case TRACE: emitted = trace != 0 && xgrab_call == 0; break;
    default:  // SPECIAL and every value outside the table
        emitted = verbose != 0 || debug != 0;
        if (emitted) effective = VERBOSE;
        break;
    }
    if (emitted) emit(status, effective, subtest, msgid, text);
    mask.restore();

    if (status == 0) return effective;
    if (run_on_error != 0 && effective != FATAL && test_error < retry_count) return effective;
    clean_up_once(tolm_cleanup_done);
    if (run_on_error != 0) test_end();
    if (msgsave_count > 0) {
        release_saved_msg();
        LockGuard hold(mutex_msgsave_count);
        msgsave_count = 0;
    }
    tolm_exit(status);
}

}  // namespace

int tolm_message(int status, int type, const char* subtest, int msgid, ...) {
    va_list ap;
    va_start(ap, msgid);
    int effective = vmessage(status, type, subtest, msgid, ap);
    va_end(ap);
    return effective;
}

void tolm_fatal(int status, const char* subtest, int msgid, ...) {
    va_list ap;
    va_start(ap, msgid);
    vmessage(status, FATAL, subtest, msgid, ap);
    va_end(ap);
    // A FATAL message with a status does not return; one sent with 0 by
    // mistake still ends here.
    tolm_exit(status);
}

void send_message(int status, int type, const char* cause_action, const char* fmt, ...) {
    MessageMask mask;
    char text[TEXT_MAX + 1];

    va_list ap;
    va_start(ap, fmt);
    if (fmt == nullptr || vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
    va_end(ap);

    count_error(type);

    bool emitted;
    int effective = type;
    switch (type) {
    case FATAL:
    case ERROR:
    case WARNING:
    case INFO:
    case LOGFILE:
    case CONSOLE:
    case COMMAND: emitted = true; break;
    case VERBOSE: emitted = verbose != 0; break;
    case DEBUG: emitted = debug != 0; break;
    case TRACE: emitted = trace != 0; break;
    default:
        emitted = verbose != 0 || debug != 0;
        if (emitted) effective = VERBOSE;
        break;
    }
    if (emitted) emit(status, effective, cause_action, -9999, text);
    mask.restore();

    if (status == 0) return;
    if (run_on_error != 0 && effective == ERROR && test_error < retry_count) return;
    clean_up_once(send_cleanup_done);
    if (run_on_error != 0 && (effective == FATAL || effective == ERROR)) test_end();
    tolm_exit(status);
}

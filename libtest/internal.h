// Shared by the library's own files; not part of the public interface.
#ifndef LIBTEST_INTERNAL_H
#define LIBTEST_INTERNAL_H

#include <pthread.h>
#include <signal.h>
#include <stddef.h>

#include "libtest/testinfo.h"

// Create the nine locks (recursive) and destroy them, in lock-table order.
void create_locks();
void destroy_locks();

// Puts the flags, numbers, names, catalog handles and saved lines back to
// the values the process starts with, so that a unit test or a fuzz target
// can run the library again and again in one process.
void reset_test_state();

// Library message id: the text of the libtest catalog, set 1, or its
// built-in default when the catalog or the entry is missing (texts.cpp).
// An id the library does not know gives "". Usable from a signal handler
// once the catalog is open.
const char* libmsg(int id);

// One library message: its number in the libtest catalog and its default.
struct LibText {
    int id;
    const char* text;
};
// The whole table, in ascending id order (texts.cpp); the build generates
// the catalog source from it.
const LibText* library_texts(size_t* count);

// The 1024-byte buffer in which the start, summary and usage texts are
// composed (lifecycle.cpp).
constexpr size_t MSG_BUF = 1024;
extern char msg_buf[MSG_BUF];

// Bounded formatting: vsnprintf into buf (size > 0), always terminated;
// returns buf. For formats that come from catalogs at run time.
char* compose(char* buf, size_t size, const char* fmt, ...);
// Appends text to the terminated string in buf, cut to fit.
void append(char* buf, size_t size, const char* text);

// Marks the run of one of the library's signal handlers (finish_sig,
// exception, the reply reader) on this thread. An end made inside one
// leaves through _exit: exit() runs atexit handlers and the stdio clean-up,
// which may need a lock the interrupted flow holds (exit itself included)
// and hang. Nothing the library writes is buffered.
class HandlerScope {
  public:
    HandlerScope();
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
};

// Holds one of the library's locks for a scope.
class LockGuard {
  public:
    explicit LockGuard(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
    ~LockGuard() { pthread_mutex_unlock(&m_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    pthread_mutex_t& m_;
};

// Signal mask of one message (dispatch.cpp). While an entry point builds a
// line, SIGUSR2 (the reply reader), SIGINT and SIGHUP are blocked, so that
// no handler runs in the middle of a half-built line. The mask in force
// before the entry is restored by restore() or at the end of the scope.
// Nests: an inner report restores what the outer one had set.
class MessageMask {
  public:
    MessageMask();
    ~MessageMask() { restore(); }
    void restore();
    MessageMask(const MessageMask&) = delete;
    MessageMask& operator=(const MessageMask&) = delete;

  private:
    friend class DeliveryWait;
    sigset_t before_;
    MessageMask* outer_;
    bool active_;
};

// While a finished line waits in write(2) or msgsnd: SIGINT and SIGHUP are
// let through again (as they were before the message began), so that an
// interrupt can still end a test that waits on a full queue; SIGUSR2 stays
// blocked. Without a MessageMask in force it changes nothing.
class DeliveryWait {
  public:
    DeliveryWait();
    ~DeliveryWait();
    DeliveryWait(const DeliveryWait&) = delete;
    DeliveryWait& operator=(const DeliveryWait&) = delete;

  private:
    bool changed_;
    sigset_t during_;
};

// The queue part of send_ipc_msg alone: a finished line (at most 1095
// characters are sent) as one record of the given type on the kernel's
// queue, with the same look-ups and the same failures (exit 97). For tools
// that speak to the kernel as a test does (tolmk's test client).
void deliver_to_kernel(int type, const char* line);

#endif

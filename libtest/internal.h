// Shared by the library's own files; not part of the public interface.
#ifndef LIBTEST_INTERNAL_H
#define LIBTEST_INTERNAL_H

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "libtest/testinfo.h"

// True when uid is root or the user running the test (real or effective):
// the owners whose queues and text files the library trusts (trust.cpp).
bool trusted_owner(uid_t uid);

// True for a process that must not be steered by another user's files: its
// effective user is root, or it was started set-user-id, set-group-id or
// with file capabilities (trust.cpp).
bool privileged();

// True when a file or directory with this status may supply texts: owned
// by a trusted owner (for a privileged process root, or its effective user
// when that is not the one who started it; never the invoking user), not
// writable by others, and writable by the group only when the process is
// not privileged, the owner is its user and the group is that user's
// private group (trust.cpp).
bool trusted_node(const struct stat& st);

// True when dir, resolved into *resolved (no link left in it), and every
// directory above it pass trusted_node, reached by a walk from "/" that
// follows only links of trusted owners. The caller goes to *resolved: a
// link on the way to dir could be changed after the check (trust.cpp).
bool trusted_directory(const char* dir, std::string* resolved);

// Opens path with flags by the same walk, the last name without following
// a link of anyone's but a trusted owner; -1 with errno, *refused set when
// something on the way failed the rule (trust.cpp). What is opened is left
// to the caller to check.
int open_walked(const char* path, int flags, bool* refused);

// 1 when a System V object's owner and creator are each trusted owners and
// others have no access to it (replies.cpp).
int own_queue(const struct ipc_perm& perm);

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

// The argument kinds the test sends msgid with: its lookup's answer ("" for
// an id it does not send), or null when the test has given no lookup
// (formats.cpp).
const char* message_kinds(int msgid);

// Opens path for reading when it may supply texts: a regular file that
// trusted_node accepts. Else -1, with *refused set when a regular
// file is there but may not be trusted (the caller's WARNING), clear when
// there is none (missing, or not a regular file: a FIFO would make the
// start wait).
int open_text_file(const char* path, bool* refused);

// The test's text for msgid as tolm_message uses it: from the catalog or
// the message file, only when its conversions fit (a WARNING, once per id,
// for a text passed over); null when no source has a text that fits, with
// *refused set when a text was there but passed over (already reported:
// it is not also "not found").
const char* checked_text(int msgid, bool* refused);

// True when the working directory holds a message file of the test that
// testmsg_init would read (msgfile.cpp), or a catalog of the test under the
// library's own search pattern, for LANG's locale or C (texts.cpp). Says
// nothing either way.
bool message_file_here();
bool texts_found_here();

// A WARNING (4031, 4032) for each text file of the test in dir's tree (the
// message file's two places, the catalog for LANG's locale and C) that is
// there but may not be trusted, named as dir + its relative path
// (msgfile.cpp, texts.cpp).
void warn_refused_message_file(const std::string& dir);
void warn_refused_texts(const std::string& dir);

// Forgets which ids have had their text passed over (texts.cpp).
void reset_text_checks();

// catopen(name, -1) as the host does it (NLSPATH, then the system's
// directories; %L from LANG), except that a file that open_text_file
// refuses is passed over with a WARNING and the search goes on.
nl_catd open_catalog(const char* name);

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

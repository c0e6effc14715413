// What the suite kernel owns while tests run: the pid file and the two
// System V queues whose keys derive from it (libtest/kernel_protocol.h).
//
// open() makes them in order, each exclusively and owned by tolmk's user,
// with no access for others (pid file 0640, queues 0660):
// - the pid file. One that names a live process is another kernel's and is
//   refused unless forced; a stale one is removed. A pid file that is not
//   root's or tolmk's user's, or that anyone may write, is nobody's: it is
//   removed with a warning and never taken as another kernel. A symbolic
//   link or another non-regular file is never followed; when it is not
//   root's or tolmk's user's it is removed (a directory is moved aside to
//   /tmp/.tolm.pid.<random>, never emptied), otherwise refused.
// - the kernel queue (key letter 'A'): any queue found under the key is
//   removed (a foreign one with a warning) and a new one made.
// - the reply queue (key letter 'K'): one of root or tolmk's user with no
//   access for others is used as found (a test may have made it); a foreign
//   one is removed with a warning and a new one made.
// On failure open() prints why, removes whatever it made and returns false.
// close() removes what open() made and reports what was left on the reply
// queue; it runs at most once. Not for signal handlers.
#ifndef TOLMK_SESSION_KERNEL_H
#define TOLMK_SESSION_KERNEL_H

#include <sys/types.h>

namespace tolmk {

struct KernelSetup {
    bool force = false;
    bool empty_pidfile = false;  // write the pid file without the pid
    bool no_queue = false;       // make no kernel queue (and remove a stale one)
};

class Kernel {
public:
    Kernel() = default;
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;
    ~Kernel() { close(0); }

    bool open(const KernelSetup& setup);
    // test_pid: the pid whose unread replies are counted apart (0: none).
    void close(pid_t test_pid);

    int kernel_queue() const { return kernel_qid_; }  // -1 when there is none
    int reply_queue() const { return reply_qid_; }
    // Removes the kernel queue now (the --remove-queue-after fault).
    bool remove_kernel_queue();

private:
    bool make_pid_file(const KernelSetup& setup);
    bool make_kernel_queue(bool create);
    bool make_reply_queue();
    void close_reply_queue(pid_t test_pid);

    bool have_pid_file_ = false;
    dev_t pid_dev_ = 0;
    ino_t pid_ino_ = 0;
    int kernel_qid_ = -1;
    int reply_qid_ = -1;
    bool reply_ours_ = false;
};

// Whether a System V queue or a file with these owners and mode is one
// tolmk may trust as the kernel's own: owner (and creator) root or the
// effective user, and no access for others.
bool trusted_owner(uid_t owner, uid_t euid);
bool trusted_queue(uid_t owner, uid_t creator, unsigned mode, uid_t euid);

}  // namespace tolmk

#endif

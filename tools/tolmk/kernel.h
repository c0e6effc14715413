// What the suite kernel owns while a test runs: the pid file and the two
// System V queues whose keys derive from it.
//
// open() makes them in order: the pid file (refused when it names a live
// process, unless forced; a stale one is removed; a symbolic link or any
// other non-regular file is never followed nor removed), the kernel queue
// (key ftok(pid file, 'A'), created exclusively; a stale queue under that
// key is removed and the queue made anew) and the reply queue (key
// ftok(pid file, 'K'), used as found or created). On failure it prints why,
// removes whatever it made and returns false. close() removes what open()
// made and reports what was left on the reply queue; it runs at most once.
// Not for signal handlers.
#ifndef TOLMK_KERNEL_H
#define TOLMK_KERNEL_H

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

}  // namespace tolmk

#endif

/*
 * Makes what a test finds of a running kernel, a pid file and two System V message queues, and
 * takes it away again. The pid file comes first because ftok derives both queue keys from it.
 * open() stops at the first step that fails and lets close() undo the ones before. The members
 * record what this object made or found, so that close() removes its own pid file and queues and
 * leaves a reply queue or pid file that is someone else's.
 */
#include "kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diag.h"
#include "options.h"

namespace tolmk {

namespace {

// The pid a pid file names: decimal digits and an optional newline, a
// positive value that fits a pid; 0 for anything else.
pid_t parse_pid(const char* text, size_t len) {
    // The limit is tested after each digit, so v never grows past 21474836479 (2147483647 * 10 +
    // 9) before it is refused. "12" and "12\n" give 12; "12\n\n", "-5" and "2147483648" give 0.
    long v = 0;
    size_t i = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > INT32_MAX) return 0;
    }
    if (i == 0) return 0;
    if (i < len && text[i] == '\n') ++i;
    return i == len ? static_cast<pid_t>(v) : 0;
}

// Signal 0 sends nothing and only asks. EPERM means the process is there but may not be signalled
// by us, so it counts as running.
bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

bool Kernel::open(const KernelSetup& setup) {
    if (make_pid_file(setup) && make_kernel_queue(!setup.no_queue) && make_reply_queue()) return true;
    // No test has run yet, so 0 is passed and whatever is on the reply queue counts as other
    // processes'.
    close(0);
    return false;
}

bool Kernel::make_pid_file(const KernelSetup& setup) {
    struct stat st {};
    // lstat, so that a symbolic link is seen as one and refused below.
    if (lstat(pid_path, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            diag("%s is %s, not a pid file: it is neither followed nor removed; remove it yourself "
                 "when no kernel uses it",
                 pid_path, S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file");
            return false;
        }
        char buf[32];
        ssize_t n = -1;
        // The name may have changed since the lstat: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a
        // fifo from blocking the open. If the open fails, n stays -1 and the file counts as naming
        // no pid.
        int fd = ::open(pid_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            n = read(fd, buf, sizeof buf);
            ::close(fd);
        }
        pid_t pid = n > 0 ? parse_pid(buf, static_cast<size_t>(n)) : 0;
        // A file that names our own pid cannot belong to another running kernel: the number has
        // come round again.
        if (pid > 0 && pid != getpid() && alive(pid)) {
            if (!setup.force) {
                diag("%s names pid %d, which is running: another kernel owns it (--force takes over)",
                     pid_path, static_cast<int>(pid));
                return false;
            }
            diag("taking %s over from running pid %d (--force)", pid_path, static_cast<int>(pid));
        } else if (pid > 0) {
            diag("removing the stale %s (pid %d is not running)", pid_path, static_cast<int>(pid));
        } else {
            diag("removing the stale %s (it names no pid)", pid_path);
        }
        // ENOENT means that it went away in the meantime, which is as good as removed.
        if (unlink(pid_path) != 0 && errno != ENOENT) {
            diag("cannot remove %s: %s", pid_path, strerror(errno));
            return false;
        }
    } else if (errno != ENOENT) {
        diag("cannot examine %s: %s", pid_path, strerror(errno));
        return false;
    }

    // O_EXCL with O_NOFOLLOW: whatever appeared since is never written
    // through, a planted link included.
    int fd = ::open(pid_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        diag("cannot create %s: %s", pid_path, strerror(errno));
        return false;
    }
    bool ok = fstat(fd, &st) == 0;
    // Noted before anything is written, so that a failure further on still has close() remove the
    // file, and only this one.
    if (ok) {
        have_pid_file_ = true;
        pid_dev_ = st.st_dev;
        pid_ino_ = st.st_ino;
    }
    // Readable by tests that do not run as root, whatever the umask.
    ok = ok && fchmod(fd, 0644) == 0;
    // With empty_pidfile the file still exists, which is all that ftok needs.
    if (ok && !setup.empty_pidfile) {
        std::string text = std::to_string(getpid()) + "\n";
        ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    int err = errno;
    // Closed first, so that the descriptor is released even when an earlier step failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        diag("cannot write %s: %s", pid_path, strerror(err));
        return false;
    }
    return true;
}

bool Kernel::make_kernel_queue(bool create) {
    // ftok reads the file's inode and device, so the pid file must be in place by now. The letter
    // sets the two queues apart; in glibc it is the key's top byte, 0x41 here and 0x4b for 'K'.
    key_t key = ftok(pid_path, 'A');
    if (key == -1) {
        diag("ftok(%s, 'A') failed: %s", pid_path, strerror(errno));
        return false;
    }
    auto key_text = static_cast<unsigned>(key);
    // kernel_qid_ stays unset on this path, so close() has no kernel queue to remove.
    if (!create) {
        int old = msgget(key, 0);
        if (old >= 0 && msgctl(old, IPC_RMID, nullptr) == 0)
            diag("removed a stale queue under key 0x%08x, so that the test finds none (--no-queue)", key_text);
        return true;
    }
    int q = msgget(key, IPC_CREAT | IPC_EXCL | 0660);
    // Records from an earlier run must not reach this one, so an old queue is replaced, not
    // reused. There is one retry: if the old queue could not be removed, the second msgget fails
    // too and is reported below.
    if (q < 0 && errno == EEXIST) {
        int old = msgget(key, 0);
        if (old >= 0 && msgctl(old, IPC_RMID, nullptr) == 0)
            diag("removed a stale queue under key 0x%08x (id %d) and made a new one", key_text, old);
        q = msgget(key, IPC_CREAT | IPC_EXCL | 0660);
    }
    if (q < 0) {
        diag("cannot create the kernel queue (key 0x%08x): %s", key_text, strerror(errno));
        return false;
    }
    kernel_qid_ = q;
    return true;
}

bool Kernel::make_reply_queue() {
    key_t key = ftok(pid_path, 'K');
    if (key == -1) {
        diag("ftok(%s, 'K') failed: %s", pid_path, strerror(errno));
        return false;
    }
    auto key_text = static_cast<unsigned>(key);
    int q = msgget(key, IPC_CREAT | IPC_EXCL | 0660);
    if (q >= 0) {
        // Decides in close_reply_queue whether the queue is drained and removed or only counted.
        reply_ours_ = true;
    } else if (errno == EEXIST) {
        // Someone else's (or left from an earlier run): use it, leave it.
        q = msgget(key, IPC_CREAT | 0660);
        if (q >= 0) {
            struct msqid_ds ds {};
            unsigned long n = msgctl(q, IPC_STAT, &ds) == 0 ? ds.msg_qnum : 0;
            diag("using the reply queue found under key 0x%08x (id %d, %lu records); it stays after the run",
                 key_text, q, n);
        }
    }
    if (q < 0) {
        diag("cannot get the reply queue (key 0x%08x): %s", key_text, strerror(errno));
        return false;
    }
    reply_qid_ = q;
    return true;
}

bool Kernel::remove_kernel_queue() {
    if (kernel_qid_ < 0) return true;
    int q = kernel_qid_;
    // Forgotten before the removal, so a second call does nothing and returns true.
    kernel_qid_ = -1;
    // EINVAL and EIDRM say that the queue is already gone, which is the result wanted.
    if (msgctl(q, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM) {
        diag("cannot remove the kernel queue (id %d): %s", q, strerror(errno));
        return false;
    }
    return true;
}

// Needs reply_qid_ to be a queue, which close() checks. A record's type is the pid it is addressed
// to; that is how replies the test left unread are told from others.
void Kernel::close_reply_queue(pid_t test_pid) {
    int q = reply_qid_;
    reply_qid_ = -1;
    struct msqid_ds ds {};
    if (msgctl(q, IPC_STAT, &ds) != 0) {
        diag("cannot read the reply queue's status (id %d): %s", q, strerror(errno));
        return;
    }
    if (!reply_ours_) {
        diag("%lu records left on the reply queue, which stays", static_cast<unsigned long>(ds.msg_qnum));
        return;
    }
    // Count what is left by addressee, taking at most what was there.
    std::vector<char> buf(sizeof(long) + max_reply_size);
    unsigned long others = 0, unread = 0;
    // Bounded by the count read above, so a process still sending cannot keep the loop going. Type
    // 0 takes the oldest record whoever it is for, and MSG_NOERROR cuts an overlong one short
    // where the call would otherwise fail and end the count.
    for (unsigned long i = 0; i < ds.msg_qnum; ++i) {
        if (msgrcv(q, buf.data(), max_reply_size, 0, IPC_NOWAIT | MSG_NOERROR) < 0) break;
        long type = 0;
        memcpy(&type, buf.data(), sizeof type);
        // With test_pid 500 and types 500, 612, 500, unread is 2 and others 1; with test_pid 0 all
        // go to others.
        ++(test_pid > 0 && type == test_pid ? unread : others);
    }
    diag("%lu record%s left on the reply queue for other processes", others, others == 1 ? " was" : "s were");
    if (unread == 1) diag("1 reply to the test was not read by it");
    if (unread > 1) diag("%lu replies to the test were not read by it", unread);
    if (msgctl(q, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM)
        diag("cannot remove the reply queue (id %d): %s", q, strerror(errno));
}

// May be called again: each part is forgotten as it is dealt with.
void Kernel::close(pid_t test_pid) {
    if (reply_qid_ >= 0) close_reply_queue(test_pid);
    remove_kernel_queue();
    if (have_pid_file_) {
        have_pid_file_ = false;
        struct stat st {};
        // Device and inode must match those noted at creation, so a file that another kernel has
        // since put under this name is not removed.
        if (lstat(pid_path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == pid_dev_ && st.st_ino == pid_ino_) {
            if (unlink(pid_path) != 0) diag("cannot remove %s: %s", pid_path, strerror(errno));
        } else {
            diag("%s is no longer the file tolmk made; it is left alone", pid_path);
        }
    }
}

}  // namespace tolmk

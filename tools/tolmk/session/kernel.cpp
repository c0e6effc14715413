#include "session/kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/diag.h"
#include "common/numbers.h"
#include "common/random_hex.h"
#include "libtest/kernel_protocol.h"

namespace tolmk {

namespace {

const char* const pid_path = kernel_protocol::PID_PATH;
constexpr mode_t pid_mode = 0640;
constexpr int queue_mode = 0660;
// A reply left on the reply queue may be as long as tolmk's longest.
constexpr size_t reply_receive_size = 65536;
// Someone may recreate what was just removed; after this many rounds tolmk
// gives up rather than loop.
constexpr int attempts = 3;

// The pid a pid file names: decimal digits and an optional newline, a
// positive value that fits a pid; 0 for anything else.
pid_t parse_pid(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return parse_number<pid_t>(text, 1, INT32_MAX).value_or(0);
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Renames whatever is at the pid file's name to a new name beside it
// (".tolm.pid.<random>"), for a foreign directory that cannot simply be
// removed. False with a message when it cannot be done.
bool move_aside(uid_t owner) {
    std::string aside = "/tmp/.tolm.pid." + random_hex(8);
    // RENAME_NOREPLACE: nothing already at the new name is ever replaced.
    if (renameat2(AT_FDCWD, pid_path, AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT) {
        diag("cannot move %s aside: %s", pid_path, strerror(errno));
        return false;
    }
    diag("warning: %s is a directory of uid %u, not a kernel's pid file: moved aside to %s", pid_path,
         static_cast<unsigned>(owner), aside.c_str());
    return true;
}

const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISREG(mode)) return "a file";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
}

}  // namespace

bool trusted_owner(uid_t owner, uid_t euid) { return owner == 0 || owner == euid; }

bool trusted_queue(uid_t owner, uid_t creator, unsigned mode, uid_t euid) {
    return trusted_owner(owner, euid) && trusted_owner(creator, euid) && (mode & 0007) == 0;
}

bool Kernel::open(const KernelSetup& setup) {
    if (make_pid_file(setup) && make_kernel_queue(!setup.no_queue) && make_reply_queue()) return true;
    close(0);
    return false;
}

bool Kernel::make_pid_file(const KernelSetup& setup) {
    const uid_t euid = geteuid();
    for (int round = 0;; ++round) {
        struct stat st {};
        if (lstat(pid_path, &st) == 0) {
            const bool writable = S_ISREG(st.st_mode) && (st.st_mode & S_IWOTH);
            const bool foreign = !trusted_owner(st.st_uid, euid) || writable;
            if (foreign && S_ISDIR(st.st_mode)) {
                // Not a kernel's: whatever it says, no user may block the
                // kernel with it.
            } else if (foreign) {
                // unlink removes a link, never its target.
                diag("warning: %s is %s of uid %u%s, not a kernel's pid file: removed", pid_path, kind_of(st.st_mode),
                     static_cast<unsigned>(st.st_uid), writable ? " that anyone may write" : "");
            } else if (!S_ISREG(st.st_mode)) {
                diag("%s is %s, not a pid file: it is neither followed nor removed; remove it yourself "
                     "when no kernel uses it",
                     pid_path, kind_of(st.st_mode));
                return false;
            } else {
                char buf[32];
                ssize_t n = -1;
                int fd = ::open(pid_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    n = read(fd, buf, sizeof buf);
                    ::close(fd);
                }
                pid_t pid = n > 0 ? parse_pid(std::string_view(buf, static_cast<size_t>(n))) : 0;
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
            }
            if (foreign && S_ISDIR(st.st_mode)) {
                // A directory is never emptied (its content is the user's
                // and may be raced); it is moved aside instead.
                if (!move_aside(st.st_uid)) return false;
            } else if (unlink(pid_path) != 0 && errno != ENOENT) {
                diag("cannot remove %s: %s", pid_path, strerror(errno));
                return false;
            }
        } else if (errno != ENOENT) {
            diag("cannot examine %s: %s", pid_path, strerror(errno));
            return false;
        }

        // O_EXCL with O_NOFOLLOW: whatever appeared since is never written
        // through, a planted link included; it is looked at again.
        int fd = ::open(pid_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, pid_mode);
        if (fd < 0) {
            if (errno == EEXIST && round + 1 < attempts) continue;
            diag("cannot create %s: %s", pid_path, strerror(errno));
            return false;
        }
        bool ok = fstat(fd, &st) == 0;
        if (ok) {
            have_pid_file_ = true;
            pid_dev_ = st.st_dev;
            pid_ino_ = st.st_ino;
        }
        // The mode whatever the umask: readable by the tests of root's group.
        ok = ok && fchmod(fd, pid_mode) == 0;
        if (ok && !setup.empty_pidfile) {
            std::string text = std::to_string(getpid()) + "\n";
            ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        }
        int err = errno;
        ok = ::close(fd) == 0 && ok;
        if (!ok) {
            diag("cannot write %s: %s", pid_path, strerror(err));
            return false;
        }
        return true;
    }
}

namespace {

// Removes the queue found under key, saying what it was. False when it
// cannot be removed.
bool remove_found_queue(key_t key, int id, const char* which, const char* why) {
    struct msqid_ds ds {};
    const uid_t euid = geteuid();
    auto key_text = static_cast<unsigned>(key);
    bool stat_ok = msgctl(id, IPC_STAT, &ds) == 0;
    if (msgctl(id, IPC_RMID, nullptr) != 0 && errno != EIDRM && errno != EINVAL) {
        diag("cannot remove the queue found under the %s key 0x%08x (id %d): %s", which, key_text, id, strerror(errno));
        return false;
    }
    if (stat_ok && !trusted_queue(ds.msg_perm.uid, ds.msg_perm.cuid, ds.msg_perm.mode & 0777, euid))
        diag("warning: removed a foreign queue under the %s key 0x%08x (id %d, owner uid %u, mode %03o): "
             "it is never used",
             which, key_text, id, static_cast<unsigned>(ds.msg_perm.uid), ds.msg_perm.mode & 0777);
    else
        diag("removed a stale queue under the %s key 0x%08x (id %d)%s", which, key_text, id, why);
    return true;
}

}  // namespace

bool Kernel::make_kernel_queue(bool create) {
    key_t key = ftok(pid_path, kernel_protocol::KERNEL_QUEUE_LETTER);
    if (key == -1) {
        diag("ftok(%s, 'A') failed: %s", pid_path, strerror(errno));
        return false;
    }
    auto key_text = static_cast<unsigned>(key);
    if (!create) {
        int old = msgget(key, 0);
        if (old >= 0) return remove_found_queue(key, old, "kernel", ", so that the test finds none (--no-queue)");
        return true;
    }
    for (int round = 0; round < attempts; ++round) {
        int q = msgget(key, IPC_CREAT | IPC_EXCL | queue_mode);
        if (q >= 0) {
            kernel_qid_ = q;
            return true;
        }
        if (errno != EEXIST) break;
        int old = msgget(key, 0);
        if (old >= 0 && !remove_found_queue(key, old, "kernel", " and made a new one")) return false;
    }
    diag("cannot create the kernel queue (key 0x%08x): %s", key_text, strerror(errno));
    return false;
}

bool Kernel::make_reply_queue() {
    key_t key = ftok(pid_path, kernel_protocol::REPLY_QUEUE_LETTER);
    if (key == -1) {
        diag("ftok(%s, 'K') failed: %s", pid_path, strerror(errno));
        return false;
    }
    auto key_text = static_cast<unsigned>(key);
    const uid_t euid = geteuid();
    for (int round = 0; round < attempts; ++round) {
        int q = msgget(key, IPC_CREAT | IPC_EXCL | queue_mode);
        if (q >= 0) {
            reply_ours_ = true;
            reply_qid_ = q;
            return true;
        }
        if (errno != EEXIST) break;
        int old = msgget(key, 0);
        if (old < 0) continue;  // gone in between
        struct msqid_ds ds {};
        if (msgctl(old, IPC_STAT, &ds) == 0 &&
            trusted_queue(ds.msg_perm.uid, ds.msg_perm.cuid, ds.msg_perm.mode & 0777, euid)) {
            // Root's or ours, left from an earlier run or made by a test:
            // use it, leave it.
            diag("using the reply queue found under key 0x%08x (id %d, %lu records); it stays after the run",
                 key_text, old, static_cast<unsigned long>(ds.msg_qnum));
            reply_qid_ = old;
            return true;
        }
        if (!remove_found_queue(key, old, "reply", " and made a new one")) return false;
    }
    diag("cannot get the reply queue (key 0x%08x): %s", key_text, strerror(errno));
    return false;
}

bool Kernel::remove_kernel_queue() {
    if (kernel_qid_ < 0) return true;
    int q = kernel_qid_;
    kernel_qid_ = -1;
    if (msgctl(q, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM) {
        diag("cannot remove the kernel queue (id %d): %s", q, strerror(errno));
        return false;
    }
    return true;
}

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
    std::vector<char> buf(sizeof(long) + reply_receive_size);
    unsigned long others = 0, unread = 0;
    for (unsigned long i = 0; i < ds.msg_qnum; ++i) {
        if (msgrcv(q, buf.data(), reply_receive_size, 0, IPC_NOWAIT | MSG_NOERROR) < 0) break;
        long type = 0;
        memcpy(&type, buf.data(), sizeof type);
        ++(test_pid > 0 && type == test_pid ? unread : others);
    }
    // Said only when there is something to say: most runs leave nothing.
    if (others > 0)
        diag("%lu record%s left on the reply queue for other processes", others, others == 1 ? " was" : "s were");
    if (unread == 1) diag("1 reply to the test was not read by it");
    if (unread > 1) diag("%lu replies to the test were not read by it", unread);
    if (msgctl(q, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM)
        diag("cannot remove the reply queue (id %d): %s", q, strerror(errno));
}

void Kernel::close(pid_t test_pid) {
    if (reply_qid_ >= 0) close_reply_queue(test_pid);
    remove_kernel_queue();
    if (have_pid_file_) {
        have_pid_file_ = false;
        struct stat st {};
        if (lstat(pid_path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == pid_dev_ && st.st_ino == pid_ino_) {
            if (unlink(pid_path) != 0) diag("cannot remove %s: %s", pid_path, strerror(errno));
        } else {
            diag("%s is no longer the file tolmk made; it is left alone", pid_path);
        }
    }
}

}  // namespace tolmk

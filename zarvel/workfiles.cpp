// The CUC work files and the lock that gives them to one run at a time.
//
// The work files keep their predictable names in /tmp, where any user may
// plant a file or a link under them first, and again and again. The file
// is therefore made under a private name (O_EXCL, 0600 set with fchmod)
// and put in place in one rename, exchanged with whatever sits at the name;
// that entry is then removed (or, when it is another user's and cannot be
// removed, moved aside whole). In a sticky /tmp a root-owned file cannot
// then be replaced by anyone else, so the tools may open it by name.
//
// The lock lives in a directory of root's alone (/run/zarvel), where no
// other user can take its name or plant anything: a processor can never be
// kept from being tested by a file in /tmp.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zarvel.h"

const char* lock_dir = zarvel::LOCK_DIR;

namespace {

constexpr int LOCK_PATH_BUF = 128;
constexpr int ASIDE_NAME_BUF = WORK_NAME_BUF + 24;
// The lock file's whole path (for messages), and its name inside lock_dir
// (a pointer into the path; empty when no lock file is ours to remove).
char lock_path[LOCK_PATH_BUF];
const char* lock_name = "";
int lock_dir_fd = -1;
int lock_fd = -1;
// The process that holds the lock: a forked tool child that ends the test
// with a FATAL must not remove its parent's lock.
volatile pid_t lock_owner = 0;

bool ours(uid_t uid) { return uid == geteuid(); }

// A name beside path that nobody can know beforehand:
// "<path>.<kind>-<random>". False (ENAMETOOLONG) when it does not fit.
bool beside(const char* path, const char* kind, int attempt, char (&out)[ASIDE_NAME_BUF]) {
    uint32_t tag = 0;
    if (getrandom(&tag, sizeof tag, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof tag))
        tag = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(attempt);
    int len = snprintf(out, sizeof out, "%s.%s-%08x", path, kind, tag);
    if (len < 0 || len >= static_cast<int>(sizeof out)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Moves the entry at from, one that cannot be removed, to
// "<path>.aside-<random>" beside path. RENAME_NOREPLACE: nothing that is
// already there is ever replaced, and the entry's owner finds it whole. 0,
// or -1 with errno.
int rename_aside(const char* from, const char* path) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        char aside[ASIDE_NAME_BUF];
        if (!beside(path, "aside", attempt, aside)) return -1;
        if (renameat2(AT_FDCWD, from, AT_FDCWD, aside, RENAME_NOREPLACE) == 0) {
            tolm_message(0, DEBUG, func_name, 0, "%s could not be removed: renamed aside to %s\n", path, aside);
            return 0;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Removes what is at name (relative to dir), whatever it is: a file, a link
// (not what it points to), a FIFO, an empty directory. 0, or -1 with errno.
int remove_name(int dir, const char* name) {
    if (unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
    if (errno == EISDIR || errno == EPERM) {
        if (unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    }
    return -1;
}

// Puts the new file at fresh under path in one step: into a free name as
// it is; over whatever sits there by exchanging the two, so that no moment
// is left in which someone else can take the name. The entry that was
// there, now at fresh, is removed or, when it cannot be (another user's
// directory with things in it), moved aside whole. A user who plants the
// name again and again cannot keep a root run from its file (root may
// exchange another user's entry in a sticky /tmp). 0, or -1 with errno.
int place(const char* fresh, const char* path) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (renameat2(AT_FDCWD, fresh, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return 0;
        if (errno != EEXIST) return -1;
        // An entry of our own (nobody else can make one) is removed, and a
        // directory of ours with things in it is not ours to empty.
        struct stat st {};
        if (lstat(path, &st) == 0 && ours(st.st_uid)) {
            if (remove_name(AT_FDCWD, path) != 0) return -1;
            continue;
        }
        if (renameat2(AT_FDCWD, fresh, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
            if (remove_name(AT_FDCWD, fresh) != 0) rename_aside(fresh, path);
            return 0;
        }
        if (errno != ENOENT) return -1;  // gone in between: try again
    }
    errno = EEXIST;
    return -1;
}

// The file behind fd is what a work file must be: regular, ours, one link.
bool sound(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ours(st.st_uid) && st.st_nlink == 1;
}

[[noreturn]] void lock_failed(const char* why) {
    lock_name = "";
    if (lock_dir_fd >= 0) close(lock_dir_fd);
    lock_dir_fd = -1;
    tolm_fatal(zarvel::exit_code::SYSCALL, subtest_name, zarvel::msg::WORK_FILE, lock_path, why);
}

// Opens the lock directory, making it (0700) when it is missing. It is
// made and opened from the directory above it, held and checked first
// (root's or ours, writable by nobody else unless sticky), so that what is
// checked is where it lives. It must be a directory, not a link, of root's
// (or of the user the test runs as), that nobody else may write. Ends the
// test with 8015 otherwise.
void open_lock_dir() {
    const char* slash = strrchr(lock_dir, '/');
    char above[LOCK_PATH_BUF];
    const size_t above_len = slash == nullptr ? 0 : slash == lock_dir ? 1 : static_cast<size_t>(slash - lock_dir);
    if (above_len >= sizeof above) lock_failed(strerror(ENAMETOOLONG));
    if (slash == nullptr) {
        snprintf(above, sizeof above, ".");
    } else {
        memcpy(above, lock_dir, above_len);
        above[above_len] = '\0';
    }
    const char* name = slash == nullptr ? lock_dir : slash + 1;
    int up = open(above, O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (up < 0 || fstat(up, &st) != 0 || (st.st_uid != 0 && !ours(st.st_uid)) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)) {
        int err = errno;
        if (up >= 0) close(up);
        lock_failed(up < 0 ? strerror(err) : "the directory above it is not root's alone");
    }
    if (mkdirat(up, name, 0700) != 0 && errno != EEXIST) {
        int err = errno;
        close(up);
        lock_failed(strerror(err));
    }
    lock_dir_fd = openat(up, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    close(up);
    if (lock_dir_fd < 0)
        lock_failed(err == ELOOP || err == ENOTDIR ? "its directory is a link or not a directory" : strerror(err));
    if (fstat(lock_dir_fd, &st) != 0 || (st.st_uid != 0 && !ours(st.st_uid)) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        lock_failed("its directory is not root's alone");
}

}  // namespace

void check_work_dir(const char* dir) {
    struct stat st {};
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && !ours(st.st_uid)) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))
        tolm_fatal(zarvel::exit_code::SYSCALL, subtest_name, zarvel::msg::WORK_DIR_UNSAFE, dir);
}

namespace {
// The private name of a work file made but not yet put in place, so that a
// signal that ends the test in between leaves nothing behind (clean_up).
// Empty when there is none; set and cleared only by the run itself.
char unplaced[ASIDE_NAME_BUF];
volatile pid_t unplaced_owner = 0;

void forget_unplaced() {
    unplaced_owner = 0;
    unplaced[0] = '\0';
}
}  // namespace

void remove_unplaced_work_file() {
    if (unplaced_owner != getpid() || unplaced[0] == '\0') return;
    unlink(unplaced);
    forget_unplaced();
}

int make_work_file(const char* path) {
    char fresh[ASIDE_NAME_BUF];
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        if (!beside(path, "new", attempt, fresh)) return -1;
        // Named before the file exists: a signal after the open finds it.
        memcpy(unplaced, fresh, sizeof unplaced);
        unplaced_owner = getpid();
        fd = open(fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) forget_unplaced();
        if (fd < 0 && errno != EEXIST) return -1;
    }
    if (fd < 0) return -1;
    // Only the run and its tools use it: 0600 whatever the umask.
    int err = EEXIST;
    if (fchmod(fd, 0600) == 0 && sound(fd)) {
        int placed = place(fresh, path);
        err = errno;
        // In place, fresh names no file of ours any more (at most the
        // planted entry that place moves away).
        if (placed == 0) forget_unplaced();
        errno = err;
        if (placed == 0) {
            struct stat held {}, named {};
            if (fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino)
                return fd;
            close(fd);
            errno = EEXIST;
            return -1;
        }
        err = errno;
    }
    unlink(fresh);
    forget_unplaced();
    close(fd);
    errno = err;
    return -1;
}

namespace {
// Which of the tools' output files this run has made.
bool tool_file_made[3] = {};
}  // namespace

void forget_tool_files() {
    for (bool& made : tool_file_made) made = false;
}

void make_tool_file(const char* path) {
    // Only the run's own work names: a caller that names another output
    // (a test of a runner) gets it opened as the tool always does.
    const char* const names[3] = {zf_name, uf_name, cf_name};
    for (int i = 0; i < 3; ++i) {
        if (path != names[i] || tool_file_made[i]) continue;
        int fd = make_work_file(path);
        if (fd < 0) {
            int err = errno;
            tolm_fatal(zarvel::exit_code::SYSCALL, subtest_name, zarvel::msg::WORK_FILE, path,
                       err == EEXIST ? "the name was taken by someone else in between" : strerror(err));
        }
        close(fd);
        tool_file_made[i] = true;
    }
}

void lock_processor(int cpuid) {
    int len = snprintf(lock_path, sizeof lock_path, zarvel::LOCK_NAME_FORMAT, lock_dir, test_name, cpuid);
    if (len < 0 || len >= static_cast<int>(sizeof lock_path)) {
        snprintf(lock_path, sizeof lock_path, "%s", lock_dir);
        lock_failed(strerror(ENAMETOOLONG));
    }
    const char* name = lock_path + strlen(lock_dir) + 1;
    open_lock_dir();
    // A lock file left by a run that was killed is ours and is taken over;
    // anything else at the name is removed. A run that ends removes the
    // file while it still holds the lock, so a run that locked a file just
    // removed tries again.
    int err = 0;  // why the last try failed: a full or read-only /run says so
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = openat(lock_dir_fd, name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0 || !sound(fd)) {
            err = fd < 0 ? errno : 0;
            if (fd >= 0) close(fd);
            remove_name(lock_dir_fd, name);
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            close(fd);
            if (err == EWOULDBLOCK) {
                // Nothing of the other run's is touched, lock file included.
                close(lock_dir_fd);
                lock_dir_fd = -1;
                tolm_fatal(zarvel::exit_code::REFUSED, subtest_name, zarvel::msg::UNDER_TEST, cpuid, lock_path);
            }
            continue;
        }
        struct stat held {}, named {};
        if (fstat(fd, &held) == 0 && fstatat(lock_dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            lock_fd = fd;
            lock_name = name;
            lock_owner = getpid();
            return;
        }
        close(fd);
    }
    lock_failed(err != 0 && err != ELOOP && err != EEXIST ? strerror(err) : "the lock file could not be made");
}

void unlock_processor() {
    if (lock_fd < 0 || lock_owner != getpid()) return;
    // Removed while still held: a run waiting on this file sees it gone.
    if (lock_name[0] != '\0') unlinkat(lock_dir_fd, lock_name, 0);
    lock_name = "";
    close(lock_fd);
    close(lock_dir_fd);
    lock_fd = -1;
    lock_dir_fd = -1;
    lock_owner = 0;
}

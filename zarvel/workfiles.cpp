// The CUC work files and the lock that gives them to one run at a time.
//
// The work files keep their predictable names in /tmp, where any user may
// plant a file or a link under them first. Whatever sits at a name is
// therefore removed and the file made anew with O_EXCL: in a sticky /tmp a
// root-owned file cannot then be replaced by anyone else, so the tools may
// open it by name.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zarvel.h"

namespace {

constexpr int LOCK_NAME_BUF = 64;
char lock_name[LOCK_NAME_BUF];
int lock_fd = -1;
// The process that holds the lock: a forked tool child that ends the test
// with a FATAL must not remove its parent's lock.
volatile pid_t lock_owner = 0;

bool ours(uid_t uid) { return uid == geteuid(); }

// Removes what is at path, whatever it is: a file, a link (not what it
// points to), a FIFO, an empty directory. 0, or -1 with errno.
int remove_name(const char* path) {
    if (unlink(path) == 0 || errno == ENOENT) return 0;
    if (errno == EISDIR || errno == EPERM) {
        if (rmdir(path) == 0 || errno == ENOENT) return 0;
    }
    return -1;
}

// The file behind fd is what a work file must be: regular, ours, one link.
bool sound(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ours(st.st_uid) && st.st_nlink == 1;
}

}  // namespace

void check_work_dir(const char* dir) {
    struct stat st {};
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && !ours(st.st_uid)) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))
        tolm_fatal(zarvel::exit_code::SYSCALL, subtest_name, zarvel::msg::WORK_DIR_UNSAFE, dir);
}

int make_work_file(const char* path) {
    if (remove_name(path) != 0) return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (!sound(fd)) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

void make_tool_files() {
    for (const char* path : {zf_name, uf_name, cf_name}) {
        int fd = make_work_file(path);
        if (fd < 0) {
            int err = errno;
            tolm_fatal(zarvel::exit_code::SYSCALL, subtest_name, zarvel::msg::WORK_FILE, path,
                       err == EEXIST ? "the name was taken by someone else in between" : strerror(err));
        }
        close(fd);
    }
}

void lock_processor(int cpuid) {
    check_work_dir(pathnm);
    int len = snprintf(lock_name, sizeof lock_name, zarvel::LOCK_NAME_FORMAT, pathnm, test_name, cpuid);
    if (len < 0 || len >= static_cast<int>(sizeof lock_name)) {
        lock_name[0] = '\0';
        tolm_fatal(zarvel::exit_code::SYSCALL, subtest_name, zarvel::msg::WORK_FILE, pathnm, strerror(ENAMETOOLONG));
    }
    // A lock file left by a run that was killed is ours and is taken over;
    // anything else at the name (a link, a FIFO, another user's file) is
    // removed. A run that ends removes the file while it still holds the
    // lock, so a run that locked a file just removed tries again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open(lock_name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0 || !sound(fd)) {
            if (fd >= 0) close(fd);
            remove_name(lock_name);
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            close(fd);
            if (err == EWOULDBLOCK) {
                // Nothing of the other run's is touched, lock file included.
                lock_name[0] = '\0';
                char shown[LOCK_NAME_BUF];
                snprintf(shown, sizeof shown, zarvel::LOCK_NAME_FORMAT, pathnm, test_name, cpuid);
                tolm_fatal(zarvel::exit_code::REFUSED, subtest_name, zarvel::msg::UNDER_TEST, cpuid, shown);
            }
            continue;
        }
        struct stat held {}, named {};
        if (fstat(fd, &held) == 0 && lstat(lock_name, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            lock_fd = fd;
            lock_owner = getpid();
            return;
        }
        close(fd);
    }
    lock_name[0] = '\0';
    tolm_fatal(zarvel::exit_code::SYSCALL, subtest_name, zarvel::msg::WORK_FILE, pathnm,
               "the lock file could not be made");
}

void unlock_processor() {
    if (lock_fd < 0 || lock_owner != getpid()) return;
    // Removed while still held: a run waiting on this file sees it gone.
    if (lock_name[0] != '\0') unlink(lock_name);
    close(lock_fd);
    lock_fd = -1;
    lock_owner = 0;
}

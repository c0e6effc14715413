// The console semaphore: one System V semaphore that every test on the host
// finds under key 1236, with which tests that want the console take turns.
// Value 1: the console is free; 0: it is taken. The set outlives every
// process until some process removes it.
#include <errno.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include "libtest/testinfo.h"

int console_sem = -1;

namespace {

constexpr key_t console_key = 1236;
constexpr int console_perms = 0666;

// The blocking take and the release use every flag bit but IPC_NOWAIT. Of
// those bits the system acts on SEM_UNDO alone (Linux ignores the others),
// so it reverses these operations when the process ends.
constexpr short wait_flags = static_cast<short>(0xF7FF);
static_assert((wait_flags & SEM_UNDO) != 0 && (wait_flags & IPC_NOWAIT) == 0);

// The non-blocking take carries SEM_UNDO as well: without it the undo of the
// release would leave the console taken when the process ends.
constexpr short nowait_flags = IPC_NOWAIT | SEM_UNDO;

int take(short flags) {
    struct sembuf op = {0, -1, flags};
    return semop(console_sem, &op, 1);
}

// semun is the caller's to declare.
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

}  // namespace

int init_console_sem() {
    console_sem = semget(console_key, 1, IPC_CREAT | IPC_EXCL | console_perms);
    if (console_sem >= 0) {
        semun arg{};
        arg.val = 1;
        semctl(console_sem, 0, SETVAL, arg);
        return 0;
    }
    // Someone else made it: attach, leaving its value as it is.
    console_sem = semget(console_key, 1, IPC_CREAT | console_perms);
    if (console_sem < 0) {
        fputs("fail get sem\n", stderr);
        return -1;
    }
    return 0;
}

int console_p_nowait() {
    if (console_sem < 0) init_console_sem();
    if (take(nowait_flags) == 0) return 0;
    if (errno != EINTR) return -1;  // EAGAIN: the console is taken
    fputs("WARNING! semop() failed, try again\n", stdout);
    if (take(nowait_flags) == 0) return 0;
    return -1;
}

int console_p() {
    if (console_sem < 0) init_console_sem();
    for (;;) {
        if (take(wait_flags) == 0) return 0;
        if (errno != EINTR) return -1;
        errno = 0;
    }
}

int console_v() {
    struct sembuf op = {0, 1, wait_flags};
    return semop(console_sem, &op, 1) == 0 ? 0 : -1;
}

void rm_console_sem() {
    semctl(console_sem, 0, IPC_RMID);
    console_sem = -1;
}

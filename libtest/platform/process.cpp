// Processes, signals and aligned memory.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform.h"

pid_t fork1() { return fork(); }

void die_with_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the request was made.
    if (getppid() != parent) _exit(3);
}

int tolm_sigset(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, sig);
    // The handler stays installed and a system call it interrupts goes on.
    sa.sa_flags = SA_RESTART;
    return sigaction(sig, &sa, nullptr);
}

int tolm_sighold(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    return sigprocmask(SIG_BLOCK, &set, nullptr);
}

void* tolm_memalign(size_t alignment, size_t size) {
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size) != 0) return nullptr;
    return p;
}

// Processes, signals and aligned memory.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform.h"

pid_t fork1() { return fork(); }

#if defined(__SANITIZE_ADDRESS__)
#define SHARED_START_UNUSED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SHARED_START_UNUSED 1
#endif
#endif

namespace {

#ifndef SHARED_START_UNUSED
// The stack of a child started in shared memory: it only opens a file,
// binds itself and execs.
alignas(64) unsigned char shared_start_stack[64 * 1024];
#endif

}  // namespace

pid_t start_in_shared_memory(int (*fn)(void*), void* arg) {
#ifdef SHARED_START_UNUSED
    (void)fn;
    (void)arg;
    errno = ENOSYS;
    return -1;
#else
    // The stack grows down on every target built for.
    return clone(fn, shared_start_stack + sizeof shared_start_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
#endif
}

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

// The Linux layer: stand-ins for the platform interfaces the library and
// its tests were written against (processor binding, processor status,
// host id, PROM requests, fork1, sigset/sighold, memalign). Every other
// file includes this header instead of reaching for the host's quirks
// directly.
//
// All functions here are safe to call from a signal handler unless noted.
#ifndef LIBTEST_PLATFORM_H
#define LIBTEST_PLATFORM_H

#include <stddef.h>
#include <sys/types.h>

// Processor binding on sched_{set,get}affinity. idtype must be P_PID (0);
// id is a process id or P_MYID (-1). processorid binds the process to that
// one processor (EINVAL when it is not configured or not online; a kernel
// refusal keeps its errno), or PBIND_QUERY (-2) reports the binding in
// *obind without changing it: the processor when the affinity mask holds
// exactly one processor, else PBIND_NONE (-1). When binding, *obind (if
// given) receives the previous binding. Returns 0, or -1 with errno.
// Machines with any number of processors are supported (CPU_ALLOC).
int sys_processor_bind(int idtype, int id, int processorid, int* obind);

// sysconf(_SC_NPROCESSORS_CONF), asked once and cached (sysconf itself is
// not safe in a signal handler). Call it once from the main flow first.
long nprocessors_conf();

// Processor status: p_online(cpu, P_STATUS) answers P_ONLINE or P_OFFLINE
// from the kernel's lists; a processor the system does not have is -1 with
// EINVAL. Other requests are -1 with EINVAL (nothing here changes a state).
constexpr int P_OFFLINE = 1;
constexpr int P_ONLINE = 2;
constexpr int P_STATUS = 3;
int p_online(int processorid, int flag);

// Directory holding the kernel's "online" and "present" processor lists;
// tests point it elsewhere to inject a list. Not signal-safe.
void set_cpu_sysfs_dir(const char* dir);  // null restores /sys/devices/system/cpu

// Requests to the PROM device ("/dev/openprom"): ioctl(fd, request, arg)
// by default. Tests install a routine of their own to stand in for a
// device this machine lacks. Not signal-safe.
using prom_ioctl_routine = int (*)(int fd, unsigned long request, void* arg);
void set_prom_ioctl(prom_ioctl_routine routine);  // null restores ioctl
int prom_ioctl(int fd, unsigned long request, void* arg);

// sysinfo(SI_HW_SERIAL) stand-in: the host id as an unsigned 32-bit decimal
// text. Returns the length the full text needs (with its NUL) or -1.
constexpr int SI_HW_SERIAL = 7;
long tolm_sysinfo(int command, char* buf, long count);

// fork1: duplicate only the calling thread (what fork does on Linux).
pid_t fork1();

// In a child just forked: the child is sent SIGKILL when the parent (whose
// pid the parent took before the fork) ends, however it ends; a child whose
// parent has already gone ends at once with 3. The setting survives exec.
void die_with_parent(pid_t parent);

// Starts fn(arg) in a child that shares the caller's memory, the caller
// held in the kernel until the child has exec'd or ended (clone with
// CLONE_VM and CLONE_VFORK): unlike fork, nothing of the address space is
// copied for a child that only sets itself up and execs. The child runs on
// a stack of its own; it may write only its argument and its own locals,
// must not return from functions it did not call, and must set every
// signal with a handler back to its default before it unblocks one (the
// handler would run in the caller's memory). Returns the child's pid, or
// -1 with errno; -1 with ENOSYS where such a start is not used (the
// sanitizer builds, whose checks cannot follow a child onto another
// stack). Not signal-safe: one stack serves every start.
pid_t start_in_shared_memory(int (*fn)(void*), void* arg);

// sigset: install handler so that it stays installed, the signal is held
// while it runs and interrupted system calls restart. Returns 0 or -1.
int tolm_sigset(int sig, void (*handler)(int));
// sighold: add the signal to the process's mask.
int tolm_sighold(int sig);

// memalign: size bytes aligned to alignment (a power of two), or null.
// Not signal-safe.
void* tolm_memalign(size_t alignment, size_t size);

#endif

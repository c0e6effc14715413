// Processor binding on the affinity mask.
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include "libtest/testinfo.h"
#include "platform.h"

namespace {

// A processor set sized for the machine. Small sets live on the stack so
// that the query stays usable from a signal handler; only machines with more
// than 16384 processors take the heap.
class CpuSet {
  public:
    CpuSet() : ncpus_(mask_cpus()), size_(CPU_ALLOC_SIZE(ncpus_)) {
        set_ = size_ <= sizeof(local_) ? reinterpret_cast<cpu_set_t*>(local_) : CPU_ALLOC(ncpus_);
        if (set_ != nullptr) CPU_ZERO_S(size_, set_);
    }
    ~CpuSet() {
        if (set_ != reinterpret_cast<cpu_set_t*>(local_)) CPU_FREE(set_);
    }
    CpuSet(const CpuSet&) = delete;
    CpuSet& operator=(const CpuSet&) = delete;

    bool ok() const { return set_ != nullptr; }
    int ncpus() const { return ncpus_; }
    size_t size() const { return size_; }
    cpu_set_t* get() { return set_; }

    // The single processor the set holds, or PBIND_NONE.
    int single() const {
        if (CPU_COUNT_S(size_, set_) != 1) return PBIND_NONE;
        for (int i = 0; i < ncpus_; ++i)
            if (CPU_ISSET_S(i, size_, set_)) return i;
        return PBIND_NONE;
    }

  private:
    // The kernel rejects masks smaller than its own; allow at least 1024
    // processors and some headroom above the configured count.
    static int mask_cpus() {
        long n = nprocessors_conf();
        return static_cast<int>(n < 1024 ? 1024 : n + 64);
    }

    int ncpus_;
    size_t size_;
    cpu_set_t* set_;
    unsigned long local_[2048 / sizeof(unsigned long)];
};

int query(pid_t pid, int* obind) {
    CpuSet s;
    if (!s.ok()) {
        errno = ENOMEM;
        return -1;
    }
    if (sched_getaffinity(pid, s.size(), s.get()) != 0) return -1;
    if (obind != nullptr) *obind = s.single();
    return 0;
}

}  // namespace

long nprocessors_conf() {
    // sysconf reads a directory (and allocates) on every call: ask once.
    static long cached = 0;
    if (cached == 0) cached = sysconf(_SC_NPROCESSORS_CONF);
    return cached;
}

int sys_processor_bind(int idtype, int id, int processorid, int* obind) {
    if (idtype != P_PID && idtype != 0) {
        errno = EINVAL;
        return -1;
    }
    if (id != P_MYID && id <= 0) {
        errno = ESRCH;
        return -1;
    }
    pid_t pid = (id == P_MYID) ? 0 : static_cast<pid_t>(id);
    if (processorid == PBIND_QUERY) return query(pid, obind);

    CpuSet s;
    if (!s.ok()) {
        errno = ENOMEM;
        return -1;
    }
    // The kernel itself refuses (EINVAL) a set that holds no processor that
    // is online and allowed, so an offline processor needs no look-up of
    // the online list here: the tool children bind on every pass.
    if (processorid < 0 || processorid >= s.ncpus()) {
        errno = EINVAL;
        return -1;
    }
    // The previous binding only when the caller asks for it: the tool
    // children bind themselves on every pass and do not.
    int previous = PBIND_NONE;
    if (obind != nullptr && query(pid, &previous) != 0) return -1;
    CPU_SET_S(processorid, s.size(), s.get());
    if (sched_setaffinity(pid, s.size(), s.get()) != 0) return -1;
    if (obind != nullptr) *obind = previous;
    return 0;
}

// The library's own entry; weak so that a test may define its own.
__attribute__((weak)) int processor_bind(int idtype, int id, int processorid, int* obind) {
    return sys_processor_bind(idtype, id, processorid, obind);
}

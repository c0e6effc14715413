// Processor status from the kernel's processor lists.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "platform.h"

namespace {

const char* const default_dir = "/sys/devices/system/cpu";
const char* sysfs_dir = default_dir;

// Whether cpu is in the kernel list "<sysfs_dir>/<name>" ("0-3,8,10-11").
// -1 when the list cannot be read. Reads into a stack buffer and parses by
// hand, so it is usable from a signal handler.
int in_list(const char* name, int cpu) {
    char path[512];
    size_t dl = strlen(sysfs_dir), nl = strlen(name);
    if (dl + 1 + nl + 1 > sizeof path) return -1;
    memcpy(path, sysfs_dir, dl);
    path[dl] = '/';
    memcpy(path + dl + 1, name, nl + 1);

    int f = open(path, O_RDONLY | O_CLOEXEC);
    if (f < 0) return -1;
    char buf[8192];
    size_t len = 0;
    for (;;) {
        ssize_t n = read(f, buf + len, sizeof buf - 1 - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
        if (len == sizeof buf - 1) break;
    }
    close(f);
    buf[len] = '\0';

    const char* p = buf;
    while (*p != '\0') {
        if (*p < '0' || *p > '9') {
            ++p;
            continue;
        }
        long lo = 0;
        while (*p >= '0' && *p <= '9') lo = lo * 10 + (*p++ - '0');
        long hi = lo;
        if (*p == '-') {
            ++p;
            hi = 0;
            while (*p >= '0' && *p <= '9') hi = hi * 10 + (*p++ - '0');
        }
        if (cpu >= lo && cpu <= hi) return 1;
    }
    return 0;
}

}  // namespace

void set_cpu_sysfs_dir(const char* dir) { sysfs_dir = dir != nullptr ? dir : default_dir; }

int p_online(int processorid, int flag) {
    if (flag != P_STATUS || processorid < 0) {
        errno = EINVAL;
        return -1;
    }
    int on = in_list("online", processorid);
    if (on == 1) return P_ONLINE;
    // Not online: offline if the system has it, an error if it does not.
    int present = in_list("present", processorid);
    if (present == 1) return P_OFFLINE;
    errno = EINVAL;
    return -1;
}

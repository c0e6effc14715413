// msg_floor: the least it costs to hand message lines to the suite kernel.
//
//   msg_floor [-s] COUNT CPU
//
// Started by the kernel stand-in (which passes -s first), it works out the
// kernel queue's key and id once, then sends COUNT records of type VERBOSE
// with msgsnd, waiting while the queue is full, each carrying the line the
// diagnostic sends for a good pass of its g0 subtest bound to processor
// CPU under the kernel: the same header, the same text, the same length.
// The time stamp is formatted once. Exits 0 when every record was sent.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/time.h>
#include <time.h>

#include "libtest/testinfo.h"

namespace {

long arg(const char* s, long max) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < 0 || v > max) {
        fprintf(stderr, "usage: msg_floor [-s] COUNT CPU\n");
        exit(2);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    int first = argc > 1 && strcmp(argv[1], "-s") == 0 ? 2 : 1;
    if (argc - first != 2) arg("", 0);
    long count = arg(argv[first], 100000000);
    int cpu = static_cast<int>(arg(argv[first + 1], 1000000));

    key_t key = ftok("/tmp/tolm.pid", 'A');
    int queue = key == -1 ? -1 : msgget(key, 0660);
    if (queue == -1) {
        perror("msg_floor: kernel queue");
        return 1;
    }

    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    char stamp[128] = "";
    if (localtime_r(&tv.tv_sec, &local) == nullptr || strftime(stamp, sizeof stamp, "%x %X", &local) == 0)
        stamp[0] = '\0';

    tolm_kmsg record;
    record.mtype = VERBOSE;
    for (long n = 1; n <= count; ++n) {
        int len = snprintf(record.mtext, sizeof record.mtext,
                           "ZEPHtolm.zarvel.g0.13 %s zarvel(P%d) cpu-unit%d VERBOSE: \"Pass %ld good (pass 1).\"\n",
                           stamp, cpu, cpu, n);
        if (len < 0 || static_cast<size_t>(len) >= sizeof record.mtext) return 1;
        while (msgsnd(queue, &record, static_cast<size_t>(len), 0) != 0) {
            if (errno == EINTR) continue;
            perror("msg_floor: msgsnd");
            return 1;
        }
    }
    return 0;
}

#include "run/faults.h"

#include <errno.h>
#include <string.h>
#include <sys/msg.h>
#include <time.h>

#include "common/clock.h"
#include "common/diag.h"
#include "libtest/kernel_protocol.h"

namespace tolmk {

bool Faults::checkpoint(unsigned long count) {
    if (options_.stall_after && *options_.stall_after == count) stall(count);
    if (options_.remove_queue_after && *options_.remove_queue_after == count && count > 0) {
        struct msqid_ds ds {};
        unsigned long unread = msgctl(kernel_.kernel_queue(), IPC_STAT, &ds) == 0 ? ds.msg_qnum : 0;
        kernel_.remove_kernel_queue();
        diag("removed the kernel queue after %lu records, %lu more unread on it", count, unread);
        return false;
    }
    return true;
}

void Faults::stall(unsigned long count) {
    const int q = kernel_.kernel_queue();
    // Full: a record of the largest size would not fit, so a sending test
    // waits in msgsnd; settled: nothing has changed for a while, so it is
    // waiting rather than about to fill the last gap. This polls the
    // queue's status: the kernel tells nobody when a sender starts waiting.
    constexpr double settle = 0.05;
    constexpr unsigned long text = kernel_protocol::TEXT_SIZE;
    unsigned long bytes = ~0UL, records = ~0UL;
    double changed = seconds();
    struct msqid_ds ds {};
    for (;;) {
        if (msgctl(q, IPC_STAT, &ds) != 0) {
            diag("stall after %lu records: cannot read the kernel queue's status: %s", count, strerror(errno));
            return;
        }
        if (ds.msg_cbytes != bytes || ds.msg_qnum != records) {
            bytes = ds.msg_cbytes;
            records = ds.msg_qnum;
            changed = seconds();
        }
        bool full = ds.msg_qbytes < bytes + text || records + 1 > ds.msg_qbytes;
        if (full && seconds() - changed >= settle) break;
        if (ending_()) {
            diag("stalled after %lu records; the test ended before the kernel queue was full (%lu of %lu bytes)",
                 count, bytes, static_cast<unsigned long>(ds.msg_qbytes));
            return;
        }
        timespec pause{0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    diag("stalled after %lu records until the kernel queue was full (%lu of %lu bytes in %lu records)", count,
         bytes, static_cast<unsigned long>(ds.msg_qbytes), records);
}

}  // namespace tolmk

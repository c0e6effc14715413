/*
 * Reads records in a loop that blocks while the test lives and drains without blocking once it has
 * ended. run prints each record, then calls checkpoint, which may stall or remove the queue, and
 * then hands the record to replies_. All of them go by count_, the number of records read so far.
 * A signal that interrupts msgrcv sends the loop back to ask child_.done() again, and run calls
 * child_.acknowledge() before it returns, whichever way it ends.
 */
#include "reader.h"

#include <errno.h>
#include <string.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "diag.h"
#include "format.h"
#include "libtest/testinfo.h"

namespace tolmk {

namespace {

// Room for far more than a record's text, so that an oversized record is
// seen for what it is (MSG_NOERROR cuts only beyond this).
constexpr size_t receive_size = 65536;

// Monotonic, so that setting the system's clock cannot stretch or cut the settle time in stall.
double seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

void Reader::print(const char* line, size_t len) {
    // After a failed write run still empties the queue, so the test is not held up in msgsnd.
    if (output_failed_) return;
    while (len > 0) {
        ssize_t w = write(1, line, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            diag("cannot write records to standard output: %s; reading on without printing",
                 w < 0 ? strerror(errno) : "nothing written");
            output_failed_ = true;
            return;
        }
        line += w;
        len -= static_cast<size_t>(w);
    }
}

void Reader::run() {
    const int q = kernel_.kernel_queue();
    // count_ is 0 here, so "--stall 0" acts before the first record is read.
    if (q < 0 || !checkpoint()) {
        child_.acknowledge();
        return;
    }
    std::vector<char> buf(sizeof(long) + receive_size);
    for (;;) {
        // Once the test has ended nothing blocks: what is left is drained.
        bool ending = child_.done();
        if (ending) child_.acknowledge();
        // Type 0 takes the oldest record of any type. done() was asked before this call, so ENOMSG
        // while ending means that nothing sent before the end is left.
        ssize_t n = msgrcv(q, buf.data(), receive_size, 0, MSG_NOERROR | (ending ? IPC_NOWAIT : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOMSG && ending) break;
            if (errno == EIDRM || errno == EINVAL)
                diag("the kernel queue was removed by someone else after %lu records; no more can be read", count_);
            else
                diag("reading the kernel queue failed after %lu records: %s", count_, strerror(errno));
            break;
        }
        long type = 0;
        memcpy(&type, buf.data(), sizeof type);
        std::string_view text(buf.data() + sizeof type, static_cast<size_t>(n));
        ++count_;
        if (text.size() > static_cast<size_t>(KMSG_TEXT))
            diag("record %lu carries %zu bytes of text%s, more than a record's %d", count_, text.size(),
                 text.size() == receive_size ? " or more" : "", KMSG_TEXT);
        std::string line = format_record(type, text);
        print(line.data(), line.size());
        // The answer is kept until replies_ has seen the record, so that the record that brings on
        // the removal can still trigger the replies.
        bool go_on = checkpoint();
        replies_.on_record(count_, text);
        if (!go_on) break;
    }
    child_.acknowledge();
}

bool Reader::checkpoint() {
    if (options_.stall_after && *options_.stall_after == count_) stall();
    if (options_.remove_queue_after && *options_.remove_queue_after == count_) {
        struct msqid_ds ds {};
        unsigned long unread = msgctl(kernel_.kernel_queue(), IPC_STAT, &ds) == 0 ? ds.msg_qnum : 0;
        kernel_.remove_kernel_queue();
        diag("removed the kernel queue after %lu records, %lu more unread on it", count_, unread);
        return false;
    }
    return true;
}

void Reader::stall() {
    const int q = kernel_.kernel_queue();
    // Full: a record of the largest size would not fit, so a sending test
    // waits in msgsnd; settled: nothing has changed for a while, so it is
    // waiting rather than about to fill the last gap.
    constexpr double settle = 0.05;
    // No real status has these values, so the first round counts as a change and starts the settle
    // time.
    unsigned long bytes = ~0UL, records = ~0UL;
    double changed = seconds();
    struct msqid_ds ds {};
    for (;;) {
        if (msgctl(q, IPC_STAT, &ds) != 0) {
            diag("stall after %lu records: cannot read the kernel queue's status: %s", count_, strerror(errno));
            return;
        }
        if (ds.msg_cbytes != bytes || ds.msg_qnum != records) {
            bytes = ds.msg_cbytes;
            records = ds.msg_qnum;
            changed = seconds();
        }
        // With 16384 bytes allowed and a text of 1096, 15288 bytes in use leave room for exactly
        // one more record and 15289 count as full. The number of records has the same bound, which
        // matters when their texts are empty.
        bool full = ds.msg_qbytes < bytes + KMSG_TEXT || records + 1 > ds.msg_qbytes;
        if (full && seconds() - changed >= settle) break;
        if (child_.done()) {
            diag("stalled after %lu records; the test ended before the kernel queue was full (%lu of %lu bytes)",
                 count_, bytes, static_cast<unsigned long>(ds.msg_qbytes));
            return;
        }
        timespec pause{0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    diag("stalled after %lu records until the kernel queue was full (%lu of %lu bytes in %lu records)", count_,
         bytes, static_cast<unsigned long>(ds.msg_qbytes), records);
}

}  // namespace tolmk

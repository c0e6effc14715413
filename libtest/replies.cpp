// The reply queue: records the suite kernel addresses to this test (type word
// = the test's process id) on a System V queue of their own. On SIGUSR2 the
// handler takes every reply waiting for this process off the queue, oldest
// first, and hands each to the test's msg_callback.
//
// The handler runs in signal context and reports through tolm_message. The
// message path holds SIGUSR2 back while it builds and delivers a line, so the
// handler never runs in the middle of a line of the interrupted flow.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "internal.h"
#include "libtest/testinfo.h"
#include "platform.h"

char* kmsgp = nullptr;
// No queue yet: -1 is never a valid queue id, so a status read made before
// the set-up fails instead of reading some other queue.
int kmsgqid = -1;

namespace {

const int msgget_kflag = 0x3b0;  // IPC_CREAT | 0660
const int msgrcv_kflag = 0x800;  // IPC_NOWAIT: a receive never waits
static_assert(msgget_kflag == (IPC_CREAT | 0660));
static_assert(msgrcv_kflag == IPC_NOWAIT);

const char* const pid_file = kernel_protocol::PID_PATH;

// Set when the queue under the reply key is someone else's: no reply is
// taken from it, and SIGUSR2 reads nothing.
bool queue_refused = false;

// msgrcv that goes on when a signal interrupts it.
ssize_t receive(void* buf, size_t size, long type, int more_flags = 0) {
    ssize_t n;
    do {
        n = msgrcv(kmsgqid, buf, size, type, msgrcv_kflag | more_flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

int own_queue(const struct ipc_perm& perm) {
    return trusted_owner(perm.uid) && trusted_owner(perm.cuid) && (perm.mode & 0007) == 0 ? 1 : 0;
}

void receive_msgque_init() {
    kmsgp = static_cast<char*>(malloc(static_cast<size_t>(kmsgsiz) + 15));
    if (kmsgp == nullptr) tolm_message(9862, ERROR, nullptr, 0, libmsg(6020), strerror(errno));

    tolm_sigset(SIGUSR2, receive_message_all);

    // A missing pid file is not an error: the queue is then made under the
    // key -1, which the suite kernel expects as well.
    key_t key = ftok(pid_file, kernel_protocol::REPLY_QUEUE_LETTER);
    queue_refused = false;
    kmsgqid = msgget(key, msgget_kflag);
    if (kmsgqid < 0) tolm_message(9863, ERROR, nullptr, 0, libmsg(6030), strerror(errno));

    // The key is easy to guess: a queue another user made under it first
    // would let them forge replies or read them. Only a queue of root or of
    // this user, closed to others, is read.
    struct msqid_ds status {};
    if (kmsgqid >= 0 && (msgctl(kmsgqid, IPC_STAT, &status) != 0 || !own_queue(status.msg_perm))) {
        queue_refused = true;
        char name[32];
        snprintf(name, sizeof name, "0x%08x", static_cast<unsigned>(key));
        tolm_message(0, WARNING, nullptr, 0, libmsg(4033), name);
    }
}

void receive_message_all(int) {
    HandlerScope in_handler;
    // The interrupted flow may be about to read errno.
    int saved_errno = errno;
    if (kmsgp == nullptr) return;  // set-up failed and the test went on
    if (queue_refused) return;      // not a queue to take replies from

    struct msqid_ds status {};
    if (msgctl(kmsgqid, IPC_STAT, &status) != 0) {
        tolm_message(9864, ERROR, nullptr, 0, libmsg(6040), strerror(errno));
        // Run-on-error let the report return: without a status there is
        // nothing to count attempts by.
        errno = saved_errno;
        return;
    }
    // msg_qnum counts the replies of every process: an upper bound on the
    // replies for this one.
    long self = getpid();
    for (msgqnum_t attempt = 0; attempt < status.msg_qnum; ++attempt) {
        if (receive(kmsgp, 0, self) >= 0) continue;  // empty reply: taken off, not passed on
        if (errno != E2BIG) break;                   // nothing left for this process
        receive_message();
    }
    errno = saved_errno;
}

int receive_message() {
    memset(kmsgp, 0, static_cast<size_t>(kmsgsiz));
    // MSG_NOERROR: a reply longer than the receive is taken off the queue
    // cut to its first kmsgsiz bytes. Without it the receive fails with
    // E2BIG, the reply stays first in line, and every reply for this test
    // behind it is never read.
    ssize_t n = receive(kmsgp, static_cast<size_t>(kmsgsiz), getpid(), MSG_NOERROR);
    if (n < 0) {
        tolm_message(0, WARNING, nullptr, 0, libmsg(4010), strerror(errno));
        return -1;
    }
    // A text of the full record size has no NUL of its own inside the
    // cleared part; the buffer has room for one after the longest text.
    kmsgp[8 + n] = '\0';
    int64_t type;
    memcpy(&type, kmsgp, sizeof type);
    return msg_callback(type, kmsgp + 8);
}

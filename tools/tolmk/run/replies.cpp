/*
 * Sends the command line's reply batch to the test once a record triggers it, then signals the
 * test. The reader's thread calls on_record for each record it has read; the first match sets
 * sent_ and runs send. When reading is over, report reads the same sent_ to say whether a
 * requested batch stayed unsent.
 */
#include "run/replies.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/msg.h>
#include <unistd.h>

#include <vector>

#include "common/diag.h"
#include "libtest/kernel_protocol.h"

namespace tolmk {

// Size 12 gives "012345678901", so a test can tell from the last digit where a text was cut; size
// 0 gives an empty text.
std::string sized_text(size_t size) {
    std::string text(size, '0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('0' + i % 10);
    return text;
}

void Replies::on_record(unsigned long n, std::string_view text) {
    if (sent_ || !options_.sends_replies()) return;
    if (options_.reply_when && text.find(*options_.reply_when) == std::string_view::npos) return;
    // Set before sending, so a batch that fails in part is not tried again on a later record.
    sent_ = true;
    send(n);
}

void Replies::send(unsigned long n) {
    const int q = kernel_.reply_queue();
    const long test = child_.pid();
    size_t done = 0;
    std::vector<char> record;
    for (size_t i = 0; i < options_.replies.size(); ++i) {
        const Reply& r = options_.replies[i];
        // The message type is the addressee's pid. Kind::other uses tolmk's own pid, so a test
        // that receives by its own pid does not get that reply.
        long type = r.kind == Reply::Kind::other ? static_cast<long>(getpid()) : test;
        std::string text = r.kind == Reply::Kind::sized ? sized_text(r.size) : r.text;
        // A System V message is a long type followed by the text, and msgsnd is given the text's
        // length alone: with an 8-byte long, a 5-byte text makes a 13-byte buffer and a size of 5.
        record.assign(sizeof type + text.size(), '\0');
        memcpy(record.data(), &type, sizeof type);
        memcpy(record.data() + sizeof type, text.data(), text.size());
        if (msgsnd(q, record.data(), text.size(), IPC_NOWAIT) == 0) {
            ++done;
            continue;
        }
        int err = errno;
        diag("reply %zu (%zu bytes) not sent: %s%s", i + 1, text.size(), strerror(err),
             err == EINVAL && text.size() > static_cast<size_t>(kernel_protocol::TEXT_SIZE) ? " (more than the system's msgmax?)"
             : err == EAGAIN                                               ? " (the reply queue is full)"
                                                                           : "");
    }
    // Signalled after the loop, so the replies that could be sent are already queued when the
    // test's handler runs. The signal goes out even when none was sent.
    bool signalled = child_.signal(SIGUSR2);
    if (options_.signal_only)
        diag("after record %lu: %s SIGUSR2 to the test (pid %ld)", n, signalled ? "sent" : "could not send", test);
    else
        diag("after record %lu: sent %zu of %zu replies, then %s SIGUSR2 to the test (pid %ld)", n, done,
             options_.replies.size(), signalled ? "sent" : "could not send", test);
}

void Replies::report() const {
    if (sent_ || !options_.sends_replies()) return;
    if (options_.reply_when)
        diag("no record contained \"%s\": no replies and no SIGUSR2 were sent", options_.reply_when->c_str());
    else
        diag("the test sent no record: no replies and no SIGUSR2 were sent");
}

}  // namespace tolmk

// The reply batch of the command line: sent once, when its trigger record
// has been read, on the reply queue in the order given, followed by one
// SIGUSR2 to the test. Sends never wait (IPC_NOWAIT): a full reply queue
// must not stop the reading of the kernel queue, on which the test may be
// waiting; a reply that cannot be sent is reported and the rest go on.
#ifndef TOLMK_RUN_REPLIES_H
#define TOLMK_RUN_REPLIES_H

#include <string>
#include <string_view>

#include "run/options.h"
#include "session/child_process.h"
#include "session/kernel.h"

namespace tolmk {

// The text of a --reply-size reply: size bytes, byte i the digit i mod 10.
std::string sized_text(size_t size);

class Replies {
public:
    Replies(const Options& options, Kernel& kernel, ChildProcess& child)
        : options_(options), kernel_(kernel), child_(child) {}

    // Record number n (from 1) with its text has been read and printed.
    void on_record(unsigned long n, std::string_view text);
    // At the end: says so when a batch was asked for and never sent.
    void report() const;

private:
    void send(unsigned long n);

    const Options& options_;
    Kernel& kernel_;
    ChildProcess& child_;
    bool sent_ = false;
};

}  // namespace tolmk

#endif

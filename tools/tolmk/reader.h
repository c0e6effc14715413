// The record reader: takes every record off the kernel queue in arrival
// order, prints it on standard output (format.h), and after each record
// applies the fault options and the reply trigger, in this order: stall,
// queue removal, replies. It reads until the test has ended and the queue
// is empty, or until the queue is gone. Runs in the thread that the
// supervisor wakes (child.h).
#ifndef TOLMK_READER_H
#define TOLMK_READER_H

#include <stddef.h>

#include "child.h"
#include "kernel.h"
#include "options.h"
#include "replies.h"

namespace tolmk {

class Reader {
public:
    Reader(const Options& options, Kernel& kernel, Child& child, Replies& replies)
        : options_(options), kernel_(kernel), child_(child), replies_(replies) {}

    void run();
    unsigned long count() const { return count_; }
    // Some record could not be written to standard output.
    bool output_failed() const { return output_failed_; }

private:
    bool checkpoint();  // false: stop reading
    void stall();
    void print(const char* line, size_t len);

    const Options& options_;
    Kernel& kernel_;
    Child& child_;
    Replies& replies_;
    unsigned long count_ = 0;
    bool output_failed_ = false;
};

}  // namespace tolmk

#endif

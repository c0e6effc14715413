// The fault options of "tolmk PROGRAM" that act on the kernel queue while
// records are read: --stall N (stop reading until the queue is full) and
// --remove-queue-after N. checkpoint() runs on the record reader's thread
// after record N has been printed (and once with 0 before the first).
#ifndef TOLMK_RUN_FAULTS_H
#define TOLMK_RUN_FAULTS_H

#include <functional>

#include "run/options.h"
#include "session/kernel.h"

namespace tolmk {

class Faults {
public:
    // ending: whether the test has ended (a stall then stops waiting).
    Faults(const Options& options, Kernel& kernel, std::function<bool()> ending)
        : options_(options), kernel_(kernel), ending_(std::move(ending)) {}

    // After `count` records: false when reading must stop (the queue was
    // removed).
    bool checkpoint(unsigned long count);

private:
    void stall(unsigned long count);

    const Options& options_;
    Kernel& kernel_;
    std::function<bool()> ending_;
};

}  // namespace tolmk

#endif

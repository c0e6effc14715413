// The verdict table that ends a sweep: one row per processor (class,
// verdict, rounds, exit code and its meaning, passes, first ERROR or FATAL
// text), detail lines under a row (why, miscompare summary, last record of
// a hung round, retests, kernel-log evidence, kept files), and a footer
// that counts the classes and names the faulty and untested processors.
// Pure.
#ifndef TOLMK_SWEEP_TABLE_H
#define TOLMK_SWEEP_TABLE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "round.h"
#include "verdict.h"

namespace tolmk {

struct SweepCounts {
    uint64_t records = 0;
    uint64_t unattributed = 0;
    int stop_signal = 0;                 // the signal that interrupted the sweep, or 0
    std::vector<KernelLine> host_kernel;  // hardware-error lines naming no processor swept (the first few)
    uint64_t host_kernel_count = 0;
    double timeout = 0;
};

std::string verdict_table(const std::vector<Processor>& all, const std::vector<Verdict>& verdicts,
                          const SweepCounts& counts);

}  // namespace tolmk

#endif

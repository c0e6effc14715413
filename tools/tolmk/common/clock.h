// Seconds on the monotonic clock, for deadlines and intervals that a
// change of the wall clock must not move. Safe anywhere, signal handlers
// included.
#ifndef TOLMK_COMMON_CLOCK_H
#define TOLMK_COMMON_CLOCK_H

#include <time.h>

namespace tolmk {

inline double seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace tolmk

#endif

// Seconds on the monotonic clock, for deadlines and intervals that a
// change of the wall clock must not move; the wall clock, for what is shown
// as a time of day. Safe anywhere, signal handlers included.
#ifndef TOLMK_COMMON_CLOCK_H
#define TOLMK_COMMON_CLOCK_H

#include <time.h>

namespace tolmk {

inline double seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline timespec wall_clock() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

inline double wall_seconds(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Now, in Unix time.
inline double wall_now() { return wall_seconds(wall_clock()); }

}  // namespace tolmk

#endif

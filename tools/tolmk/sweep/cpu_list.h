// Processor lists in the usual form: numbers and ranges joined by commas
// ("0-3,8"), as /sys/devices/system/cpu/online and --cpus write them.
// Pure functions.
#ifndef TOLMK_SWEEP_CPU_LIST_H
#define TOLMK_SWEEP_CPU_LIST_H

#include <string>
#include <string_view>
#include <vector>

namespace tolmk {

// Highest processor number a list may name.
constexpr int max_cpu = 65535;

// Parses a list, each number from 0 to max_cpu; overlaps merge. A trailing
// newline is allowed. The result is ascending without repeats. False with
// a one-line reason in error when it is not a list.
bool parse_cpu_list(std::string_view text, std::vector<int>& out, std::string& error);

// The same list written back in its shortest form ("0-3,8").
std::string format_cpu_list(const std::vector<int>& cpus);

}  // namespace tolmk

#endif

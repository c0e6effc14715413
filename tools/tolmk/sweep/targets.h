// What the sweep runs and where: the program (named, or the zarvel beside
// this tolmk) and the processors (chosen, or every online one).
#ifndef TOLMK_SWEEP_TARGETS_H
#define TOLMK_SWEEP_TARGETS_H

#include <optional>
#include <string>
#include <vector>

namespace tolmk {

// The path of the program to run: the one named, looked up as execvp
// looks it up (in PATH when the name has no '/', in the C library's
// default path when PATH is unset), or the zarvel beside this tolmk
// (/proc/self/exe). Empty with a reason when there is none.
std::string find_program(const std::optional<std::string>& named, std::string& error);

// The processors /sys/devices/system/cpu/online lists. False with a
// reason when it cannot be read.
bool online_cpus(std::vector<int>& cpus, std::string& error);

}  // namespace tolmk

#endif

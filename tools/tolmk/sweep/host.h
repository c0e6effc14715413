// What the sweep's JSON header tells of the machine: host name, machine
// id, kernel release, processor model and microcode where the system tells
// them (empty where it does not). Read once, at the start.
#ifndef TOLMK_SWEEP_HOST_H
#define TOLMK_SWEEP_HOST_H

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

namespace tolmk {

struct HostFacts {
    std::string host;
    std::string machine_id;
    std::string kernel;
    std::string cpu_model;
    std::string microcode;
};

HostFacts read_host_facts();

// The value of the first "key : value" line of a /proc/cpuinfo text whose
// key is key, or empty.
std::string cpuinfo_field(std::string_view cpuinfo, std::string_view key);

// The memory the sweep may still use: MemAvailable (/proc/meminfo), and
// under a memory cgroup the least room (memory.max less memory.current,
// or version 1's memory.limit_in_bytes less memory.usage_in_bytes) of its
// cgroup and of every cgroup above it. None when nothing can be read.
std::optional<uint64_t> memory_room();
// The pieces, pure: MemAvailable of a /proc/meminfo text in bytes; the
// cgroup path of a /proc/self/cgroup text (its "0::" line, or with a
// controller the version 1 line that lists it); the room of a limit and
// a usage text ("max": no limit).
std::optional<uint64_t> meminfo_available(std::string_view meminfo);
std::optional<std::string> cgroup_path(std::string_view proc_self_cgroup, std::string_view controller = {});
std::optional<uint64_t> cgroup_room(std::string_view max, std::string_view current);

// The memory one instance needs with a pattern of pattern_bytes: its
// work files in the private /tmp (which lives in memory) and the pattern
// zarvel holds, measured at about 3.3 times the pattern, and the program
// itself.
uint64_t instance_memory_bytes(uint64_t pattern_bytes);

}  // namespace tolmk

#endif

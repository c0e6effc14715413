// What the sweep's JSON header tells of the machine: host name, machine
// id, kernel release, processor model and microcode where the system tells
// them (empty where it does not). Read once, at the start.
#ifndef TOLMK_SWEEP_HOST_H
#define TOLMK_SWEEP_HOST_H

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

}  // namespace tolmk

#endif

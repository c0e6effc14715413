// Which processors the check tests and keeps on record. With no CPUS, the
// processors its cpuset and affinity allow (sched_getaffinity), never
// others; processors CPUS names outside them are refused. A processor no
// longer tested leaves the state (and so the metrics): at once when it is
// online but no longer in CPUS or allowed, after a while when it is
// offline; one with a fault on record stays until --clear.
#ifndef TOLMK_HEALTHCHECK_NODE_CPUS_H
#define TOLMK_HEALTHCHECK_NODE_CPUS_H

#include <string>
#include <vector>

#include "state.h"

namespace tolmk::healthcheck {

// The processors this process may run on; empty when they cannot be read.
std::vector<int> allowed_cpus();
// /sys/devices/system/cpu/online; empty when it cannot be read.
std::vector<int> online_cpus();

// wanted split into those allowed and those refused (both ascending).
void split_cpus(const std::vector<int>& wanted, const std::vector<int>& allowed, std::vector<int>& in,
                std::vector<int>& refused);

struct Dropped {
    int cpu;
    std::string why;  // "no longer among the processors tested", "offline since ..."
};
// Drops from s every processor that is not in target, except one with a
// fault on record: an online one at once; an offline one when its newest
// good or fault verdict is forget_offline seconds old or more (or it has
// none). Returns what it dropped, ascending.
std::vector<Dropped> drop_untested_cpus(State& s, const std::vector<int>& target, const std::vector<int>& online,
                                        double now, unsigned long forget_offline);

}  // namespace tolmk::healthcheck

#endif

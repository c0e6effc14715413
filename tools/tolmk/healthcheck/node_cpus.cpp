/*
 * Reads which processors the process may use and which are online, then sorts lists and the state
 * by them. The two readers return ascending lists or, on failure, empty ones. split_cpus() and
 * drop_untested_cpus() look processors up by binary search, so the lists they search must be
 * ascending.
 */
#include "node_cpus.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "common/read_file.h"
#include "sweep/cpu_list.h"

namespace tolmk::healthcheck {

std::vector<int> allowed_cpus() {
    // Large enough for max_cpu processors.
    const size_t bytes = CPU_ALLOC_SIZE(max_cpu + 1);
    // Sized at run time, since a plain cpu_set_t ends at 1024 processors; the _S macros need the
    // same byte count throughout.
    cpu_set_t* set = CPU_ALLOC(max_cpu + 1);
    std::vector<int> out;
    if (set == nullptr) return out;
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0)
        for (int c = 0; c <= max_cpu; ++c)
            if (CPU_ISSET_S(c, bytes, set)) out.push_back(c);
    CPU_FREE(set);
    return out;
}

std::vector<int> online_cpus() {
    std::vector<int> out;
    int fd = open("/sys/devices/system/cpu/online", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::string text, why;
    read_up_to(fd, text, 64 * 1024);
    close(fd);
    // A parse that fails part way may have filled some of out, so it is emptied: a partial list
    // would pass for the whole.
    if (!parse_cpu_list(text, out, why)) out.clear();
    return out;
}

void split_cpus(const std::vector<int>& wanted, const std::vector<int>& allowed, std::vector<int>& in,
                std::vector<int>& refused) {
    // Cleared before wanted is read, so neither output may be the same vector as wanted. With
    // wanted 0,2,9 and allowed 0-3, in gets 0,2 and refused gets 9.
    in.clear();
    refused.clear();
    for (int c : wanted) (std::binary_search(allowed.begin(), allowed.end(), c) ? in : refused).push_back(c);
}

std::vector<Dropped> drop_untested_cpus(State& s, const std::vector<int>& target, const std::vector<int>& online,
                                        double now, unsigned long forget_offline) {
    std::vector<Dropped> dropped;
    for (auto it = s.cpus.begin(); it != s.cpus.end();) {
        const int cpu = it->first;
        const CpuRecord& r = it->second;
        if (r.faulty() || std::binary_search(target.begin(), target.end(), cpu)) {
            ++it;
            continue;
        }
        std::string why;
        // When the online list could not be read it is empty, and every processor takes the
        // offline path, where a recent verdict keeps it.
        if (std::binary_search(online.begin(), online.end(), cpu)) {
            why = "no longer among the processors tested";
        } else {
            const double newest = std::max(r.good, r.fault);
            // With forget_offline 600 and now 1000, a verdict at 401 is 599 s old and stays; one
            // at 400 is 600 s old and goes.
            if (newest > 0 && now - newest < static_cast<double>(forget_offline)) {
                ++it;
                continue;
            }
            why = newest > 0 ? "offline, no verdict for " + std::to_string(static_cast<long>(now - newest)) + " s"
                             : "offline, never tested";
        }
        dropped.push_back({cpu, why});
        // erase() returns the next entry and ends r's life, so the reason is made before it and
        // the loop has no step of its own.
        it = s.cpus.erase(it);
    }
    return dropped;
}

}  // namespace tolmk::healthcheck

/*
 * Answers the gate's questions from facts and settings handed in, with no call to Slurm and no
 * file touched. The last two functions are a pair: the lines format_last_good writes are the ones
 * parse_last_good reads back.
 */
#include "gate.h"

#include <stdlib.h>

#include "common/lines.h"
#include "common/numbers.h"

namespace tolmk::healthcheck {

std::string gate_reason_to_ask(const GateFacts& f) {
    if (!f.state_read) return "the state could not be read";
    if (f.fault_on_record) return "a fault on record";
    // A drain of its own with no clean sweep since gives no reason to ask: there is nothing to
    // resume yet.
    if (f.our_drain && f.clean_since_drain) return "a drain of its own, clean since";
    return "";
}

bool marks_show_allocations(const SlurmConf& conf, bool marks_directory_present) {
    return marks_directory_present && !conf.get("Prolog").empty() && has_conf_flag(conf.get("PrologFlags"), "Alloc");
}

double sweep_spread(const SlurmConf& conf) {
    if (has_conf_flag(conf.get("HealthCheckNodeState"), "CYCLE")) return 0;
    auto interval = parse_number<unsigned long>(conf.get("HealthCheckInterval", "0"), 0, 1000000);
    if (!interval) return 0;
    // An interval of 30 gives 30 s, one of 300 gives 60 s.
    return static_cast<double>(std::min<unsigned long>(*interval, 60));
}

std::string format_last_good(const LastGood& g) {
    std::string out;
    if (!g.prom.empty()) out += "prom=" + g.prom + "\n";
    if (!g.said.empty()) out += "said=" + g.said + "\n";
    return out;
}

LastGood parse_last_good(std::string_view text) {
    LastGood g;
    for (size_t at = 0; at < text.size();) {
        std::string_view line = next_line(text, at);
        // The slash is matched but kept in the value, so prom ends up empty or absolute; a
        // relative path is skipped.
        if (line.rfind("prom=/", 0) == 0) g.prom = std::string(line.substr(5));
        if (line.rfind("said=", 0) == 0) g.said = std::string(line.substr(5));
    }
    return g;
}

}  // namespace tolmk::healthcheck

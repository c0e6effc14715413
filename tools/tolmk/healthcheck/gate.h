// The gate's local-first decisions: what it knows without slurmctld (its
// state, the step daemons' sockets, the prolog's allocation marks, whether
// a sweep is due) decides whether it must read the node's record at all,
// so that a gate call with nothing to change makes no call. Also what the
// check remembers of its last good settings: the metrics file a run whose
// settings were refused still writes its exit code to, and the overrides
// already said. Decisions are pure.
#ifndef TOLMK_HEALTHCHECK_GATE_H
#define TOLMK_HEALTHCHECK_GATE_H

#include <string>
#include <string_view>

#include "slurm_conf.h"

namespace tolmk::healthcheck {

struct GateFacts {
    bool state_read = true;         // the state could be read
    bool fault_on_record = false;
    bool our_drain = false;         // the state says this check drained the node
    bool clean_since_drain = false;  // a sweep ran to its end after that drain
};
// Why the gate must read the node's record: "" when it need not.
std::string gate_reason_to_ask(const GateFacts& f);

// Whether the prolog's marks show every allocation (a job without a step
// too): a Prolog run at allocation (PrologFlags=Alloc) has made the marks'
// directory. Then a sweep needs no call to know the node is free.
bool marks_show_allocations(const SlurmConf& conf, bool marks_directory_present);

// How long, at most, a detached sweep spreads its start (and its one call)
// over: slurmd runs every node's check in the same second unless
// HealthCheckNodeState has CYCLE, so without it the sweeps started by one
// round of gates are spread over HealthCheckInterval (at most 60 s).
double sweep_spread(const SlurmConf& conf);

// The record of the last good settings in the state directory
// (healthcheck.last, root's alone): "prom=PATH" and "said=TEXT" lines.
struct LastGood {
    std::string prom;  // the metrics file of the last run whose settings were good
    std::string said;  // the overrides last said in the log
};
constexpr const char* last_good_file = "healthcheck.last";
std::string format_last_good(const LastGood& g);
LastGood parse_last_good(std::string_view text);

}  // namespace tolmk::healthcheck

#endif

// The parts of the prolog, epilog and --clear that need no node: Slurm's
// own drain reasons after a failed prolog, PrologEpilogTimeout from
// slurm.conf, the epilog's verdicts (a hang or crash it had no time to
// retest is left for a later sweep), whether its sweep is due, and who
// clears. Pure but for clearer() (the environment and /proc/self).
#ifndef TOLMK_HEALTHCHECK_EPILOG_H
#define TOLMK_HEALTHCHECK_EPILOG_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"
#include "sweep/command.h"

namespace tolmk::healthcheck {

// A reason slurmctld sets by itself when a prolog fails; with a fault on
// record the node is zarvel's, and its reason goes back on.
bool slurm_prolog_reason(std::string_view reason);

// PrologEpilogTimeout=N of slurm.conf's text, as the slurm.conf reader
// reads it (slurm_conf.h); none when unset or unreadable.
std::optional<unsigned long> prolog_epilog_timeout(std::string_view slurm_conf);

// The epilog's sweep cannot retest: a hang or a crash is "not retested: no
// time left" (the next gate's or timer's sweep retests it); data and
// zero-register errors stay faults.
void defer_hangs(SweepResult& r);
constexpr const char* no_time_left = "not retested: no time left";

// Whether any of cpus has no good or fault verdict within every seconds of
// now.
bool epilog_due(const State& s, const std::vector<int>& cpus, double now, unsigned long every);

// Who runs --clear: SUDO_USER when it is a plain name, else the login uid's
// name (/proc/self/loginuid), else "uid N" of the process.
std::string clearer();

}  // namespace tolmk::healthcheck

#endif

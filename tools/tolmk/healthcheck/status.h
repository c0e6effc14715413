// zarvel-healthcheck --status: the node's state as an operator reads it
// (a table) or a script does (--json): per processor its newest verdict and
// age, the fault on record with its evidence (clean sweeps since), whether
// zarvel drained the node, the clears, and the jobs that may have been
// affected: those allocated here (still, or until after) the last good
// verdict of a processor now faulty, on that processor where their
// processors are known. Newest first, at most max_jobs, then "and N more".
// Pure.
#ifndef TOLMK_HEALTHCHECK_STATUS_H
#define TOLMK_HEALTHCHECK_STATUS_H

#include <string>
#include <vector>

#include "alloc.h"
#include "state.h"

namespace tolmk::healthcheck {

// The ids of the jobs that may have been affected, newest first, at most
// limit; more: how many were left out.
std::vector<std::string> affected_jobs(const State& s, const std::vector<JobRecord>& jobs, size_t limit,
                                       size_t& more);

std::string status_text(const State& s, const std::vector<JobRecord>& jobs, double now);
std::string status_json(const State& s, const std::vector<JobRecord>& jobs, double now);

// "2027-01-04T09:40:00Z"; "-" for 0.
std::string utc_text(double t);

}  // namespace tolmk::healthcheck

#endif

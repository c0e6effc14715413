// The allocation marks the prolog leaves (PrologFlags=Alloc runs it when a
// job is allocated, for one without a step too): /run/zarvel/alloc/JOBID,
// removed by the epilog. A mark present means a job is allocated here.
// Read without a call to slurmctld.
#ifndef TOLMK_HEALTHCHECK_ALLOC_H
#define TOLMK_HEALTHCHECK_ALLOC_H

#include <string>
#include <string_view>
#include <vector>

namespace tolmk::healthcheck {

constexpr const char* alloc_dir = "/run/zarvel/alloc";

// A mark's name: a job id (digits, or JOB_TASK / JOB+OFFSET forms kept to
// digits, '_' and '+').
bool alloc_mark_name(std::string_view name);

bool allocation_present();
std::vector<std::string> allocated_jobs();
// The same, of the marks in dir.
std::vector<std::string> allocated_jobs_in(const std::string& dir);

}  // namespace tolmk::healthcheck

#endif

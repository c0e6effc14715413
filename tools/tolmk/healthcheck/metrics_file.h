// The health check's metrics file, made from the state alone: whatever a
// run did (swept, found the lock busy, only gated), the file carries the
// newest verdict of every processor on record and the last sweep that ran
// to its end, so no series disappears or goes back; plus the run's own
// series. Every value is a gauge; the families and the writer are the
// sweep's (sweep/metrics.h). Pure.
//
//   zarvel_cpu_fault{cpu}                     1 while a fault is on record, else 0
//   zarvel_cpu_tested{cpu}                    1 when its newest verdict is good or fault
//   zarvel_cpu_verdict_timestamp_seconds{cpu} its newest good or fault verdict (Unix time)
//   zarvel_cpu_passes{cpu,subtest}, zarvel_cpu_rounds{cpu},
//   zarvel_cpu_kernel_hardware_errors{cpu}    from its newest sweep
//   zarvel_sweep_processors{class}, zarvel_sweep_host_fault, zarvel_sweep_exit_status,
//   zarvel_sweep_sandbox{kind} (1 for private or host, 0 for the other),
//   zarvel_sweep_last_run_timestamp_seconds, zarvel_sweep_duration_seconds
//                                             the last sweep that ran to its end
//   zarvel_healthcheck_verdict_age_seconds    age of the newest verdict when written
//   zarvel_healthcheck_last_run_timestamp_seconds, zarvel_healthcheck_exit_code
//                                             this run
#ifndef TOLMK_HEALTHCHECK_METRICS_FILE_H
#define TOLMK_HEALTHCHECK_METRICS_FILE_H

#include <string>

#include "state.h"

namespace tolmk::healthcheck {

std::string metrics_file_text(const State& s, double now, int exit_code);

}  // namespace tolmk::healthcheck

#endif

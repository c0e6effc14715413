// The sweep's metrics in the text format of node_exporter's textfile
// collector: HELP and TYPE for every family, each series once, no time
// stamps. The families (fleet health checks read them by these names):
//   zarvel_cpu_fault{cpu}                  1 with a fault, else 0 (processors tested)
//   zarvel_cpu_tested{cpu}                 1 tested, 0 not tested (every processor swept)
//   zarvel_cpu_passes{cpu,subtest}   passes done in the sweep's rounds
//   zarvel_cpu_rounds{cpu}                 rounds run
//   zarvel_cpu_kernel_hardware_errors{cpu} hardware-error lines of the kernel log naming it
//   zarvel_sweep_processors{class}         processors per class
//   zarvel_sweep_host_fault                1 when the evidence points at the host
//   zarvel_sweep_exit_status               the sweep's exit status
//   zarvel_sweep_sandbox{kind}             1 for the kind it ran in (private, host), 0 for the other
//   zarvel_sweep_last_run_timestamp_seconds  when the sweep ended (Unix time)
//   zarvel_sweep_duration_seconds          how long it took
// Pure.
#ifndef TOLMK_SWEEP_METRICS_H
#define TOLMK_SWEEP_METRICS_H

#include <string>
#include <vector>

#include "round.h"
#include "verdict.h"

namespace tolmk {

struct MetricsFacts {
    double end_time = 0;  // Unix time
    double duration = 0;  // seconds
    int exit_status = 0;
    std::string sandbox = "host";  // or "private" (sandbox.h)
};

std::string metrics_text(const std::vector<Processor>& all, const std::vector<Verdict>& verdicts,
                         const MetricsFacts& m);

// Pieces of the format, for other files of the same families (the health
// check's): a label value with backslash, double quote and newline escaped;
// the HELP and TYPE lines of a family.
std::string metric_label(const std::string& v);
void metric_family(std::string& out, const char* name, const char* type, const char* help);

}  // namespace tolmk

#endif

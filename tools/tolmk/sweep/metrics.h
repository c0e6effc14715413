// The metrics in the text format of node_exporter's textfile collector:
// HELP and TYPE for every family, each series once, no time stamps, every
// value a gauge. One writer for both files of these families: the sweep's
// --prom (from its processors and verdicts) and the health check's
// metrics file (from its state, metrics_file.h). Each fills MetricsData;
// the families' names and HELP texts are in metric_families alone.
// Pure.
#ifndef TOLMK_SWEEP_METRICS_H
#define TOLMK_SWEEP_METRICS_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "round.h"
#include "verdict.h"

namespace tolmk {

// Every metric family, once, in the order a file has them. docs/fleet.md and
// the man pages list them (a unit test holds them together).
enum class Family {
    cpu_fault,              // {cpu} 1 while a fault is on record (the sweep: it found one), else 0
    cpu_tested,             // {cpu} 1 when its newest verdict is good or fault
    cpu_verdict_timestamp,  // {cpu} its newest good or fault verdict (the health check's)
    cpu_passes,             // {cpu,subtest} passes done
    cpu_rounds,             // {cpu} rounds run
    cpu_kernel,             // {cpu} hardware-error lines of the kernel log naming it
    sweep_processors,       // {class} processors per verdict class
    sweep_host_fault,       // 1 when the evidence points at the host
    sweep_exit_status,      // the sweep's exit status
    sweep_sandbox,          // {kind} 1 for where it ran (private, host), 0 for the other
    sweep_last_run,         // when the sweep ended (Unix time)
    sweep_duration,         // how long it took
    verdict_age,            // age of the newest verdict when written (the health check's)
    healthcheck_last_run,   // when the health check's run ended
    healthcheck_exit_code,  // its exit code
};

struct MetricFamily {
    Family family;
    const char* name;
    const char* help;  // nullptr: made from the class table (family_help)
};

inline constexpr MetricFamily metric_families[] = {
    {Family::cpu_fault, "zarvel_cpu_fault", "1 while a fault of the processor is on record (no good verdict since), else 0."},
    {Family::cpu_tested, "zarvel_cpu_tested",
     "1 when the processor's newest verdict is good or fault, 0 when it could not be tested."},
    {Family::cpu_verdict_timestamp, "zarvel_cpu_verdict_timestamp_seconds",
     "When the processor's newest good or fault verdict was taken, in Unix time."},
    {Family::cpu_passes, "zarvel_cpu_passes", "Passes the processor's newest sweep ran on it, per subtest."},
    {Family::cpu_rounds, "zarvel_cpu_rounds", "Rounds of the test the processor's newest sweep ran on it."},
    {Family::cpu_kernel, "zarvel_cpu_kernel_hardware_errors",
     "Hardware-error records of the kernel naming the processor in its newest sweep."},
    {Family::sweep_processors, "zarvel_sweep_processors", "Processors of the last complete sweep in each verdict class."},
    {Family::sweep_host_fault, "zarvel_sweep_host_fault",
     "1 when the last complete sweep's evidence points at the host, else 0."},
    {Family::sweep_exit_status, "zarvel_sweep_exit_status", nullptr},
    {Family::sweep_sandbox, "zarvel_sweep_sandbox",
     "1 for where the last complete sweep ran: private (its own /tmp and System V IPC) or host (the host's)."},
    {Family::sweep_last_run, "zarvel_sweep_last_run_timestamp_seconds", "When the last complete sweep ended, in Unix time."},
    {Family::sweep_duration, "zarvel_sweep_duration_seconds", "How long the last complete sweep took, in seconds."},
    {Family::verdict_age, "zarvel_healthcheck_verdict_age_seconds", "Age of the newest verdict when this file was written."},
    {Family::healthcheck_last_run, "zarvel_healthcheck_last_run_timestamp_seconds",
     "When the last zarvel-healthcheck run ended, in Unix time."},
    {Family::healthcheck_exit_code, "zarvel_healthcheck_exit_code",
     "Exit code of the last zarvel-healthcheck run (0 good, 1 fault, 2 not every processor tested, 3 Slurm not "
     "updated)."},
};

const MetricFamily& metric_family(Family f);
// The HELP text of a family.
std::string family_help(Family f);

// What a file says of one processor.
struct CpuMetrics {
    int cpu = -1;
    std::optional<bool> fault;          // none: no fault series for it
    bool tested = false;
    double verdict_time = 0;            // for cpu_verdict_timestamp
    std::vector<std::pair<std::string, long>> passes;  // per subtest, in the order written
    unsigned long rounds = 0;
    unsigned long kernel = 0;
};

// What a file says of a sweep.
struct SweepMetrics {
    ClassCounts counts;
    bool host_fault = false;
    int exit_status = 0;
    std::string sandbox;  // "private" or "host"
    double end = 0;       // Unix time
    double duration = 0;  // seconds
};

// What a file holds; a family without its facts is left out.
struct MetricsData {
    std::vector<CpuMetrics> cpus;
    bool verdict_times = false;  // cpu_verdict_timestamp
    std::optional<SweepMetrics> sweep;
    std::optional<double> verdict_age;
    std::optional<std::pair<double, int>> healthcheck;  // the run's end (Unix time) and exit code
};

std::string metrics_text(const MetricsData& d);

// The sweep's --prom file.
struct MetricsFacts {
    double end_time = 0;  // Unix time
    double duration = 0;  // seconds
    int exit_status = 0;
    std::string sandbox = "host";  // or "private" (sandbox.h)
};

std::string metrics_text(const std::vector<Processor>& all, const std::vector<Verdict>& verdicts,
                         const MetricsFacts& m);

// A label value with backslash, double quote and newline escaped.
std::string metric_label(const std::string& v);

}  // namespace tolmk

#endif

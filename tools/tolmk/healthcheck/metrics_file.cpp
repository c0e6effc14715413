#include "metrics_file.h"

#include "sweep/json.h"
#include "sweep/metrics.h"

namespace tolmk::healthcheck {

std::string metrics_file_text(const State& s, double now, int exit_code) {
    std::string out;
    auto per_cpu = [&](const char* name, const char* help, auto value) {
        metric_family(out, name, "gauge", help);
        for (const auto& [cpu, r] : s.cpus) out += std::string(name) + "{cpu=\"" + std::to_string(cpu) + "\"} " + value(r) + "\n";
    };
    per_cpu("zarvel_cpu_fault", "1 while a fault of the processor is on record (no good verdict since), else 0.",
            [](const CpuRecord& r) { return std::string(r.faulty() ? "1" : "0"); });
    per_cpu("zarvel_cpu_tested", "1 when the processor's newest verdict is good or fault, 0 when it could not be tested.",
            [](const CpuRecord& r) {
                const ClassFacts* c = class_by_word(r.last_class);
                return std::string(c != nullptr && c->tested ? "1" : "0");
            });
    per_cpu("zarvel_cpu_verdict_timestamp_seconds", "When the processor's newest good or fault verdict was taken, in Unix time.",
            [](const CpuRecord& r) { return decimal_text(std::max(r.good, r.fault)); });
    metric_family(out, "zarvel_cpu_passes", "gauge", "Passes the processor's newest sweep ran on it, per subtest.");
    for (const auto& [cpu, r] : s.cpus)
        for (const auto& [subtest, done] : r.passes)
            out += "zarvel_cpu_passes{cpu=\"" + std::to_string(cpu) + "\",subtest=\"" + metric_label(subtest) + "\"} " +
                   std::to_string(done) + "\n";
    per_cpu("zarvel_cpu_rounds", "Rounds of the test the processor's newest sweep ran on it.",
            [](const CpuRecord& r) { return std::to_string(r.rounds); });
    per_cpu("zarvel_cpu_kernel_hardware_errors", "Hardware-error records of the kernel naming the processor in its newest sweep.",
            [](const CpuRecord& r) { return std::to_string(r.kernel); });

    if (s.sweep.end > 0) {
        const SweepRecord& w = s.sweep;
        metric_family(out, "zarvel_sweep_processors", "gauge",
                      "Processors of the last complete sweep in each verdict class.");
        for (const ClassFacts& c : classes)
            out += std::string("zarvel_sweep_processors{class=\"") + c.key + "\"} " + std::to_string(w.counts[c.cls]) + "\n";
        metric_family(out, "zarvel_sweep_host_fault", "gauge",
                      "1 when the last complete sweep's evidence points at the host, else 0.");
        out += std::string("zarvel_sweep_host_fault ") + (w.host_fault ? "1" : "0") + "\n";
        metric_family(out, "zarvel_sweep_exit_status", "gauge",
                      "Exit status of the last complete sweep: 0 good, 1 fault, 2 not tested.");
        out += "zarvel_sweep_exit_status " + std::to_string(w.status) + "\n";
        metric_family(out, "zarvel_sweep_sandbox", "gauge",
                      "1 for where the last complete sweep ran: private (its own /tmp and System V IPC) or host (the host's).");
        for (const char* kind : {"private", "host"})
            out += std::string("zarvel_sweep_sandbox{kind=\"") + kind + "\"} " + (w.sandbox == kind ? "1" : "0") + "\n";
        metric_family(out, "zarvel_sweep_last_run_timestamp_seconds", "gauge",
                      "When the last complete sweep ended, in Unix time.");
        out += "zarvel_sweep_last_run_timestamp_seconds " + decimal_text(w.end) + "\n";
        metric_family(out, "zarvel_sweep_duration_seconds", "gauge",
                      "How long the last complete sweep took, in seconds.");
        out += "zarvel_sweep_duration_seconds " + decimal_text(w.duration) + "\n";
    }
    if (double newest = s.newest_verdict(); newest > 0) {
        metric_family(out, "zarvel_healthcheck_verdict_age_seconds", "gauge",
                      "Age of the newest verdict when this file was written.");
        out += "zarvel_healthcheck_verdict_age_seconds " + decimal_text(now > newest ? now - newest : 0) + "\n";
    }
    metric_family(out, "zarvel_healthcheck_last_run_timestamp_seconds", "gauge",
                  "When the last zarvel-healthcheck run ended, in Unix time.");
    out += "zarvel_healthcheck_last_run_timestamp_seconds " + decimal_text(now) + "\n";
    metric_family(out, "zarvel_healthcheck_exit_code", "gauge",
                  "Exit code of the last zarvel-healthcheck run (0 good, 1 fault, 2 not every processor tested, 3 "
                  "Slurm not updated).");
    out += "zarvel_healthcheck_exit_code " + std::to_string(exit_code) + "\n";
    return out;
}

}  // namespace tolmk::healthcheck

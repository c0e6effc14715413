#include "metrics.h"

#include "attribution.h"
#include "json.h"

namespace tolmk {

std::string metric_label(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

void metric_family(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

std::string metrics_text(const std::vector<Processor>& all, const std::vector<Verdict>& verdicts,
                         const MetricsFacts& m) {
    std::string out;
    auto cpu = [](const Processor& p) { return "{cpu=\"" + std::to_string(p.cpu) + "\"}"; };

    metric_family(out, "zarvel_cpu_fault", "gauge", "1 when the last sweep found a fault on the processor, else 0.");
    for (size_t i = 0; i < all.size(); ++i)
        if (class_facts(verdicts[i].cls).tested)
            out += "zarvel_cpu_fault" + cpu(all[i]) + (verdicts[i].cls == Class::fault ? " 1\n" : " 0\n");

    metric_family(out, "zarvel_cpu_tested", "gauge", "1 when the last sweep could test the processor, else 0.");
    for (size_t i = 0; i < all.size(); ++i)
        out += "zarvel_cpu_tested" + cpu(all[i]) + (class_facts(verdicts[i].cls).tested ? " 1\n" : " 0\n");

    // A gauge: the count starts again with every sweep.
    metric_family(out, "zarvel_cpu_passes", "gauge", "Passes the last sweep ran on the processor, per subtest.");
    for (const Processor& p : all)
        for (const Passes& s : total_passes(p))
            out += "zarvel_cpu_passes{cpu=\"" + std::to_string(p.cpu) + "\",subtest=\"" + metric_label(s.subtest) +
                   "\"} " + std::to_string(s.done) + "\n";

    metric_family(out, "zarvel_cpu_rounds", "gauge", "Rounds of the test the last sweep ran on the processor.");
    for (const Processor& p : all) out += "zarvel_cpu_rounds" + cpu(p) + " " + std::to_string(p.rounds_ended()) + "\n";

    metric_family(out, "zarvel_cpu_kernel_hardware_errors", "gauge",
                  "Hardware-error lines of the kernel log naming the processor during the last sweep.");
    for (const Processor& p : all)
        out += "zarvel_cpu_kernel_hardware_errors" + cpu(p) + " " + std::to_string(p.kernel_count) + "\n";

    metric_family(out, "zarvel_sweep_processors", "gauge", "Processors of the last sweep in each verdict class.");
    const ClassCounts by_class = count_classes(verdicts);
    for (const ClassFacts& c : classes)
        out += std::string("zarvel_sweep_processors{class=\"") + c.key + "\"} " + std::to_string(by_class[c.cls]) + "\n";

    metric_family(out, "zarvel_sweep_host_fault", "gauge",
                  "1 when the last sweep's evidence points at the host rather than at a processor, else 0.");
    bool host = false;
    for (const Verdict& v : verdicts) host = host || v.host;
    out += std::string("zarvel_sweep_host_fault ") + (host ? "1" : "0") + "\n";

    metric_family(out, "zarvel_sweep_exit_status", "gauge",
                  "Exit status of the last sweep: 0 good, 1 fault, 2 not tested, 128+N interrupted.");
    out += "zarvel_sweep_exit_status " + std::to_string(m.exit_status) + "\n";

    metric_family(out, "zarvel_sweep_sandbox", "gauge",
                  "1 for where the last sweep ran: private (its own /tmp and System V IPC) or host (the host's).");
    for (const char* kind : {"private", "host"})
        out += std::string("zarvel_sweep_sandbox{kind=\"") + kind + "\"} " + (m.sandbox == kind ? "1" : "0") + "\n";

    metric_family(out, "zarvel_sweep_last_run_timestamp_seconds", "gauge", "When the last sweep ended, in Unix time.");
    out += "zarvel_sweep_last_run_timestamp_seconds " + decimal_text(m.end_time) + "\n";

    metric_family(out, "zarvel_sweep_duration_seconds", "gauge", "How long the last sweep took, in seconds.");
    out += "zarvel_sweep_duration_seconds " + decimal_text(m.duration) + "\n";
    return out;
}

}  // namespace tolmk

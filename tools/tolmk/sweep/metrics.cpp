/*
 * Writes metric families as text in two stages. The overload taking processors and verdicts boils
 * them down to a MetricsData, and the other overload renders any MetricsData, leaving out families
 * whose facts are unset. Rendering appends to one string, where a family's HELP and TYPE lines
 * must come before its series.
 */
#include "metrics.h"

#include "attribution.h"
#include "json.h"

namespace tolmk {

const MetricFamily& metric_family(Family f) {
    for (const MetricFamily& m : metric_families)
        if (m.family == f) return m;
    // Reached only by a family missing from the table, which would then be written under the first
    // entry's name.
    return metric_families[0];
}

std::string family_help(Family f) {
    const MetricFamily& m = metric_family(f);
    // A null help gets the exit status text below whatever the family is, so only that family may
    // leave it null.
    if (m.help != nullptr) return m.help;
    // The exit status: each class's, as the class table has it.
    std::string codes;
    for (const ClassFacts& c : classes) codes += (codes.empty() ? "" : ", ") + std::to_string(c.exit_status) + " " + c.word;
    return "Exit status of the last complete sweep: " + codes + ".";
}

std::string metric_label(const std::string& v) {
    std::string out;
    for (char c : v) {
        // The backslash goes in ahead of the character itself, so a"b becomes a\"b. A newline is
        // replaced by a backslash and the letter n, as a raw one would end the sample line early.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

namespace {

// The HELP and TYPE lines of a family; its name.
std::string head(std::string& out, Family f) {
    // The help text goes out unescaped, so it must stay on one line.
    const MetricFamily& m = metric_family(f);
    out += std::string("# HELP ") + m.name + " " + family_help(f) + "\n# TYPE " + m.name + " gauge\n";
    return m.name;
}

void series(std::string& out, const std::string& name, const std::string& labels, const std::string& value) {
    out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
}

std::string cpu_label(const CpuMetrics& c) { return "cpu=\"" + std::to_string(c.cpu) + "\""; }

void cpu_families(std::string& out, const MetricsData& d) {
    std::string name = head(out, Family::cpu_fault);
    // A processor with no known fault state is skipped, while the family's header is still
    // written.
    for (const CpuMetrics& c : d.cpus)
        if (c.fault) series(out, name, cpu_label(c), *c.fault ? "1" : "0");
    name = head(out, Family::cpu_tested);
    for (const CpuMetrics& c : d.cpus) series(out, name, cpu_label(c), c.tested ? "1" : "0");
    if (d.verdict_times) {
        name = head(out, Family::cpu_verdict_timestamp);
        for (const CpuMetrics& c : d.cpus) series(out, name, cpu_label(c), decimal_text(c.verdict_time));
    }
    name = head(out, Family::cpu_passes);
    // One series per pair of processor and subtest, so a subtest may appear only once in a
    // processor's passes.
    for (const CpuMetrics& c : d.cpus)
        for (const auto& [subtest, done] : c.passes)
            series(out, name, cpu_label(c) + ",subtest=\"" + metric_label(subtest) + "\"", std::to_string(done));
    name = head(out, Family::cpu_rounds);
    for (const CpuMetrics& c : d.cpus) series(out, name, cpu_label(c), std::to_string(c.rounds));
    name = head(out, Family::cpu_kernel);
    for (const CpuMetrics& c : d.cpus) series(out, name, cpu_label(c), std::to_string(c.kernel));
}

void sweep_families(std::string& out, const SweepMetrics& w) {
    std::string name = head(out, Family::sweep_processors);
    // Goes by the class table, so a class with no processors still gets a series.
    for (const ClassFacts& c : classes)
        series(out, name, std::string("class=\"") + c.key + "\"", std::to_string(w.counts[c.cls]));
    // The header lands in out before the sample, because arguments are evaluated before series()
    // runs.
    series(out, head(out, Family::sweep_host_fault), "", w.host_fault ? "1" : "0");
    series(out, head(out, Family::sweep_exit_status), "", std::to_string(w.exit_status));
    name = head(out, Family::sweep_sandbox);
    // Both kinds are written, so the one that doesn't apply reads 0 instead of vanishing. A
    // sandbox text other than these two would give 0 for both.
    for (const char* kind : {"private", "host"})
        series(out, name, std::string("kind=\"") + kind + "\"", w.sandbox == kind ? "1" : "0");
    series(out, head(out, Family::sweep_last_run), "", decimal_text(w.end));
    series(out, head(out, Family::sweep_duration), "", decimal_text(w.duration));
}

}  // namespace

std::string metrics_text(const MetricsData& d) {
    std::string out;
    cpu_families(out, d);
    if (d.sweep) sweep_families(out, *d.sweep);
    if (d.verdict_age) series(out, head(out, Family::verdict_age), "", decimal_text(*d.verdict_age));
    if (d.healthcheck) {
        series(out, head(out, Family::healthcheck_last_run), "", decimal_text(d.healthcheck->first));
        series(out, head(out, Family::healthcheck_exit_code), "", std::to_string(d.healthcheck->second));
    }
    return out;
}

std::string metrics_text(const std::vector<Processor>& all, const std::vector<Verdict>& verdicts,
                         const MetricsFacts& m) {
    MetricsData d;
    // Processors and verdicts are paired by index, and entries past the shorter list get no
    // per-processor series.
    for (size_t i = 0; i < all.size() && i < verdicts.size(); ++i) {
        const Processor& p = all[i];
        const ClassFacts& cls = class_facts(verdicts[i].cls);
        CpuMetrics c;
        c.cpu = p.cpu;
        // A processor not tested has no fault series: it is not known.
        if (cls.tested) c.fault = verdicts[i].cls == Class::fault;
        c.tested = cls.tested;
        for (const Passes& s : total_passes(p)) c.passes.emplace_back(s.subtest, s.done);
        c.rounds = p.rounds_ended();
        c.kernel = p.kernel_count;
        d.cpus.push_back(std::move(c));
    }
    SweepMetrics w;
    w.counts = count_classes(verdicts);
    // One verdict pointing at the host is enough to set the flag for the sweep.
    for (const Verdict& v : verdicts) w.host_fault = w.host_fault || v.host;
    w.exit_status = m.exit_status;
    w.sandbox = m.sandbox;
    w.end = m.end_time;
    w.duration = m.duration;
    // Verdict times, verdict age and health check facts stay unset here, so the sweep's file has
    // none of those families.
    d.sweep = w;
    return metrics_text(d);
}

}  // namespace tolmk

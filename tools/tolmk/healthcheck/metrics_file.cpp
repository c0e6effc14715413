/*
 * Copies the state's records into the sweep's metrics structure and lets metrics_text() write
 * them. Nothing is read from the system: the time and the exit code come from the caller, so the
 * same input gives the same data.
 */
#include "metrics_file.h"

#include <algorithm>

#include "sweep/metrics.h"

namespace tolmk::healthcheck {

std::string metrics_file_text(const State& s, double now, int exit_code) {
    MetricsData d;
    d.verdict_times = true;
    for (const auto& [cpu, r] : s.cpus) {
        CpuMetrics c;
        c.cpu = cpu;
        c.fault = r.faulty();
        // A class word the table lacks (another version's) is not known to
        // have tested the processor.
        const ClassFacts* cls = class_by_word(r.last_class);
        c.tested = cls != nullptr && cls->tested;
        c.verdict_time = std::max(r.good, r.fault);
        c.passes.assign(r.passes.begin(), r.passes.end());
        c.rounds = r.rounds;
        c.kernel = r.kernel;
        d.cpus.push_back(std::move(c));
    }
    // Without a sweep that ran to its end there are no sweep values to give, and d.sweep stays
    // unset.
    if (s.sweep.end > 0) {
        const SweepRecord& w = s.sweep;
        d.sweep = SweepMetrics{w.counts, w.host_fault, w.status, w.sandbox, w.end, w.duration};
    }
    // A clock set back gives an age of 0, not a negative one: a verdict at 130 read at 100 is 0 s
    // old.
    if (double newest = s.newest_verdict(); newest > 0) d.verdict_age = now > newest ? now - newest : 0;
    d.healthcheck = std::make_pair(now, exit_code);
    return metrics_text(d);
}

}  // namespace tolmk::healthcheck

// A sweep's result as the health check's cases record it: one verdict a
// processor, the sweep ended at `end` after 5 s, in a private sandbox.
#ifndef TOLMK_HEALTHCHECK_TESTS_SWEEP_RESULT_H
#define TOLMK_HEALTHCHECK_TESTS_SWEEP_RESULT_H

#include <string>
#include <utility>
#include <vector>

#include "sweep/command.h"
#include "sweep/verdict.h"

namespace hc_tests {

struct ResultShape {
    const char* fault_name = nullptr;  // a fault's verdict name; null: its class word
    const char* fault_reason = "why";  // a fault's reason (every other verdict says "why")
    std::string cancelled;             // why the caller ended the sweep, or empty
};

inline tolmk::SweepResult sweep_result(double end, const std::vector<std::pair<int, tolmk::Class>>& verdicts,
                                       const ResultShape& shape = {}) {
    tolmk::SweepResult r;
    r.end_time = end;
    r.duration = 5;
    r.cancelled = shape.cancelled;
    r.sandbox = "private";
    for (auto [cpu, cls] : verdicts) {
        tolmk::Processor p;
        p.cpu = cpu;
        r.processors.push_back(p);
        const bool fault = cls == tolmk::Class::fault;
        tolmk::Verdict v;
        v.cls = cls;
        v.name = fault && shape.fault_name != nullptr ? shape.fault_name : tolmk::class_name(cls);
        v.reason = fault ? shape.fault_reason : "why";
        r.verdicts.push_back(v);
        if (fault) r.status = 1;
    }
    return r;
}

}  // namespace hc_tests

#endif

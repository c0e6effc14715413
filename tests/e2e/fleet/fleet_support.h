// Helpers of the fleet cases: whether the staged sweep has the options the
// health check drives, and the KEY=VALUE facts a case script writes.
#ifndef E2E_FLEET_SUPPORT_H
#define E2E_FLEET_SUPPORT_H

#include <stdio.h>

#include <map>
#include <string>

#include "sandbox.h"

namespace fleet {

// True when the staged "tolmk sweep" takes --prom and --duration (its usage
// names them).
inline bool sweep_has_budget_and_metrics() {
    std::string cmd = e2e::stage_dir() + "/bin/tolmk sweep --help 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    return text.find("--prom") != std::string::npos && text.find("--duration") != std::string::npos;
}

#define FLEET_NEEDS_SWEEP()                                                              \
    do {                                                                                 \
        if (!fleet::sweep_has_budget_and_metrics())                                      \
            GTEST_SKIP() << "the staged tolmk sweep has no --prom and --duration";       \
    } while (0)

// KEY=VALUE lines, the first '=' splitting.
inline std::map<std::string, std::string> facts(const std::string& text) {
    std::map<std::string, std::string> m;
    for (const std::string& line : e2e::lines(text)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

}  // namespace fleet

#endif

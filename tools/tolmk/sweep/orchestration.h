// The sweep's rounds on an open session (orchestration.cpp), for the command that
// opens it (command.cpp): the caller's outputs, the kernel, the stop
// signals and the kernel-log watch are ready, the sandbox entered.
#ifndef TOLMK_SWEEP_ORCHESTRATION_H
#define TOLMK_SWEEP_ORCHESTRATION_H

#include <string>
#include <vector>

#include "kmsg.h"
#include "options.h"
#include "out_file.h"
#include "json_lines.h"
#include "session/kernel.h"
#include "session/stop_signals.h"
#include "command.h"

namespace tolmk {

struct Outputs {
    OutFile* json = nullptr;
    OutFile* prom = nullptr;
    int table_fd = 1;
    int kept_to = -1;  // where kept work files are copied (the caller's /tmp), -1: they stay
};

// Runs program on each of cpus (header.timeout each), the retests after,
// and writes the table, the JSON lines and the metrics; fills result and
// returns the status.
int orchestrate(const SweepOptions& options, const std::string& program, const std::vector<int>& cpus,
                Kernel& kernel, SignalSource& signals, const Outputs& out, KmsgWatch& kmsg, const HeaderFacts& header,
                const SweepHooks& hooks, SweepResult& result);

}  // namespace tolmk

#endif

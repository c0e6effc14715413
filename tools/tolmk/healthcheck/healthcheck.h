// "tolmk healthcheck", installed as zarvel-healthcheck: the fleet's health
// check on the sweep's engine. Three ways to run:
//   the gate      slurmd's HealthCheckProgram (SLURMD_NODENAME set): acts on
//                 the verdicts on record within 2 s (drain, resume) and
//                 starts an idle sweep detached when one is due;
//   an idle sweep --idle-sweep (what the gate starts, and the timer with
//                 --when-due): sweeps unless a job is on the node, ends its
//                 instances within a second when one starts, drains the
//                 moment a data error is found, records, drains or resumes;
//   by hand       without Slurm: sweeps in the foreground and reports.
// Every sweep records its verdicts in the state (state.h) and the metrics
// file is made from that state (metrics_file.h).
#ifndef TOLMK_HEALTHCHECK_HEALTHCHECK_H
#define TOLMK_HEALTHCHECK_HEALTHCHECK_H

#include <string>
#include <vector>

namespace tolmk {

// args: the arguments after the command's name. ready() as for the sweep
// (sweep/command.h). Returns the exit status.
int healthcheck_command(const std::vector<std::string>& args, bool (*ready)());

}  // namespace tolmk

#endif

// The gate: slurmd's HealthCheckProgram, within 2 s.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/diag.h"
#include "common/exit_codes.h"
#include "common/lines.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/read_file.h"
#include "common/write_all.h"
#include "alloc.h"
#include "epilog.h"
#include "fault_record.h"
#include "gate.h"
#include "job_watch.h"
#include "metrics_file.h"
#include "node_cpus.h"
#include "settings.h"
#include "slurm.h"
#include "slurm_conf.h"
#include "state.h"
#include "status.h"
#include "sweep/cpu_list.h"
#include "sweep/options.h"
#include "sweep/command.h"
#include "sweep/targets.h"
#include "trust.h"
#include "check.h"

namespace tolmk::hcrun {

// The gate's end: the outputs written and the lock let go when it was
// taken, then the idle sweep started when one is due.
void Check::end_gate(bool locked, bool due, int code) {
    if (locked) {
        write_outputs(code);
        close(lock_fd_);
        lock_fd_ = -1;
    }
    if (due) detach();
}

// The node as just read, set to the record: drained for the faults on
// record, resumed after a clean sweep since our drain, or a lifted drain
// forgotten. ours: whether the node carries a drain of ours (after).
// Returns the exit code for the metrics.
int Check::gate_act(const hc::NodeInfo& info, const std::vector<int>& faulty, bool& ours) {
    hc::ReasonOwner owner = owner_of(info);
    ours = owner == hc::ReasonOwner::ours && info.drained();
    int code = EX_GOOD;
    if (!faulty.empty()) {
        bool host = false;
        const std::string what = fault_words(state_, faulty, host);
        const std::string reason = hc::drain_reason(faulty, host);
        if (owner == hc::ReasonOwner::other) {
            // Said once per reason of the operator's, not at every call.
            const std::string note = node_.name + ": " + what + " (on record); left as it is: Slurm already has a "
                                     "reason of its own for the node (" + info.state + ", \"" + info.reason + "\")";
            if (state_.noted != note) log_.say(note, LOG_WARNING);
            state_.noted = note;
        } else if (!(info.drained() && info.reason == reason)) {
            if (drain(what + " (on record)", faulty, host, seconds() + gate_left(), &info))
                ours = true;
            else
                code = EX_SLURM;
        }
    } else if (ours && state_.sweep.end > state_.drained && state_.drained > 0) {
        if (resume(info, gate_left()))
            ours = false;
        else
            code = EX_SLURM;
    } else {
        forget_lifted_drain(ours);
    }
    return code;
}

// What the gate's next scontrol call may take: its part of what is left.
double Check::gate_left() const {
    return std::max(0.05, std::min(gate_call, gate_end_ - seconds()));
}

int Check::gate() {
    gate_end_ = seconds() + gate_budget;
    bool busy = false;
    const bool locked = lock(busy);
    hc::GateFacts facts;
    if (!load()) facts.state_read = false;
    const std::vector<int> faulty = state_.faulty();
    // Local facts first: slurmctld is asked only when there is something
    // to change (or to make sure of), and then for this node's record alone.
    facts.fault_on_record = !faulty.empty();
    facts.our_drain = state_.drained > 0;
    facts.clean_since_drain = state_.sweep.end > state_.drained;
    const std::string ask = hc::gate_reason_to_ask(facts);
    const bool job_here = hc::step_running(spool()) || hc::allocation_present();
    if (ask.empty()) {
        const bool due = locked && !job_here && hc::sweep_due(state_, wall_now(), s_.every, facts.our_drain);
        end_gate(locked, due, EX_GOOD);
        return EX_GOOD;
    }
    hc::NodeInfo info;
    if (!read_node(gate_left(), info)) {
        // On record for the metrics' alert; slurmd sees the gate succeed.
        if (locked) write_outputs(EX_SLURM);
        return EX_GOOD;
    }
    bool ours = false;
    const int code = gate_act(info, faulty, ours);
    const bool job = info.has_job() || job_here;
    const bool due = locked && !job && hc::sweep_due(state_, wall_now(), s_.every, ours);
    end_gate(locked, due, code);
    return EX_GOOD;
}

}  // namespace tolmk::hcrun

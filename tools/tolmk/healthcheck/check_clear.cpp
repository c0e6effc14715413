// --status and --clear.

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

// Takes no lock and saves nothing, so it can answer while a sweep runs; the faults merged in count
// for this print alone.
int Check::status() {
    std::string error;
    if (!hc::load_state(s_.state_dir, state_, error)) {
        fprintf(stderr, "%s: %s\n", prog, error.c_str());
        return EX_UNTESTED;
    }
    std::vector<hc::RecordedFault> faults;
    if (hc::load_fault_record(hc::run_dir, faults, error)) hc::merge_fault_record(state_, faults);
    std::vector<hc::JobRecord> jobs;
    if (!hc::load_jobs(s_.state_dir, jobs, error)) fprintf(stderr, "%s: %s\n", prog, error.c_str());
    // The epilog removes a job's mark before it appends the job to the record, so the two lists do
    // not normally name one job twice.
    for (hc::JobRecord& j : hc::read_marks(hc::alloc_dir)) jobs.push_back(j);
    const double now = wall_now();
    const std::string text = s_.json ? hc::status_json(state_, jobs, now) : hc::status_text(state_, jobs, now);
    fputs(text.c_str(), stdout);
    // Output to stdout is buffered, so a full disk may show only at the flush; the exit code then
    // tells that the status did not get out whole.
    return fflush(stdout) == 0 ? EX_GOOD : EX_UNTESTED;
}

// The lock, waited for while a sweep holds it (it ends within LIMIT); said
// when it cannot be had.
bool Check::wait_for_lock() {
    const std::string who = node_.who();
    // A sweep holds the lock until it ends, within LIMIT.
    const double end = seconds() + static_cast<double>(s_.limit + clear_wait_extra);
    bool busy = false, said = false;
    while (!lock(busy)) {
        // Not busy means the lock file could not be opened: lock() has said why, and waiting would
        // not help.
        if (!busy) return false;
        // Looked at only after a failed try, so the lock is tried at least once. With LIMIT 50 the
        // wait is given up after 60 s.
        if (seconds() >= end) {
            log_.say(who + ": nothing cleared: a sweep still holds the lock " + s_.lock_file + " after " +
                         std::to_string(s_.limit + clear_wait_extra) + " s; try again when it has ended",
                     LOG_WARNING);
            return false;
        }
        // To standard error alone, and once: the loop tries about ten times a second, and a
        // passing wait is not for the log file or syslog.
        if (!said) write_all(2, std::string(prog) + ": waiting for the running sweep to end (lock " + s_.lock_file + ")\n");
        said = true;
        usleep(100 * 1000);
    }
    return true;
}

// The processors to clear: --cpus as given, else those faulty on record.
// The exit code to end with (said), or none to clear cpus.
std::optional<int> Check::cpus_to_clear(std::vector<int>& cpus) {
    const std::string who = node_.who();
    // --cpus as given; CPUS, the processors swept, does not narrow a clear.
    if (s_.cpus_given && s_.cpus) {
        std::vector<int> online;
        std::string why;
        online_cpus(online, why);
        for (int cpu : *s_.cpus) {
            // A processor now offline can still be cleared while the state has a record of it. One
            // unknown number refuses the whole list, before anything is changed.
            if (state_.cpus.count(cpu) == 0 && std::find(online.begin(), online.end(), cpu) == online.end()) {
                log_.say(who + ": nothing cleared: there is no cpu " + std::to_string(cpu) + " here", LOG_ERR);
                return EX_USAGE;
            }
        }
        cpus = *s_.cpus;
    } else {
        cpus = state_.faulty();
        if (cpus.empty()) {
            log_.say(who + ": no fault on record: nothing cleared");
            return EX_GOOD;
        }
    }
    return std::nullopt;
}

// The lock comes before load(), and this method does not let it go: a sweep saving between the
// load and write_outputs() would have its verdicts overwritten by the older state. The early
// returns leave the files as they were.
int Check::clear() {
    const std::string who = node_.who();
    if (!wait_for_lock()) return EX_UNTESTED;
    load();
    std::vector<int> cpus;
    if (auto code = cpus_to_clear(cpus)) return *code;
    // A copy from before clear_faults changes the state, so the messages below can tell each fault
    // as it stood.
    std::map<int, hc::CpuRecord> before = state_.cpus;
    const std::string by = hc::clearer();
    std::vector<int> skipped;
    hc::clear_faults(state_, cpus, wall_now(), by, skipped);
    for (int cpu : skipped) log_.say(who + ": cpu " + std::to_string(cpu) + ": no fault on record; skipped");
    for (int cpu : cpus) {
        if (std::find(skipped.begin(), skipped.end(), cpu) != skipped.end()) continue;
        const hc::CpuRecord& r = before[cpu];
        log_.say(who + ": cpu " + std::to_string(cpu) + ": fault cleared by " + by + " (" + r.fault_class + " since " +
                     hc::utc_text(r.since) + ", " + std::to_string(r.clean) + " clean sweep" + (r.clean == 1 ? "" : "s") +
                     " since: " + r.fault_text + ")",
                 LOG_NOTICE);
    }
    int code = EX_GOOD;
    // Read again after the clearing: with cpus 3 and 7 faulty, --cpus 3 leaves 7, and one fault
    // left is enough to keep the node from being resumed.
    const std::vector<int> left = state_.faulty();
    if (!left.empty()) {
        log_.say(who + ": " + cpus_text(left) + " still on record: the node stays drained", LOG_WARNING);
    } else if (!node_.name.empty()) {
        hc::NodeInfo info;
        // With no fault left on record, owner_of() no longer takes Slurm's own drain after a
        // refused prolog for ours, so such a node is not resumed here.
        if (!read_node(sweep_call, info)) {
            code = EX_SLURM;
        } else if (info.drained() && owner_of(info) == hc::ReasonOwner::ours) {
            // A failed resume keeps state_.drained set, so gate_act() can still resume the node
            // after a later clean sweep.
            if (!resume(info, sweep_call)) code = EX_SLURM;
        } else if (info.drained()) {
            log_.say(who + ": left drained: Slurm has a reason of its own for the node (\"" + info.reason + "\")");
        }
    }
    // Without Slurm no resume() runs to reset these, so the drain is forgotten here. With a node
    // name they are left to resume() or the gate.
    if (left.empty() && state_.drained > 0 && node_.name.empty()) {
        state_.drained = 0;
        state_.drain_reason.clear();
    }
    // Reached after a failed Slurm call too: the faults stay cleared, and the metrics get the exit
    // code.
    write_outputs(code);
    return code;
}

}  // namespace tolmk::hcrun

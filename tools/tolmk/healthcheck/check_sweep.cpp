// A sweep: the idle one, by hand, the timer's and the epilog's.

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

// The processors to sweep: CPUS, less those the check's cpuset or affinity
// forbid (said), or all it allows. False when none is left.
bool Check::sweep_cpus(std::vector<int>& cpus) {
    const std::vector<int> allowed = hc::allowed_cpus();
    if (!s_.cpus) {
        cpus = allowed;
        return true;
    }
    if (allowed.empty()) {
        cpus = *s_.cpus;
        return true;
    }
    // Refused: online, but not the check's to use; an absent or offline
    // processor goes to the sweep, which says so.
    std::vector<int> online = hc::online_cpus(), others;
    hc::split_cpus(*s_.cpus, online, refused_, others);
    std::vector<int> refused;
    hc::split_cpus(refused_, allowed, cpus, refused);
    cpus.insert(cpus.end(), others.begin(), others.end());
    std::sort(cpus.begin(), cpus.end());
    refused_ = refused;
    if (!refused.empty())
        log_.say(node_.who() + ": " + cpus_text(refused) + " in CPUS not tested: this check's cpuset and affinity "
                 "allow cpu " + format_cpu_list(allowed) + " alone",
                 LOG_WARNING);
    return !cpus.empty();
}

// Processors no longer tested leave the record (and so the metrics).
void Check::drop_untested(const std::vector<int>& target) {
    if (target.empty()) return;
    for (const hc::Dropped& d : hc::drop_untested_cpus(state_, target, hc::online_cpus(), wall_now(), s_.forget_offline))
        log_.say(node_.who() + ": cpu " + std::to_string(d.cpu) + " dropped from the record: " + d.why, LOG_NOTICE);
}

// Without CYCLE every node's gate runs in the same second: the sweeps
// one round of gates starts spread their start, and its call, over
// HealthCheckInterval.
void Check::spread_start() {
    const double spread = getenv(detached_mark) != nullptr && !node_.name.empty() ? hc::sweep_spread(conf_) : 0;
    if (spread > 0) {
        unsigned r = 0;
        if (getrandom(&r, sizeof r, 0) == static_cast<ssize_t>(sizeof r)) {
            const double wait = spread * (r / 4294967296.0);
            timespec t{static_cast<time_t>(wait), static_cast<long>((wait - static_cast<double>(static_cast<time_t>(wait))) * 1e9)};
            while (nanosleep(&t, &t) != 0 && errno == EINTR) {
            }
        }
    }
}

// The watch first, then the one call: no step between them is missed.
// limit_at: when the watch's timer will end the sweep. False (said) when
// the watch cannot be opened.
bool Check::open_watch(hc::JobWatch& watch, std::string& spool_dir, double& limit_at) {
    const std::string who = node_.who();
    std::string error;
    spool_dir = node_.name.empty() ? "" : spool();
    struct stat st;
    if (!spool_dir.empty() && stat(spool_dir.c_str(), &st) != 0) {
        log_.say(who + ": no SlurmdSpoolDir " + spool_dir + " here: a job that starts during the sweep is not seen",
                 LOG_WARNING);
        spool_dir.clear();
    }
    const std::string alloc = node_.name.empty() ? "" : hc::alloc_dir;
    // Retests that cannot be told by limit_at are not started.
    limit_at = seconds() + static_cast<double>(s_.limit);
    if (!watch.open(spool_dir, static_cast<double>(s_.limit), error, alloc)) {
        log_.say(who + ": not tested: " + error, LOG_ERR);
        return false;
    }
    return true;
}

// A job on the node ends the sweep before it starts: the exit code then;
// none to sweep. our_drain: from the node's record when it is read.
std::optional<int> Check::job_on_node(const std::string& spool_dir, bool& our_drain, int nothing_tested) {
    if (node_.name.empty() || epilog_) return std::nullopt;
    // The prolog's marks show every allocation where it runs at
    // allocation: then the local signs alone; else one call.
    hc::NodeInfo info;
    if (!marks_show() && !read_node(sweep_call, info)) {
        write_outputs(EX_SLURM);
        return EX_SLURM;
    }
    const bool marked = hc::allocation_present();
    if (info.has_job() || marked || hc::step_running(spool_dir)) {
        log_.say(node_.who() + ": not swept: a job is on the node (" +
                 (info.state.empty() ? std::string(marked ? "allocated" : "a step runs") : info.state) + ")");
        return nothing_tested;
    }
    if (!info.state.empty()) {
        our_drain = owner_of(info) == hc::ReasonOwner::ours && info.drained();
        forget_lifted_drain(our_drain);
    }
    return std::nullopt;
}

// What is swept, said; by hand (not the timer's, not the gate's detached
// sweep) also what comes and for how long.
void Check::announce(const std::vector<int>& cpus, bool by_hand) {
    const std::string who = node_.who();
    const std::string what = !cpus.empty() ? "cpu " + format_cpu_list(cpus) : std::string("every processor");
    if (!node_.name.empty())
        log_.say(who + ": sweeping " + what + (epilog_ ? ", after job " + job_ : std::string(", no job on the node")));
    if (by_hand)
        write_all(2, std::string(prog) + ": " + who + ": testing " + what + " at once, " +
                         (s_.duration ? "for about " + std::to_string(*s_.duration) + " s (DURATION)"
                                      : std::string("one round each")) +
                         ", then the verdict\n");
}

// The sweep's options from the settings; the sweep's progress shows when
// a sweep by hand is watched.
bool Check::sweep_options(const std::vector<int>& cpus, bool by_hand, SweepOptions& options, std::string& error) {
    std::vector<std::string> a;
    if (!(by_hand && isatty(2))) a.push_back("--quiet");
    if (!cpus.empty()) a.insert(a.end(), {"--cpus", format_cpu_list(cpus)});
    if (s_.duration) a.insert(a.end(), {"--duration", std::to_string(*s_.duration)});
    if (s_.timeout) a.insert(a.end(), {"--timeout", std::to_string(*s_.timeout)});
    if (s_.retest > 0) a.insert(a.end(), {"--retest", std::to_string(s_.retest)});
    a.push_back("--");
    for (const std::string& w : hc::zarvel_options(s_)) a.push_back(w);
    return parse_sweep_options(a, options, error);
}

// The verdicts of a sweep that ran (recorded already): said, drained or
// resumed, and the outputs written. Returns the exit code.
int Check::conclude(const SweepResult& r, int status, bool our_drain, int nothing_tested) {
    const std::string who = node_.who();
    auto finish = [&](int code) {
        write_outputs(code);
        return code;
    };
    if (r.processors.empty()) {
        if (status == EX_USAGE) {
            log_.say(who + ": not tested: the sweep refused its options (ZARVEL_OPTIONS or the command line)", LOG_ERR);
            return finish(EX_USAGE);
        }
        log_.say(who + ": not tested: the sweep ended with status " + std::to_string(status) + "; nothing drained", LOG_ERR);
        return finish(EX_UNTESTED);
    }
    if (status > 128) {
        log_.say(who + ": not tested: interrupted by " + signal_name(status - 128), LOG_WARNING);
        return finish(status);
    }
    std::vector<int> found;
    for (size_t i = 0; i < r.verdicts.size(); ++i)
        if (r.verdicts[i].cls == Class::fault) found.push_back(r.processors[i].cpu);
    if (!found.empty()) {
        log_.say(who + ": fault: " + grouped(r, Class::fault), LOG_WARNING);
        bool host = false;
        const std::string what = fault_words(state_, found, host);
        if (node_.name.empty()) {
            log_.say(who + ": " + what + " (no Slurm: report only)", LOG_CRIT);
            return finish(EX_FAULT);
        }
        // Every processor faulty on record drains, not only this sweep's.
        std::vector<int> faulty = state_.faulty();
        return finish(drain(what, faulty, host && faulty == found, seconds() + 2 * sweep_call) ? EX_FAULT : EX_SLURM);
    }
    if (!r.cancelled.empty()) {
        log_.say(who + ": not tested: " + r.cancelled + "; nothing drained", LOG_WARNING);
        return finish(nothing_tested);
    }
    int code = status == 0 ? EX_GOOD : EX_UNTESTED;
    // A drain of ours to lift: known from the state, or seen at the start.
    if (!node_.name.empty() && !epilog_ && state_.faulty().empty() && (our_drain || state_.drained > 0)) {
        hc::NodeInfo info;
        if (!read_node(sweep_call, info)) return finish(EX_SLURM);
        if (owner_of(info) == hc::ReasonOwner::ours && info.drained()) {
            if (code == EX_GOOD || state_.drained > 0) return finish(resume(info, sweep_call) ? code : EX_SLURM);
        }
        forget_lifted_drain(false);
    }
    if (code == EX_GOOD && !refused_.empty()) {
        log_.say(who + ": not tested: " + cpus_text(refused_) + " (outside this check's cpuset and affinity); nothing drained",
                 LOG_WARNING);
        return finish(EX_UNTESTED);
    }
    if (code == EX_GOOD)
        log_.say(who + ": good");
    else
        log_.say(who + ": not tested: " + grouped(r, Class::not_tested) + "; nothing drained", LOG_WARNING);
    return finish(code);
}

// A detached sweep without its scope says why; then the lock, said when
// another run holds it.
bool Check::take_sweep_lock() {
    const std::string who = node_.who();
    if (const char* why = getenv(fallback_mark)) {
        log_.say(who + ": the sweep runs without a scope of its own: " + std::string(why).substr(0, 200), LOG_WARNING);
        unsetenv(fallback_mark);
    }
    bool busy = false;
    if (!lock(busy)) {
        if (busy)
            log_.say(who + ": not tested: another zarvel-healthcheck is running (lock " + s_.lock_file + ")",
                     LOG_WARNING);
        return false;
    }
    return true;
}

int Check::sweep() {
    const std::string who = node_.who();
    // By hand (not the gate's detached sweep, not the timer's --when-due),
    // a sweep that tests nothing says so with exit 2.
    const bool by_hand = getenv(detached_mark) == nullptr && !s_.when_due;
    const int nothing_tested = node_.name.empty() || by_hand ? EX_UNTESTED : EX_GOOD;
    if (!take_sweep_lock()) return nothing_tested;
    std::string error;
    load();
    spread_start();
    hc::JobWatch watch;
    std::string spool_dir;
    double limit_at = 0;
    if (!open_watch(watch, spool_dir, limit_at)) return EX_UNTESTED;
    bool our_drain = state_.drained > 0;
    if (auto code = job_on_node(spool_dir, our_drain, nothing_tested)) return *code;
    // The timer's sweep, when none is due: nothing written, the metrics
    // stay as they are (like a run that found the lock held).
    if (s_.when_due && !hc::sweep_due(state_, wall_now(), s_.every, our_drain)) {
        log_.say(who + ": not swept: the last sweep ended " +
                     std::to_string(static_cast<long>(wall_now() - state_.sweep.end)) + " s ago, under EVERY=" +
                     std::to_string(s_.every) + " s",
                 LOG_INFO);
        return EX_GOOD;
    }

    std::vector<int> cpus;
    if (!sweep_cpus(cpus)) {
        log_.say(who + ": not tested: no processor of CPUS may be used here", LOG_ERR);
        write_outputs(EX_UNTESTED);
        return EX_UNTESTED;
    }
    announce(cpus, by_hand);
    SweepOptions options;
    if (!sweep_options(cpus, by_hand, options, error)) {
        log_.say(who + ": not tested: the sweep refused its options (ZARVEL_OPTIONS or the command line): " + error,
                 LOG_ERR);
        write_outputs(EX_USAGE);
        return EX_USAGE;
    }
    const std::string limit_text = "the sweep did not end within LIMIT=" + std::to_string(s_.limit) + " s";
    SweepHooks hooks;
    hooks.cancel_fd = watch.fd();
    hooks.limit_at = limit_at;
    hooks.cancel = [&] { return watch.why(limit_text); };
    hooks.found = [&](const std::vector<FoundFault>& f) { found(f); };
    SweepResult r;
    const int status = run_sweep(options, hooks, r);
    log_.file(r.table);
    if (epilog_) hc::defer_hangs(r);
    hc::record_sweep(state_, r, before_found_);
    // The epilog sweeps a job's processors, not the set tested: it drops none.
    if (!r.processors.empty() && !epilog_) drop_untested(s_.cpus ? *s_.cpus : cpus);
    return conclude(r, status, our_drain, nothing_tested);
}

}  // namespace tolmk::hcrun

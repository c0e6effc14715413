// The parts of a run its modes share: the lock, the state, the node's
// record, drain and resume, and the outputs.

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

// What a failed scontrol call said: the first line of its errors.
static std::string scontrol_error(const healthcheck::Bounded& b) {
    return b.timed_out ? "no answer in time" : b.err.substr(0, b.err.find('\n'));
}

std::string cpus_text(const std::vector<int>& cpus) {
    std::string out;
    for (int c : cpus) out += (out.empty() ? "cpu " : ", cpu ") + std::to_string(c);
    return out;
}

std::string grouped(const SweepResult& r, Class cls) {
    std::vector<std::pair<std::string, std::vector<int>>> groups;
    for (size_t i = 0; i < r.verdicts.size(); ++i) {
        const Verdict& v = r.verdicts[i];
        if (v.cls != cls) continue;
        const std::string why = cls == Class::fault ? v.name + ": " + v.reason : v.reason;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == why; });
        if (g == groups.end()) groups.push_back({why, {r.processors[i].cpu}});
        else g->second.push_back(r.processors[i].cpu);
    }
    std::string out;
    for (const auto& [why, cpus] : groups) out += (out.empty() ? "" : "; ") + cpus_text(cpus) + " (" + why + ")";
    return out.substr(0, 400);
}

// SCONTROL opened and checked once: every call runs that very file.
// The node, just read, carries no drain of ours while the state says it
// does (someone resumed it, or drained it again with another reason): with
// no fault on record the state forgets it, so that the gate does not take
// the node for one to re-test at every call.
void Check::forget_lifted_drain(bool ours_now) {
    if (ours_now || state_.drained == 0 || !state_.faulty().empty()) return;
    state_.drained = 0;
    state_.drain_reason.clear();
}

// sinfo beside scontrol, held as scontrol is: it reads the node's record
// alone.
bool Check::sinfo_held() {
    if (sinfo_ == 0) {
        std::string why;
        sinfo_ = hc::hold_program(folder_of(s_.scontrol) + "/sinfo", why) ? 1 : -1;
    }
    return sinfo_ > 0;
}

bool Check::scontrol_held() {
    if (scontrol_ == 0) {
        std::string why;
        scontrol_ = hc::hold_program(s_.scontrol, why) ? 1 : -1;
        if (scontrol_ < 0 && errno != ENOENT) scontrol_why_ = "SCONTROL is not run: " + why;
    }
    return scontrol_ > 0;
}

bool Check::lock(bool& busy) {
    busy = false;
    std::string why;
    lock_fd_ = hc::open_own_file(s_.lock_file, O_RDWR, why);
    if (lock_fd_ < 0) {
        log_.say(node_.who() + ": not tested: cannot open the lock " + s_.lock_file + ": " + why, LOG_ERR);
        return false;
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        busy = true;
        close(lock_fd_);
        lock_fd_ = -1;
        return false;
    }
    return true;
}

std::string Check::spool() const {
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host - 1);
    std::string node = node_.name.empty() ? std::string(host, strcspn(host, ".")) : node_.name;
    if (!s_.slurmd_spool_dir.empty()) return hc::expand_node_names(s_.slurmd_spool_dir, node, host);
    return hc::slurmd_spool_dir(conf_, node, host);
}

// The metrics file of these good settings, for a later run whose settings
// are refused; and an override of the settings file said once, not at
// every call.
void Check::remember_settings() {
    std::string why, text;
    if (!hc::state_directory(s_.state_dir, why)) return;
    const std::string file = s_.state_dir + "/" + hc::last_good_file;
    int fd = hc::open_own_file(file, O_RDWR, why);
    if (fd < 0) return;
    read_up_to(fd, text, 64 * 1024);
    hc::LastGood before = hc::parse_last_good(text), now;
    now.prom = s_.prom;
    for (const std::string& o : s_.overridden) now.said += (now.said.empty() ? "" : "; ") + o;
    std::string notes;
    for (const std::string& n : conf_.notes) notes += (notes.empty() ? "" : "; ") + n;
    if (!notes.empty()) now.said += "|slurm.conf: " + notes;
    if (now.said != before.said) {
        const size_t bar = now.said.find('|');
        if (bar != 0 && !now.said.empty()) log_.say("settings: " + now.said.substr(0, bar), LOG_NOTICE);
        if (bar != std::string::npos) log_.say(now.said.substr(bar + 1), LOG_WARNING);
    }
    if (now.prom != before.prom || now.said != before.said) {
        const std::string out = hc::format_last_good(now);
        if (ftruncate(fd, 0) == 0) {
            if (pwrite(fd, out.data(), out.size(), 0) < 0) log_.say("cannot write " + file, LOG_ERR);
        }
    }
    close(fd);
}

bool Check::marks_show() const {
    struct stat st;
    return hc::marks_show_allocations(conf_, lstat(hc::alloc_dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0);
}

bool Check::read_node(double limit, hc::NodeInfo& info) {
    // The node's record alone (sinfo beside scontrol); the whole node
    // table only when sinfo is not there or shows no such node.
    const std::string sinfo = folder_of(s_.scontrol) + "/sinfo";
    const double end = seconds() + limit;
    auto no_answer = [&](const char* tool) {
        char buf[32];
        snprintf(buf, sizeof buf, "%.1f", limit);
        log_.say(node_.name + ": cannot read the node's state: " + tool + " did not answer within " + buf +
                     " s; acts at a later call", LOG_WARNING);
        return false;
    };
    if (sinfo_held()) {
        hc::Bounded q = hc::run_bounded(hc::node_query(sinfo, node_.name), limit);
        if (q.status == 0 && hc::parse_sinfo_node(q.out, info)) return true;
        if (q.timed_out) return no_answer("sinfo");
        limit = std::max(0.05, end - seconds());
    }
    hc::Bounded b = hc::run_bounded({s_.scontrol, "show", "node", node_.name}, limit);
    if (b.timed_out) return no_answer("scontrol");
    if (b.status != 0 || !hc::parse_node(b.out, info)) {
        std::string first = b.err.substr(0, b.err.find('\n'));
        if (first.empty()) first = b.ran ? "scontrol shows no state for the node" : "scontrol did not run";
        log_.say(node_.name + ": cannot read the node's state: " + first, LOG_ERR);
        return false;
    }
    return true;
}

// Drains the node for the faulty processors (host: the host's fault)
// unless a reason of an operator's is on it. Every scontrol call ends by
// end (seconds()); known: the node as just read.
bool Check::drain(const std::string& what, const std::vector<int>& faulty, bool host, double end,
                  const hc::NodeInfo* known) {
    auto limit = [&] { return std::max(0.05, end - seconds()); };
    hc::NodeInfo info;
    if (known != nullptr)
        info = *known;
    else if (!read_node(limit(), info))
        return false;
    const std::string reason = hc::drain_reason(faulty, host);
    const hc::ReasonOwner owner = owner_of(info);
    if (owner == hc::ReasonOwner::other) {
        log_.say(node_.name + ": " + what + "; left as it is: Slurm already has a reason of its own for the node (" +
                     info.state + ", \"" + info.reason + "\")",
                 LOG_WARNING);
        return true;
    }
    if (info.drained() && info.reason == reason) {
        // Drained by this very sweep when it found the fault.
        log_.say(node_.name + ": " + what + (drained_now_ == reason ? "; drained" : "; already drained") + " (\"" +
                     reason + "\")",
                 LOG_WARNING);
        return true;
    }
    hc::Bounded b = hc::run_bounded({s_.scontrol, "update", "NodeName=" + node_.name, "State=DRAIN", "Reason=" + reason},
                                    limit());
    if (b.status != 0) {
        log_.say(node_.name + ": " + what + "; could not drain the node: " + scontrol_error(b), LOG_ERR);
        return false;
    }
    std::string over = owner == hc::ReasonOwner::slurm ? " over Slurm's own \"" + info.reason + "\"" : "";
    log_.say(node_.name + ": " + what + "; drained (\"" + reason + "\")" + over, LOG_CRIT);
    state_.drained = wall_now();
    state_.drain_reason = reason;
    drained_now_ = reason;
    return true;
}

// A data error found while the sweep runs: on record and drained at once
// (the verdicts at the end drain again, with the final reason).
void Check::found(const std::vector<FoundFault>& found) {
    if (node_.name.empty()) return;  // no Slurm: the end reports
    const double t = wall_now();
    std::string what;
    for (const FoundFault& f : found) {
        what += (what.empty() ? "cpu " : ", cpu ") + std::to_string(f.cpu) + " " + f.what;
        hc::record_found(state_, f, t, before_found_);
    }
    what += " (the sweep goes on)";
    if (found_calls_off_)
        log_.say(node_.name + ": " + what + "; drained at the end of the sweep (scontrol did not answer before)",
                 LOG_WARNING);
    else if (!drain(what, state_.faulty(), false, seconds() + found_budget))
        found_calls_off_ = true;
    // The gate acts on it too, should the sweep never end; the metrics
    // show it now.
    save_outputs(state_.last_exit);
}

bool Check::resume(const hc::NodeInfo& info, double limit) {
    hc::Bounded b = hc::run_bounded({s_.scontrol, "update", "NodeName=" + node_.name, "State=RESUME"}, limit);
    if (b.status != 0) {
        log_.say(node_.name + ": good; could not resume the node: " + scontrol_error(b), LOG_ERR);
        return false;
    }
    log_.say(node_.name + ": good; resumed (drained before with \"" + info.reason + "\")");
    state_.drained = 0;
    state_.drain_reason.clear();
    return true;
}

// The directories written to, checked and held open before anything runs.
void Check::hold_outputs() {
    std::string why;
    if (!hc::state_directory(s_.state_dir, why) || !state_dir_.open(s_.state_dir, why)) state_error_ = why;
    if (s_.prom.empty()) return;
    const std::string dir = folder_of(s_.prom);
    if (!hc::output_directory(s_.prom, why) || !prom_dir_.open(dir, why, true)) prom_error_ = why;
}

void Check::write_outputs(int exit_code) {
    state_.last_run = wall_now();
    state_.last_exit = exit_code;
    save_outputs(exit_code);
}

// The state, its second fault record on /run/zarvel and the metrics, at
// every change of the state.
void Check::save_outputs(int exit_code) {
    std::string why;
    if (!hc::save_fault_record(hc::run_dir, state_, why))
        log_.say("cannot record the faults on " + std::string(hc::run_dir) + ": " + why, LOG_ERR);
    if (!state_dir_.is_open() || !hc::save_state(state_dir_.path(hc::state_file), state_, why))
        log_.say("cannot record the verdicts: " + (state_dir_.is_open() ? why : state_error_), LOG_ERR);
    if (s_.prom.empty()) return;
    const std::string name = base_name(s_.prom);
    if (!prom_dir_.is_open() ||
        !write_file_atomically(prom_dir_.path(name), hc::metrics_file_text(state_, state_.last_run, exit_code), 0644, why))
        log_.say("cannot write the metrics to " + s_.prom + ": " + (prom_dir_.is_open() ? why : prom_error_), LOG_ERR);
}

// The faulty processors on record, and whether the host is to blame.
std::string fault_words(const hc::State& st, const std::vector<int>& faulty, bool& host) {
    host = faulty.size() >= 2 && faulty.size() == st.cpus.size() && st.sweep.host_fault;
    if (host) return "host fault, all " + std::to_string(faulty.size()) + " cpus tested";
    return cpus_text(faulty) + " faulty";
}

// The state, with the faults of /run/zarvel's record that it lacks (the
// state file could not be written since they were found). False when the
// state file could not be read.
bool Check::load() {
    std::string error;
    const bool ok = hc::load_state(s_.state_dir, state_, error);
    if (!ok) log_.say(error, LOG_ERR);
    std::vector<hc::RecordedFault> faults;
    if (!hc::load_fault_record(hc::run_dir, faults, error))
        log_.say(error, LOG_ERR);
    else if (size_t n = hc::merge_fault_record(state_, faults); n > 0)
        log_.say(node_.who() + ": " + std::to_string(n) + " fault" + (n == 1 ? "" : "s") + " on record in " +
                     hc::run_dir + "/" + hc::fault_record_file + " that the state file lacks: kept on record",
                 LOG_WARNING);
    return ok;
}

// Whose the node's reason is: Slurm's own drain after a prolog that
// refused the node for a fault on record is zarvel's.
hc::ReasonOwner Check::owner_of(const hc::NodeInfo& info) const {
    hc::ReasonOwner owner = hc::reason_owner(info);
    if (owner == hc::ReasonOwner::other && hc::slurm_prolog_reason(info.reason) && !state_.faulty().empty())
        return hc::ReasonOwner::ours;
    return owner;
}

}  // namespace tolmk::hcrun

#include "healthcheck.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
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
#include "common/paths.h"
#include "common/read_file.h"
#include "common/write_all.h"
#include "job_watch.h"
#include "metrics_file.h"
#include "settings.h"
#include "slurm.h"
#include "state.h"
#include "sweep/cpu_list.h"
#include "sweep/options.h"
#include "sweep/command.h"
#include "trust.h"

namespace tolmk {

namespace hc = healthcheck;

namespace {

constexpr const char* prog = "zarvel-healthcheck";

// Exit codes.
constexpr int EX_GOOD = 0;
constexpr int EX_FAULT = 1;
constexpr int EX_UNTESTED = 2;
constexpr int EX_SLURM = 3;
constexpr int EX_USAGE = EXIT_USAGE;

// The gate's time: slurmd waits for it before the node registers, so it
// returns within 2 s whatever scontrol does; each call gets a part.
constexpr double gate_budget = 1.8;
constexpr double gate_call = 0.8;
// slurmd kills its health check after this many seconds.
constexpr unsigned long slurmd_limit = 60;
// In the environment of the sweep the gate starts detached.
constexpr const char* detached_mark = "ZARVEL_HEALTHCHECK_DETACHED";
// An idle sweep's calls are not slurmd's to wait for.
constexpr double sweep_call = 5.0;
// A drain for a data error found mid-sweep holds the sweep up (its job
// watch too: a job's processors must be free within 1 s), so both its
// calls together get this long; the drain at the end follows anyway.
constexpr double found_budget = 0.7;

// What a failed scontrol call said: the first line of its errors.
std::string scontrol_error(const healthcheck::Bounded& b) {
    return b.timed_out ? "no answer in time" : b.err.substr(0, b.err.find('\n'));
}

// Messages: standard error always; the log file and syslog when set.
class Log {
public:
    void open(const hc::Settings& s) {
        syslog_ = s.syslog;
        if (syslog_) openlog(prog, LOG_PID, LOG_DAEMON);
        if (s.log_file.empty()) return;
        std::string why;
        fd_ = hc::open_own_file(s.log_file, O_WRONLY | O_APPEND, why);
        if (fd_ < 0) say("the log file is not written: " + why, LOG_ERR);
    }
    void say(const std::string& line, int level = LOG_NOTICE) {
        std::string l = line.substr(0, 2000);
        write_all(2, std::string(prog) + ": " + l + "\n");
        file(l + "\n");
        if (syslog_) ::syslog(level, "%s", l.c_str());
    }
    // Text as it is (the verdict table) into the log file.
    void file(const std::string& text) {
        if (fd_ < 0) return;
        char stamp[32];
        time_t t = time(nullptr);
        tm utc{};
        gmtime_r(&t, &utc);
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
        std::string out;
        for (size_t at = 0; at < text.size();) out += stamp + std::string(next_line(text, at)) + "\n";
        write_all(fd_, out);
    }

private:
    int fd_ = -1;
    bool syslog_ = false;
};

std::string cpus_text(const std::vector<int>& cpus) {
    std::string out;
    for (int c : cpus) out += (out.empty() ? "cpu " : ", cpu ") + std::to_string(c);
    return out;
}

// The processors of a class with their reasons, grouped by reason:
// "cpu 0, cpu 3 (tool missing); cpu 9 (...)".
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

struct Node {
    std::string name;  // empty: no Slurm
    std::string who() const { return name.empty() ? "this host" : name; }
};

class Check {
public:
    Check(hc::Settings s, std::vector<std::string> args) : s_(std::move(s)), args_(std::move(args)) {}
    int run();

private:
    int gate();
    int sweep();
    bool lock(bool& busy);
    bool read_node(double limit, hc::NodeInfo& info);
    bool drain(const std::string& what, const std::vector<int>& faulty, bool host, double end,
               const hc::NodeInfo* known = nullptr);
    void found(const std::vector<FoundFault>& found);
    bool resume(const hc::NodeInfo& info, double limit);
    void hold_outputs();
    void write_outputs(int exit_code);
    void detach();
    std::string spool() const;
    bool scontrol_held();

    hc::Settings s_;
    std::vector<std::string> args_;
    Node node_;
    Log log_;
    hc::State state_;
    int lock_fd_ = -1;
    double gate_end_ = 0;
    hc::HeldDirectory state_dir_, prom_dir_;
    std::string state_error_, prom_error_;
    std::string drained_now_;      // the reason this run drained the node with
    bool found_calls_off_ = false;  // scontrol did not answer a drain mid-sweep
    std::map<int, hc::CpuRecord> before_found_;  // processors found mid-sweep, as on record before
    int scontrol_ = 0;          // 1 held, -1 not to be run, 0 not looked at yet
    std::string scontrol_why_;  // why it is not run, when it is there
};

// SCONTROL opened and checked once: every call runs that very file.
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
    const char* conf = getenv("SLURM_CONF");
    std::string path = conf != nullptr && conf[0] == '/' ? conf : "/etc/slurm/slurm.conf";
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        read_up_to(fd, text, 1u << 20);
        close(fd);
    }
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host - 1);
    return hc::spool_dir(text, node_.name, host);
}

bool Check::read_node(double limit, hc::NodeInfo& info) {
    hc::Bounded b = hc::run_bounded({s_.scontrol, "show", "node", node_.name}, limit);
    if (b.timed_out) {
        char buf[32];
        snprintf(buf, sizeof buf, "%.1f", limit);
        log_.say(node_.name + ": cannot read the node's state: scontrol did not answer within " + buf +
                     " s; acts at a later call", LOG_WARNING);
        return false;
    }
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
    const hc::ReasonOwner owner = hc::reason_owner(info);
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
    // The gate acts on it too, should the sweep never end.
    std::string why;
    if (state_dir_.is_open() && !hc::save_state(state_dir_.path(hc::state_file), state_, why))
        log_.say("cannot record the verdicts: " + why, LOG_ERR);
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
    std::string why;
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

int Check::gate() {
    gate_end_ = seconds() + gate_budget;
    auto left = [&] { return std::max(0.05, std::min(gate_call, gate_end_ - seconds())); };
    bool busy = false;
    const bool locked = lock(busy);
    std::string error;
    if (!hc::load_state(s_.state_dir, state_, error)) log_.say(error, LOG_ERR);
    hc::NodeInfo info;
    if (!read_node(left(), info)) return EX_GOOD;

    const std::vector<int> faulty = state_.faulty();
    hc::ReasonOwner owner = hc::reason_owner(info);
    bool ours = owner == hc::ReasonOwner::ours && info.drained();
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
            if (drain(what + " (on record)", faulty, host, seconds() + left(), &info)) ours = true;
        }
    } else if (ours && state_.sweep.end > state_.drained && state_.drained > 0) {
        if (resume(info, left())) ours = false;
    }
    const bool job = info.has_job() || hc::step_running(spool());
    const bool due = locked && !job && hc::sweep_due(state_, wall_now(), s_.every, ours);
    if (locked) {
        write_outputs(EX_GOOD);
        close(lock_fd_);
        lock_fd_ = -1;
    }
    if (due) detach();
    return EX_GOOD;
}

void Check::detach() {
    char exe[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        log_.say(node_.name + ": cannot start a sweep: /proc/self/exe: " + strerror(errno), LOG_ERR);
        return;
    }
    std::vector<std::string> argv;
    // Out of slurmd's cgroup where systemd can place it: a scope of its own.
    if (access("/run/systemd/system", F_OK) == 0 && access("/usr/bin/systemd-run", X_OK) == 0)
        argv = {"/usr/bin/systemd-run", "--scope", "--quiet", "--collect", "--"};
    argv.insert(argv.end(), {exe, "healthcheck", "--idle-sweep"});
    argv.insert(argv.end(), args_.begin(), args_.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        log_.say(node_.name + ": cannot start a sweep: fork failed: " + strerror(errno), LOG_ERR);
        return;
    }
    if (pid == 0) {
        // Its own session, gone from slurmd's process tree, and nothing of
        // slurmd's pipes: slurmd reads the gate's output to its end.
        setsid();
        if (fork() != 0) _exit(0);
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        syscall(SYS_close_range, 3, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setenv(detached_mark, "1", 1);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

int Check::sweep() {
    const std::string who = node_.who();
    bool busy = false;
    if (!lock(busy)) {
        if (busy)
            log_.say(who + ": not tested: another zarvel-healthcheck is running (lock " + s_.lock_file + ")",
                     LOG_WARNING);
        return node_.name.empty() ? EX_UNTESTED : EX_GOOD;
    }
    std::string error;
    if (!hc::load_state(s_.state_dir, state_, error)) log_.say(error, LOG_ERR);

    // The watch first, then the one call: no step between them is missed.
    hc::JobWatch watch;
    std::string spool_dir = node_.name.empty() ? "" : spool();
    struct stat st;
    if (!spool_dir.empty() && stat(spool_dir.c_str(), &st) != 0) {
        log_.say(who + ": no SlurmdSpoolDir " + spool_dir + " here: a job that starts during the sweep is not seen",
                 LOG_WARNING);
        spool_dir.clear();
    }
    // When the watch's timer will end the sweep: retests that cannot be
    // told by then are not started.
    const double limit_at = seconds() + static_cast<double>(s_.limit);
    if (!watch.open(spool_dir, static_cast<double>(s_.limit), error)) {
        log_.say(who + ": not tested: " + error, LOG_ERR);
        return EX_UNTESTED;
    }
    bool our_drain = false;
    if (!node_.name.empty()) {
        hc::NodeInfo info;
        if (!read_node(sweep_call, info)) return EX_SLURM;
        if (info.has_job() || hc::step_running(spool_dir)) {
            log_.say(who + ": not swept: a job is on the node (" + info.state + ")");
            return EX_GOOD;
        }
        our_drain = hc::reason_owner(info) == hc::ReasonOwner::ours && info.drained();
    }
    // The timer's sweep, when none is due: nothing written, the metrics
    // stay as they are (like a run that found the lock held).
    if (s_.when_due && !hc::sweep_due(state_, wall_now(), s_.every, our_drain)) {
        log_.say(who + ": not swept: the last sweep ended " +
                     std::to_string(static_cast<long>(wall_now() - state_.sweep.end)) + " s ago, under EVERY=" +
                     std::to_string(s_.every) + " s",
                 LOG_INFO);
        return EX_GOOD;
    }

    const std::string what = s_.cpus ? "cpu " + format_cpu_list(*s_.cpus) : std::string("every processor");
    if (!node_.name.empty()) log_.say(who + ": sweeping " + what + ", no job on the node");
    // By hand (not the timer's, not the gate's detached sweep): what comes
    // and for how long, and the sweep's progress when it is watched.
    const bool by_hand = !s_.when_due && getenv(detached_mark) == nullptr;
    if (by_hand)
        write_all(2, std::string(prog) + ": " + who + ": testing " + what + " at once, " +
                         (s_.duration ? "for about " + std::to_string(*s_.duration) + " s (DURATION)"
                                      : std::string("one round each")) +
                         ", then the verdict\n");
    std::vector<std::string> a;
    if (!(by_hand && isatty(2))) a.push_back("--quiet");
    if (s_.cpus) a.insert(a.end(), {"--cpus", format_cpu_list(*s_.cpus)});
    if (s_.duration) a.insert(a.end(), {"--duration", std::to_string(*s_.duration)});
    if (s_.timeout) a.insert(a.end(), {"--timeout", std::to_string(*s_.timeout)});
    if (s_.retest > 0) a.insert(a.end(), {"--retest", std::to_string(s_.retest)});
    a.push_back("--");
    for (const std::string& w : hc::zarvel_options(s_)) a.push_back(w);
    SweepOptions options;
    if (!parse_sweep_options(a, options, error)) {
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
    hc::record_sweep(state_, r, before_found_);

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
        return finish(node_.name.empty() ? EX_UNTESTED : EX_GOOD);
    }
    int code = status == 0 ? EX_GOOD : EX_UNTESTED;
    if (!node_.name.empty() && state_.faulty().empty()) {
        hc::NodeInfo info;
        if (!read_node(sweep_call, info)) return finish(EX_SLURM);
        if (hc::reason_owner(info) == hc::ReasonOwner::ours && info.drained()) {
            if (code == EX_GOOD || state_.drained > 0) return finish(resume(info, sweep_call) ? code : EX_SLURM);
        }
    }
    if (code == EX_GOOD)
        log_.say(who + ": good");
    else
        log_.say(who + ": not tested: " + grouped(r, Class::not_tested) + "; nothing drained", LOG_WARNING);
    return finish(code);
}

int Check::run() {
    log_.open(s_);
    const char* env_node = getenv("SLURMD_NODENAME");
    if (s_.slurm && env_node != nullptr && env_node[0] != '\0') {
        if (!hc::plain_node_name(env_node)) {
            log_.say("SLURMD_NODENAME is not a plain node name: nothing run", LOG_ERR);
            return EX_USAGE;
        }
        node_.name = env_node;
    } else if (s_.slurm && s_.idle_sweep && scontrol_held()) {
        // The timer's sweep beside Slurm: the node is this host, when
        // Slurm knows it by that name.
        char host[HOST_NAME_MAX + 1] = {};
        gethostname(host, sizeof host - 1);
        std::string name(host, strcspn(host, "."));
        if (hc::plain_node_name(name) &&
            hc::run_bounded({s_.scontrol, "show", "node", name}, sweep_call).status == 0)
            node_.name = name;
    }
    if (!node_.name.empty() && !scontrol_held()) {
        log_.say(node_.name + ": " + (scontrol_why_.empty() ? "no " + s_.scontrol : scontrol_why_) + ": report only",
                 LOG_WARNING);
        node_.name.clear();
    }
    hold_outputs();
    if (!node_.name.empty() && !s_.idle_sweep) return gate();
    // A sweep slurmd waits for (an idle sweep named in its wrapper) must
    // end before slurmd kills it; the gate's detached sweeps are not bound.
    if (!node_.name.empty() && getenv(detached_mark) == nullptr && s_.limit >= slurmd_limit) {
        log_.say("LIMIT (" + std::to_string(s_.limit) + " s) must be under slurmd's " + std::to_string(slurmd_limit) +
                     " s for a sweep in the foreground (the gate's sweeps run detached)",
                 LOG_ERR);
        return EX_USAGE;
    }
    return sweep();
}

}  // namespace

int healthcheck_command(const std::vector<std::string>& args, bool (*ready)()) {
    umask(022);
    for (const std::string& a : args) {
        if (a == "--") break;
        if (a == "-h" || a == "--help") {
            fputs(hc::usage_text().c_str(), stdout);
            return fflush(stdout) == 0 ? 0 : EX_USAGE;
        }
    }
    if (geteuid() != 0) {
        fprintf(stderr, "%s: must be run as root (it binds zarvel to processors, drains nodes and keeps its state in "
                        "/var/lib/zarvel)\n", prog);
        return EX_USAGE;
    }
    hc::Settings s;
    std::string error;
    if (!hc::parse_command_line(args, s, error)) {
        fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog, error.c_str(), prog);
        return EX_USAGE;
    }
    if (!ready()) return EXIT_TOLMK_FAILED;
    // A fixed PATH for the programs it runs (scontrol, the tools).
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    std::vector<std::string> pass_on;
    for (const std::string& a : args)
        if (a != "--idle-sweep") pass_on.push_back(a);
    return Check(std::move(s), std::move(pass_on)).run();
}

}  // namespace tolmk

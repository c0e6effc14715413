#include "healthcheck.h"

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
#include "gate.h"
#include "job_watch.h"
#include "metrics_file.h"
#include "node_cpus.h"
#include "settings.h"
#include "slurm.h"
#include "slurm_conf.h"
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
// The descriptor a detached sweep in a scope says it started on, and why
// one runs without its scope.
constexpr const char* started_mark = "ZARVEL_HEALTHCHECK_STARTED";
constexpr const char* fallback_mark = "ZARVEL_HEALTHCHECK_NO_SCOPE";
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

void refused_metrics(std::string prom);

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
    void remember_settings();
    std::string spool() const;
    bool marks_show() const;
    bool sweep_cpus(std::vector<int>& cpus);
    void drop_untested(const std::vector<int>& target);
    bool scontrol_held();
    bool sinfo_held();
    void forget_lifted_drain(bool ours_now);

    hc::Settings s_;
    hc::SlurmConf conf_;
    std::vector<int> refused_;  // in CPUS, outside the check's cpuset and affinity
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
    int sinfo_ = 0;             // the same, of sinfo beside scontrol
    std::string scontrol_why_;  // why it is not run, when it is there
};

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
    if (sinfo_held()) {
        hc::Bounded q = hc::run_bounded(hc::node_query(sinfo, node_.name), limit);
        if (q.status == 0 && hc::parse_sinfo_node(q.out, info)) return true;
        if (q.timed_out) {
            char buf[32];
            snprintf(buf, sizeof buf, "%.1f", limit);
            log_.say(node_.name + ": cannot read the node's state: sinfo did not answer within " + buf +
                         " s; acts at a later call", LOG_WARNING);
            return false;
        }
        limit = std::max(0.05, end - seconds());
    }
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
    hc::GateFacts facts;
    if (!hc::load_state(s_.state_dir, state_, error)) {
        log_.say(error, LOG_ERR);
        facts.state_read = false;
    }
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
        if (locked) {
            write_outputs(EX_GOOD);
            close(lock_fd_);
            lock_fd_ = -1;
        }
        if (due) detach();
        return EX_GOOD;
    }
    hc::NodeInfo info;
    if (!read_node(left(), info)) {
        // On record for the metrics' alert; slurmd sees the gate succeed.
        if (locked) write_outputs(EX_SLURM);
        return EX_GOOD;
    }

    hc::ReasonOwner owner = hc::reason_owner(info);
    bool ours = owner == hc::ReasonOwner::ours && info.drained();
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
            if (drain(what + " (on record)", faulty, host, seconds() + left(), &info))
                ours = true;
            else
                code = EX_SLURM;
        }
    } else if (ours && state_.sweep.end > state_.drained && state_.drained > 0) {
        if (resume(info, left()))
            ours = false;
        else
            code = EX_SLURM;
    } else {
        forget_lifted_drain(ours);
    }
    const bool job = info.has_job() || job_here;
    const bool due = locked && !job && hc::sweep_due(state_, wall_now(), s_.every, ours);
    if (locked) {
        write_outputs(code);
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
    std::vector<std::string> argv = {exe, "healthcheck", "--idle-sweep"};
    argv.insert(argv.end(), args_.begin(), args_.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Out of slurmd's cgroup where systemd can place it: a scope of its own.
    std::vector<std::string> scoped;
    if (access("/run/systemd/system", F_OK) == 0 && access("/usr/bin/systemd-run", X_OK) == 0) {
        scoped = {"/usr/bin/systemd-run", "--scope", "--quiet", "--collect", "--"};
        scoped.insert(scoped.end(), argv.begin(), argv.end());
    }
    std::vector<char*> scoped_argv;
    for (std::string& a : scoped) scoped_argv.push_back(a.data());
    scoped_argv.push_back(nullptr);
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
        if (!scoped.empty()) {
            // The sweep writes a byte to started once it runs; an end
            // without it is systemd-run's failure, and the sweep then runs
            // without a scope of its own, saying why.
            int started[2];
            if (pipe(started) == 0) {
                char fd_text[16];
                snprintf(fd_text, sizeof fd_text, "%d", started[1]);
                setenv(started_mark, fd_text, 1);
                pid_t run = fork();
                if (run == 0) {
                    close(started[0]);
                    execv(scoped_argv[0], scoped_argv.data());
                    _exit(127);
                }
                close(started[1]);
                unsetenv(started_mark);
                char byte = 0;
                ssize_t got = -1;
                if (run > 0)
                    while ((got = read(started[0], &byte, 1)) < 0 && errno == EINTR) {
                    }
                if (got == 1) _exit(0);
                int st = 0;
                if (run > 0)
                    while (waitpid(run, &st, 0) < 0 && errno == EINTR) {
                    }
                char why[96];
                snprintf(why, sizeof why, "systemd-run --scope ended with status %d before the sweep started",
                         run < 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
                setenv(fallback_mark, why, 1);
            }
        }
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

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

int Check::sweep() {
    const std::string who = node_.who();
    // By hand (not the gate's detached sweep, not the timer's --when-due),
    // a sweep that tests nothing says so with exit 2.
    const bool by_hand = getenv(detached_mark) == nullptr && !s_.when_due;
    const int nothing_tested = node_.name.empty() || by_hand ? EX_UNTESTED : EX_GOOD;
    if (const char* why = getenv(fallback_mark)) {
        log_.say(who + ": the sweep runs without a scope of its own: " + std::string(why).substr(0, 200), LOG_WARNING);
        unsetenv(fallback_mark);
    }
    bool busy = false;
    if (!lock(busy)) {
        if (busy)
            log_.say(who + ": not tested: another zarvel-healthcheck is running (lock " + s_.lock_file + ")",
                     LOG_WARNING);
        return nothing_tested;
    }
    std::string error;
    if (!hc::load_state(s_.state_dir, state_, error)) log_.say(error, LOG_ERR);

    // Without CYCLE every node's gate runs in the same second: the sweeps
    // one round of gates starts spread their start, and its call, over
    // HealthCheckInterval.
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

    // The watch first, then the one call: no step between them is missed.
    hc::JobWatch watch;
    std::string spool_dir = node_.name.empty() ? "" : spool();
    struct stat st;
    if (!spool_dir.empty() && stat(spool_dir.c_str(), &st) != 0) {
        log_.say(who + ": no SlurmdSpoolDir " + spool_dir + " here: a job that starts during the sweep is not seen",
                 LOG_WARNING);
        spool_dir.clear();
    }
    const std::string alloc = node_.name.empty() ? "" : hc::alloc_dir;
    // When the watch's timer will end the sweep: retests that cannot be
    // told by then are not started.
    const double limit_at = seconds() + static_cast<double>(s_.limit);
    if (!watch.open(spool_dir, static_cast<double>(s_.limit), error, alloc)) {
        log_.say(who + ": not tested: " + error, LOG_ERR);
        return EX_UNTESTED;
    }
    bool our_drain = state_.drained > 0;
    if (!node_.name.empty()) {
        // The prolog's marks show every allocation where it runs at
        // allocation: then the local signs alone; else one call.
        hc::NodeInfo info;
        if (!marks_show() && !read_node(sweep_call, info)) {
            write_outputs(EX_SLURM);
            return EX_SLURM;
        }
        const bool marked = hc::allocation_present();
        if (info.has_job() || marked || hc::step_running(spool_dir)) {
            log_.say(who + ": not swept: a job is on the node (" +
                     (info.state.empty() ? std::string(marked ? "allocated" : "a step runs") : info.state) + ")");
            return nothing_tested;
        }
        if (!info.state.empty()) {
            our_drain = hc::reason_owner(info) == hc::ReasonOwner::ours && info.drained();
            forget_lifted_drain(our_drain);
        }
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

    std::vector<int> cpus;
    if (!sweep_cpus(cpus)) {
        log_.say(who + ": not tested: no processor of CPUS may be used here", LOG_ERR);
        write_outputs(EX_UNTESTED);
        return EX_UNTESTED;
    }
    const std::string what = !cpus.empty() ? "cpu " + format_cpu_list(cpus) : std::string("every processor");
    if (!node_.name.empty()) log_.say(who + ": sweeping " + what + ", no job on the node");
    // By hand (not the timer's, not the gate's detached sweep): what comes
    // and for how long, and the sweep's progress when it is watched.
    if (by_hand)
        write_all(2, std::string(prog) + ": " + who + ": testing " + what + " at once, " +
                         (s_.duration ? "for about " + std::to_string(*s_.duration) + " s (DURATION)"
                                      : std::string("one round each")) +
                         ", then the verdict\n");
    std::vector<std::string> a;
    if (!(by_hand && isatty(2))) a.push_back("--quiet");
    if (!cpus.empty()) a.insert(a.end(), {"--cpus", format_cpu_list(cpus)});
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
    if (!r.processors.empty()) drop_untested(s_.cpus ? *s_.cpus : cpus);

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
    if (!node_.name.empty() && state_.faulty().empty() && (our_drain || state_.drained > 0)) {
        hc::NodeInfo info;
        if (!read_node(sweep_call, info)) return finish(EX_SLURM);
        if (hc::reason_owner(info) == hc::ReasonOwner::ours && info.drained()) {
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

int Check::run() {
    // A sweep in a scope says it runs (detach()).
    if (const char* fd_text = getenv(started_mark)) {
        auto fd = parse_number<int>(fd_text, 3, 1023);
        struct stat st;
        if (fd && fstat(*fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
            write_all(*fd, "1");
            close(*fd);
        }
        unsetenv(started_mark);
    }
    log_.open(s_);
    if (s_.slurm) conf_ = hc::read_slurm_conf();
    remember_settings();
    const char* env_node = getenv("SLURMD_NODENAME");
    if (s_.slurm && env_node != nullptr && env_node[0] != '\0') {
        if (!hc::plain_node_name(env_node)) {
            log_.say("SLURMD_NODENAME is not a plain node name: nothing run", LOG_ERR);
            refused_metrics(s_.prom);
            return EX_USAGE;
        }
        node_.name = env_node;
    } else if (s_.slurm && s_.idle_sweep && scontrol_held()) {
        // The timer's sweep beside Slurm: the node is this host, when
        // Slurm knows it by that name.
        char host[HOST_NAME_MAX + 1] = {};
        gethostname(host, sizeof host - 1);
        std::string name(host, strcspn(host, "."));
        const std::string sinfo = folder_of(s_.scontrol) + "/sinfo";
        hc::NodeInfo info;
        if (hc::plain_node_name(name) &&
            (sinfo_held()
                 ? hc::parse_sinfo_node(hc::run_bounded(hc::node_query(sinfo, name), sweep_call).out, info)
                 : hc::run_bounded({s_.scontrol, "show", "node", name}, sweep_call).status == 0))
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
        refused_metrics(s_.prom);
        return EX_USAGE;
    }
    return sweep();
}

// Settings or options refused: the check is off, so its exit code goes to
// the metrics (the file named on the command line, else the one of the last
// good settings: never one the refused file names) and to syslog.
void refused_metrics(std::string prom);

void refused(const std::vector<std::string>& args, const std::string& error) {
    openlog(prog, LOG_PID, LOG_DAEMON);
    ::syslog(LOG_ERR, "%s", ("nothing run: " + error).substr(0, 2000).c_str());
    closelog();
    std::string prom;
    for (size_t k = 0; k < args.size() && args[k] != "--"; ++k) {
        if (args[k] == "--prom" && k + 1 < args.size()) prom = args[k + 1];
        if (args[k].rfind("--prom=", 0) == 0) prom = args[k].substr(7);
    }
    refused_metrics(prom);
}

// The exit code 64 into the metrics file prom, or the last good settings'
// one; the rest of the file from the state, which is left as it is.
void refused_metrics(std::string prom) {
    hc::Settings defaults;
    std::string why, text;
    if (prom.empty() && hc::trusted_directories(defaults.state_dir, why)) {
        int fd = hc::open_own_file(defaults.state_dir + "/" + hc::last_good_file, O_RDONLY, why);
        if (fd >= 0) {
            read_up_to(fd, text, 64 * 1024);
            close(fd);
            prom = hc::parse_last_good(text).prom;
        }
    }
    if (prom.empty() || prom[0] != '/') return;
    hc::State state;
    hc::load_state(defaults.state_dir, state, why);
    hc::HeldDirectory dir;
    const double now = wall_now();
    if (!hc::output_directory(prom, why) || !dir.open(folder_of(prom), why) ||
        !write_file_atomically(dir.path(base_name(prom)), hc::metrics_file_text(state, now, EX_USAGE), 0644, why))
        fprintf(stderr, "%s: cannot write the metrics to %s: %s\n", prog, prom.c_str(), why.c_str());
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
        refused(args, error);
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

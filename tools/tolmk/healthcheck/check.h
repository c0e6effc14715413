// The check's run, shared by the files that hold its parts (internal to
// zarvel-healthcheck, not for other users). Check holds one run's settings,
// node, state and held outputs; each mode is a member in a file of its own:
//   check_gate.cpp    the gate (slurmd's health check)
//   check_detach.cpp  the gate's detached start of an idle sweep
//   check_sweep.cpp   a sweep (idle, by hand, the timer's, the epilog's)
//   check_hooks.cpp   the prolog and the epilog
//   check_clear.cpp   --clear and --status
//   check_node.cpp    what they share: the lock, the state, scontrol calls
//                     (read, drain, resume) and the outputs
//   healthcheck.cpp   the command: settings, refusals, run() picking a mode.
// Every member runs in the one process of the run, single-threaded.
#ifndef TOLMK_HEALTHCHECK_CHECK_H
#define TOLMK_HEALTHCHECK_CHECK_H

#include <fcntl.h>
#include <syslog.h>
#include <time.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/lines.h"
#include "common/write_all.h"
#include "alloc.h"
#include "job_watch.h"
#include "settings.h"
#include "slurm.h"
#include "slurm_conf.h"
#include "state.h"
#include "sweep/command.h"
#include "sweep/options.h"
#include "trust.h"

namespace tolmk {

namespace hc = healthcheck;

namespace hcrun {

inline constexpr const char* prog = "zarvel-healthcheck";

// Exit codes.
inline constexpr int EX_GOOD = 0;
inline constexpr int EX_FAULT = 1;
inline constexpr int EX_UNTESTED = 2;
inline constexpr int EX_SLURM = 3;
inline constexpr int EX_USAGE = EXIT_USAGE;

// The gate's time: slurmd waits for it before the node registers, so it
// returns within 2 s whatever scontrol does; each call gets a part.
inline constexpr double gate_budget = 1.8;
inline constexpr double gate_call = 0.8;
// slurmd kills its health check after this many seconds.
inline constexpr unsigned long slurmd_limit = 60;
// In the environment of the sweep the gate starts detached.
inline constexpr const char* detached_mark = "ZARVEL_HEALTHCHECK_DETACHED";
// The descriptor a detached sweep in a scope says it started on, and why
// one runs without its scope.
inline constexpr const char* started_mark = "ZARVEL_HEALTHCHECK_STARTED";
inline constexpr const char* fallback_mark = "ZARVEL_HEALTHCHECK_NO_SCOPE";
// An idle sweep's calls are not slurmd's to wait for.
inline constexpr double sweep_call = 5.0;
// A drain for a data error found mid-sweep holds the sweep up (its job
// watch too: a job's processors must be free within 1 s), so both its
// calls together get this long; the drain at the end follows anyway.
inline constexpr double found_budget = 0.7;
// The prolog's drain of a node with a fault on record (the job waits).
inline constexpr double prolog_budget = 4.0;
// How long --clear waits for a running sweep's lock beyond LIMIT.
inline constexpr unsigned long clear_wait_extra = 10;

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

// "cpu 0, cpu 3".
std::string cpus_text(const std::vector<int>& cpus);

// The processors of a class with their reasons, grouped by reason:
// "cpu 0, cpu 3 (tool missing); cpu 9 (...)".
std::string grouped(const SweepResult& r, Class cls);

// The faulty processors on record, and whether the host is to blame.
std::string fault_words(const hc::State& st, const std::vector<int>& faulty, bool& host);

struct Node {
    std::string name;  // empty: no Slurm
    std::string who() const { return name.empty() ? "this host" : name; }
};

class Check {
public:
    Check(hc::Settings s, std::vector<std::string> args) : s_(std::move(s)), args_(std::move(args)) {}
    int run();

private:
    bool find_node();
    int gate();
    double gate_left() const;
    int gate_act(const hc::NodeInfo& info, const std::vector<int>& faulty, bool& ours);
    void end_gate(bool locked, bool due, int code);
    int sweep();
    int clear();
    bool wait_for_lock();
    std::optional<int> cpus_to_clear(std::vector<int>& cpus);
    int status();
    int prolog();
    int epilog();
    int epilog_failed(int code);
    bool epilog_fits();
    void epilog_settings(const std::vector<int>& cpus);
    bool lock(bool& busy);
    bool load();
    hc::ReasonOwner owner_of(const hc::NodeInfo& info) const;
    bool read_node(double limit, hc::NodeInfo& info);
    bool drain(const std::string& what, const std::vector<int>& faulty, bool host, double end,
               const hc::NodeInfo* known = nullptr);
    void found(const std::vector<FoundFault>& found);
    bool resume(const hc::NodeInfo& info, double limit);
    void hold_outputs();
    void write_outputs(int exit_code);
    void save_outputs(int exit_code);
    void detach();
    void remember_settings();
    std::string spool() const;
    bool marks_show() const;
    bool sweep_cpus(std::vector<int>& cpus);
    void drop_untested(const std::vector<int>& target);
    // The steps of sweep() (check_sweep.cpp).
    bool take_sweep_lock();
    void spread_start();
    bool open_watch(hc::JobWatch& watch, std::string& spool_dir, double& limit_at);
    std::optional<int> job_on_node(const std::string& spool_dir, bool& our_drain, int nothing_tested);
    void announce(const std::vector<int>& cpus, bool by_hand);
    bool sweep_options(const std::vector<int>& cpus, bool by_hand, SweepOptions& options, std::string& error);
    int conclude(const SweepResult& r, int status, bool our_drain, int nothing_tested);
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
    bool epilog_ = false;  // the sweep is the epilog's
    std::string job_;      // the epilog's job
    int scontrol_ = 0;          // 1 held, -1 not to be run, 0 not looked at yet
    int sinfo_ = 0;             // the same, of sinfo beside scontrol
    std::string scontrol_why_;  // why it is not run, when it is there
};

}  // namespace hcrun

}  // namespace tolmk

#endif

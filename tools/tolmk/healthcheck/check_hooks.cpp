// Slurm's prolog and epilog.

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

int Check::prolog() {
    const char* env_job = getenv("SLURM_JOB_ID");
    const std::string job = env_job != nullptr && hc::plain_job_id(env_job) ? env_job : "";
    load();
    const std::vector<int> faulty = state_.faulty();
    if (!faulty.empty()) {
        bool host = false;
        const std::string what = fault_words(state_, faulty, host) + " (on record); job " +
                                 (job.empty() ? "?" : job) + " refused";
        if (node_.name.empty()) {
            log_.say(node_.who() + ": " + what + " (no Slurm to drain the node)", LOG_CRIT);
            return EX_FAULT;
        }
        std::string error;
        if (!job.empty() && !hc::write_mark(hc::refused_dir, job, {}, wall_now(), error))
            log_.say(node_.who() + ": job " + job + " not noted as refused: " + error, LOG_ERR);
        // Drained with zarvel's reason first: Slurm's own drain for the
        // failed prolog follows, and the next gate puts this one back.
        drain(what, faulty, host, seconds() + prolog_budget);
        bool busy = false;
        if (lock(busy)) {
            save_outputs(state_.last_exit);
            close(lock_fd_);
            lock_fd_ = -1;
        }
        return EX_FAULT;
    }
    if (job.empty()) {
        log_.say(node_.who() + ": the prolog has no SLURM_JOB_ID: no allocation mark made", LOG_WARNING);
        return EX_GOOD;
    }
    std::string error;
    if (!hc::write_mark(hc::alloc_dir, job, hc::job_cpuset(job), wall_now(), error))
        log_.say(node_.who() + ": no allocation mark for job " + job + ": " + error, LOG_ERR);
    return EX_GOOD;
}

// The epilog's failure: on record for the exit-code metric.
int Check::epilog_failed(int code) {
    bool busy = false;
    if (lock(busy)) {
        load();
        write_outputs(code);
        close(lock_fd_);
        lock_fd_ = -1;
    }
    return code;
}

// Whether the epilog's sweep fits slurm.conf's PrologEpilogTimeout (said
// when not).
bool Check::epilog_fits() {
    const char* conf = getenv("SLURM_CONF");
    std::string text;
    int fd = open(conf != nullptr && conf[0] == '/' ? conf : "/etc/slurm/slurm.conf", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        read_up_to(fd, text, 1u << 20);
        close(fd);
    }
    if (auto t = hc::prolog_epilog_timeout(text); t && s_.epilog_duration + 1 >= *t) {
        log_.say(node_.who() + ": EPILOG_DURATION (" + std::to_string(s_.epilog_duration) + " s) + 1 s must be under "
                     "slurm.conf's PrologEpilogTimeout (" + std::to_string(*t) + " s): nothing swept",
                 LOG_ERR);
        return false;
    }
    return true;
}

// The settings of the epilog's sweep: within EPILOG_DURATION, no retests.
void Check::epilog_settings(const std::vector<int>& cpus) {
    epilog_ = true;
    if (!cpus.empty()) s_.cpus = cpus;
    s_.duration = s_.epilog_duration > 2 ? s_.epilog_duration - 2 : 1;
    // A hang in the first round is told within the time (hang_time), and
    // left for a later sweep; one found later is cut by the limit.
    s_.timeout = s_.epilog_duration > 4 ? s_.epilog_duration - 3 : 1;
    s_.retest = 0;
    s_.limit = s_.epilog_duration;
}

int Check::epilog() {
    const std::string who = node_.who();
    const char* env_job = getenv("SLURM_JOB_ID");
    job_ = env_job != nullptr && hc::plain_job_id(env_job) ? env_job : "";
    if (job_.empty()) {
        log_.say(who + ": the epilog has no SLURM_JOB_ID: nothing swept", LOG_ERR);
        return epilog_failed(EX_USAGE);
    }
    hc::JobRecord j;
    std::string error;
    // A job its prolog refused never ran: nothing to record or sweep.
    if (hc::remove_mark(hc::refused_dir, job_, error)) return EX_GOOD;
    if (!hc::read_mark(hc::alloc_dir, job_, j, error)) j.start = 0;
    hc::remove_mark(hc::alloc_dir, job_, error);
    j.job = job_;
    j.end = wall_now();
    if (j.cpus.empty()) j.cpus = hc::job_cpuset(job_);
    if (!hc::append_job(s_.state_dir, j, error)) log_.say(who + ": job " + job_ + " not recorded: " + error, LOG_ERR);
    if (!s_.refused.empty()) {
        log_.say(who + ": nothing swept after job " + job_ + ": the settings are refused (" + s_.refused + ")", LOG_ERR);
        return epilog_failed(EX_USAGE);
    }
    if (!epilog_fits()) return epilog_failed(EX_USAGE);
    load();
    if (!state_.faulty().empty()) return EX_GOOD;  // refused by the next prolog; the gate drains
    std::vector<int> cpus = j.cpus;
    if (cpus.empty() && !hc::allocated_jobs().empty()) {
        log_.say(who + ": not swept after job " + job_ + ": its processors are not known and other jobs are on the node",
                 LOG_INFO);
        return EX_GOOD;
    }
    std::vector<int> targets = cpus;
    if (targets.empty()) {
        if (s_.cpus)
            targets = *s_.cpus;
        else
            online_cpus(targets, error);
    }
    if (!hc::epilog_due(state_, targets, wall_now(), s_.every)) return EX_GOOD;
    epilog_settings(cpus);
    // slurmctld may start the next job here before the epilog ends (measured:
    // bench/epilog_cost.md): a job's step ends the sweep, as an idle one.
    const int code = sweep();
    return code == EX_UNTESTED ? EX_GOOD : code;
}

}  // namespace tolmk::hcrun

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

namespace tolmk {

namespace hcrun {

namespace {

// Settings or options refused: the check is off, so its exit code goes to
// the metrics (the file named on the command line, else the one of the last
// good settings: never one the refused file names) and to syslog.
void refused_metrics(std::string prom);

}  // namespace

// The node this run is for: slurmd's SLURMD_NODENAME, or beside Slurm this
// host when Slurm knows it by that name; none (report only) without a
// scontrol to run. False when SLURMD_NODENAME is not a plain node name.
bool Check::find_node() {
    const char* env_node = getenv("SLURMD_NODENAME");
    if (s_.slurm && env_node != nullptr && env_node[0] != '\0') {
        if (!hc::plain_node_name(env_node)) {
            log_.say("SLURMD_NODENAME is not a plain node name: nothing run", LOG_ERR);
            return false;
        }
        node_.name = env_node;
    } else if (s_.slurm && (s_.idle_sweep || s_.clear) && scontrol_held()) {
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
    return true;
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
    if (!find_node()) {
        refused_metrics(s_.prom);
        return EX_USAGE;
    }
    if (s_.status) return status();
    hold_outputs();
    if (s_.clear) return clear();
    if (s_.prolog) return prolog();
    if (s_.epilog) {
        // A failing epilog would have Slurm drain the node under its own
        // reason: its failures go to the log and the exit-code metric.
        const int code = epilog();
        if (code != EX_GOOD && code != EX_FAULT)
            log_.say(node_.who() + ": the epilog's check failed (exit " + std::to_string(code) + "); the job's end goes on",
                     LOG_ERR);
        return EX_GOOD;
    }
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

namespace {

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

}  // namespace hcrun

int healthcheck_command(const std::vector<std::string>& args, bool (*ready)()) {
    using namespace hcrun;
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
    const bool prolog = std::find(args.begin(), args.end(), "--prolog") != args.end();
    const bool epilog = std::find(args.begin(), args.end(), "--epilog") != args.end();
    if (!hc::parse_command_line(args, s, error)) {
        fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog, error.c_str(), prog);
        refused(args, error);
        if (prolog == epilog) return EX_USAGE;
        // Slurm's hooks go on with the defaults: the prolog still refuses
        // a node with a fault on record, the epilog notes the job's end and
        // exits 0; neither lets a broken settings file drain the node.
        s = hc::Settings{};
        s.prolog = prolog;
        s.epilog = epilog;
        s.refused = error;
        // The metrics file the wrapper names, for the exit code it records.
        for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
            std::string prom = args[i] == "--prom" && i + 1 < args.size() ? args[i + 1]
                               : args[i].starts_with("--prom=") ? args[i].substr(7) : "";
            if (!prom.empty() && prom[0] == '/') s.prom = prom;
        }
    }
    if (!ready()) return epilog ? EX_GOOD : EXIT_TOLMK_FAILED;
    // A fixed PATH for the programs it runs (scontrol, the tools).
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    std::vector<std::string> pass_on;
    for (const std::string& a : args)
        if (a != "--idle-sweep") pass_on.push_back(a);
    return Check(std::move(s), std::move(pass_on)).run();
}

}  // namespace tolmk

// The gate's start of an idle sweep, detached from slurmd.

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

namespace {

// In the detached child: the sweep in a scope of its own. The sweep writes
// a byte to started once it runs, and this process then ends; an end
// without it is systemd-run's failure, and the sweep then runs without a
// scope of its own, saying why (returns, with fallback_mark set).
void start_in_scope(std::vector<char*>& scoped_argv) {
    int started[2];
    if (pipe(started) != 0) return;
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

// The forked child: its own session, gone from slurmd's process tree, and
// nothing of slurmd's pipes (slurmd reads the gate's output to its end);
// then the sweep, in a scope when there is one.
[[noreturn]] void run_detached(std::vector<char*>& cargv, std::vector<char*>& scoped_argv, bool scoped) {
    setsid();
    if (fork() != 0) _exit(0);
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    syscall(SYS_close_range, 3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setenv(detached_mark, "1", 1);
    if (scoped) start_in_scope(scoped_argv);
    execv(cargv[0], cargv.data());
    _exit(127);
}

}  // namespace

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
    if (pid == 0) run_detached(cargv, scoped_argv, !scoped.empty());
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace tolmk::hcrun

// The bound tool runners: each forks one child that binds itself to the
// processor under test and becomes a system tool, and waits for it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform.h"
#include "zarvel.h"

char pf_name[WORK_NAME_BUF];
char zf_name[WORK_NAME_BUF];
char uf_name[WORK_NAME_BUF];
char cf_name[WORK_NAME_BUF];

namespace {

// The child the runner waits for now, 0 when none; read by clean_up, which
// may run from a signal handler.
volatile sig_atomic_t tool_child = 0;

constexpr size_t STEP_BUF = 64;

// Ends the process with message 8004 ("<runner>/<call>()", error text).
[[noreturn]] void call_failed(const char* runner, const char* call) {
    int err = errno;
    char step[STEP_BUF];
    snprintf(step, sizeof step, "%s/%s()", runner, call);
    tolm_fatal(zarvel::exit_code::SYSCALL, subtest_name, zarvel::msg::SYSCALL_FAILED, step, strerror(err));
}

// The command path the tools run with: the caller's PATH is not theirs
// (uncompress is a script that finds gzip through it).
constexpr const char* TOOL_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";

// SIGHUP and SIGINT are held from the fork until the parent has recorded
// the child, so that clean_up always knows the child it must stop. The
// child keeps them held until it execs the tool (which starts with nothing
// blocked).
class HoldEnd {
  public:
    HoldEnd() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGINT);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    void release() {
        if (held_) sigprocmask(SIG_SETMASK, &old_, nullptr);
        held_ = false;
    }
    void keep() { held_ = false; }
    ~HoldEnd() { release(); }
    HoldEnd(const HoldEnd&) = delete;
    HoldEnd& operator=(const HoldEnd&) = delete;

  private:
    sigset_t old_;
    bool held_ = true;
};

// What every tool child needs and that holds for the whole run, learnt
// once, in the parent, at the first fork, so that a child does as little as
// it can between its fork and its exec (each page of code or data it
// touches there costs it a fault, on every pass):
// - the signals it must set back to the default. exec itself resets every
//   caught signal, so only the ignored ones (inherited from whoever started
//   the test) would reach the tool; the test ignores nothing of its own
//   while a runner runs;
// - its environment: the test's own with PATH set to TOOL_PATH (the test
//   changes its environment only while it starts).
sigset_t ignored_signals;
std::vector<std::string> tool_env_text;
std::vector<char*> tool_env;
bool child_setup_known = false;

}  // namespace

void prepare_tool_children() {
    if (child_setup_known) return;
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN)
            sigaddset(&set, sig);
    }
    ignored_signals = set;
    // Asked here, so that no child has to (it would allocate).
    nprocessors_conf();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (strncmp(*e, "PATH=", 5) != 0) tool_env_text.emplace_back(*e);
    tool_env_text.push_back(std::string("PATH=") + TOOL_PATH);
    for (std::string& e : tool_env_text) tool_env.push_back(e.data());
    tool_env.push_back(nullptr);
    child_setup_known = true;
}

namespace {

// Forks with standard output flushed, so that a buffered line is not
// written twice. Returns the child's pid in the parent, 0 in the child.
pid_t fork_tool(const char* runner) {
    // Only when something is buffered: a flush writes the stream's lock,
    // and every fork write-protects that page, so the write would fault on
    // every pass.
    if (__fpending(stdout) != 0) fflush(stdout);
    HoldEnd hold;
    prepare_tool_children();
    pid_t parent = getpid();
    errno = 0;
    pid_t pid = fork1();
    if (pid == 0) {
        hold.keep();
        // Whatever ends the test (SIGKILL, SIGTERM, a line it cannot
        // deliver) also ends its tool: none outlives it.
        die_with_parent(parent);
        return 0;
    }
    if (pid < 0) {
        hold.release();
        call_failed(runner, "fork");
    }
    tool_child = pid;
    return pid;
}

// A signal with a handler installed: SA_SIGINFO, or neither default nor
// ignored.
bool has_handler(int sig) {
    struct sigaction old {};
    return sig != SIGKILL && sig != SIGSTOP && sigaction(sig, nullptr, &old) == 0 &&
           ((old.sa_flags & SA_SIGINFO) != 0 || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN));
}

// A tool starts with default signal dispositions and nothing blocked. exec
// resets the caught signals itself; a child in the test's memory resets
// them too (handlers_too) before it unblocks any, since a handler of the
// test's would run there, on the test's data.
void reset_signals(bool handlers_too) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&ignored_signals, sig) == 1 || (handlers_too && has_handler(sig)))
            sigaction(sig, &sa, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Waits for the child, going on after an interrupted wait (a reply-queue
// signal, say). -1 when the wait fails otherwise.
int wait_tool(pid_t pid, int* wstat) {
    for (;;) {
        pid_t r = waitpid(pid, wstat, 0);
        if (r == pid) {
            tool_child = 0;
            return 0;
        }
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
}

struct Tool {
    const char* runner;   // its func_name and step prefix
    const char* program;  // absolute path
    const char* name;     // tool name in message 8005
};

const Tool compress_tool = {"compress_it", "/usr/bin/compress", "compress"};
const Tool uncompress_tool = {"uncompress_it", "/usr/bin/uncompress", "uncompress"};
const Tool cmp_tool = {"compare_it", "/usr/bin/cmp", "cmp"};

// The child's set-up, the same however it was started: the output file
// as standard output, then the binding to the processor. Returns the call
// that failed (errno tells why), or null; *opened is the descriptor the
// file was opened on.
const char* set_up_tool(int cpuid, const char* out, int* opened) {
    if (close(1) != 0) return "close";
    // No link is followed and no FIFO waited on under the predictable name;
    // on a regular file O_NONBLOCK changes nothing.
    int fd = open(out != nullptr ? out : "", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return "open";
    *opened = fd;
    if (fd != 1) {
        // Standard input was closed as well, so the file took a lower
        // descriptor: move it to standard output.
        if (dup2(fd, 1) < 0) return "open";
        close(fd);
    }
    if (processor_bind(P_PID, P_MYID, cpuid, nullptr) < 0) return "processor_bind";
    return nullptr;
}

// The child's side of a fork: set up, then the tool. Never returns.
[[noreturn]] void become_tool(const Tool& tool, int cpuid, const char* in, const char* out, char* const argv[]) {
    int fd = -1;
    if (const char* call = set_up_tool(cpuid, out, &fd)) call_failed(tool.runner, call);
    // Sent only when DEBUG lines are shown: formatting one that is not
    // would run the message path's code in every compress child.
    if (&tool == &compress_tool && debug != 0)
        tolm_message(0, DEBUG, func_name, 0, "compress_it(%s, %s) z_fd=%d\n", in != nullptr ? in : "",
                     out != nullptr ? out : "", fd);
    reset_signals(false);
    execve(tool.program, argv, tool_env.data());
    call_failed(tool.runner, "execl");
}

// A tool started in the test's own memory: what its child needs, and what
// it leaves for the parent, which the kernel lets go on only once the
// child has exec'd or ended.
struct SharedStart {
    const Tool* tool;
    int cpuid;
    const char* out;
    char* const* argv;
    pid_t parent;
    volatile sig_atomic_t ready;  // set up and about to exec; 0 again when the exec failed
};

// The child's side of a shared start: the steps of become_tool, but a
// failure only ends the child (a message from it would be written with the
// test's own buffers); the usual start then meets it again and reports it.
// Every signal stays blocked until its handler, if any, is reset.
int shared_tool_child(void* arg) {
    SharedStart* s = static_cast<SharedStart*>(arg);
    die_with_parent(s->parent);
    int fd = -1;
    if (set_up_tool(s->cpuid, s->out, &fd) != nullptr) _exit(127);
    // From here the tool is as good as started: a signal let through ends
    // it as it would end the tool.
    s->ready = 1;
    reset_signals(true);
    execve(s->tool->program, s->argv, tool_env.data());
    s->ready = 0;
    _exit(127);
}

// Starts the tool in the test's own memory (start_in_shared_memory), which
// spares the copy of the address space that a fork makes on every pass.
// Returns the pid of a tool that has exec'd (or that a signal ended once it
// was set up), recorded for clean_up; -1 when the usual fork must start it:
// DEBUG lines are shown (that child writes one), the start is not
// available here, or a step failed before the exec (the usual start then
// meets the failure again and reports it as it always has).
pid_t start_shared(const Tool& tool, int cpuid, const char* out, char* const argv[]) {
    if (debug != 0) return -1;
    if (__fpending(stdout) != 0) fflush(stdout);
    prepare_tool_children();
    SharedStart s{&tool, cpuid, out, argv, getpid(), 0};
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t pid = start_in_shared_memory(shared_tool_child, &s);
    if (pid > 0) tool_child = pid;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid <= 0) return -1;
    if (s.ready == 1) return pid;
    int ignored = 0;
    wait_tool(pid, &ignored);
    tool_child = 0;
    return -1;
}

// How a bound tool ended.
struct Outcome {
    pid_t pid = -1;
    int wstat = 0;
    bool query_failed = false;  // the binding query on the child failed
    bool signaled = false;      // no exit status to judge
    int signal = 0;             // the signal that ended the tool, 0 when it exited
    int status = 0;             // exit status otherwise
};

// A tool that a signal ended has not done its work, whether it crashed (as
// a fault of the processor under test can make it) or was killed: its
// output says nothing, and a pass judged on it would be good for nothing.
// It ends the test as an exit status its runner does not accept, shown as
// 128 + the signal, as shells show such an end.
int shown_status(const Outcome& o) { return o.signal != 0 ? 128 + o.signal : o.status; }

Outcome run_bound(const Tool& tool, int cpuid, const char* in, const char* out, char* const argv[]) {
    Outcome o;
    if (out != nullptr) make_tool_file(out);
    o.pid = start_shared(tool, cpuid, out, argv);
    if (o.pid < 0) {
        o.pid = fork_tool(tool.runner);
        if (o.pid == 0) become_tool(tool, cpuid, in, out, argv);
    }
    int bound = PBIND_NONE;
    if (processor_bind(P_PID, static_cast<int>(o.pid), PBIND_QUERY, &bound) < 0) {
        perror("processor_bind(QUERY) failed");
        // Leave nothing running: the caller may go on to delete the files
        // the tool writes.
        int ignored = 0;
        wait_tool(o.pid, &ignored);
        tool_child = 0;
        o.query_failed = true;
        return o;
    }
    if (wait_tool(o.pid, &o.wstat) != 0) call_failed(tool.runner, "waitpid");
    o.signaled = (o.wstat & 0xff) != 0;
    o.signal = o.wstat & 0x7f;
    o.status = (o.wstat >> 8) & 0xff;
    return o;
}

// compress: 0 and 2 ("no saving") are good; uncompress: only 0 (a status 2
// from it is a failure, whose empty output would read as a data error). Any
// other status ends the test.
int run_packer(const Tool& tool, int cpuid, const char* in, const char* out, const char* flag, bool two_is_good) {
    set_func_name(tool.runner);
    trace_before(nullptr);
    char* const argv[] = {const_cast<char*>(tool.name), const_cast<char*>(flag), const_cast<char*>(in), nullptr};
    Outcome o = run_bound(tool, cpuid, in, out, argv);
    int result = 0;
    if (o.query_failed)
        result = 22;
    else if (o.signal != 0 || (!o.signaled && o.status != 0 && !(two_is_good && o.status == 2)))
        tolm_fatal(zarvel::exit_code::TOOL, subtest_name, zarvel::msg::TOOL_FAILED, tool.name, shown_status(o));
    trace_after(nullptr);
    return result;
}

}  // namespace

void stop_tool_child() {
    pid_t pid = tool_child;
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int wstat = 0;
    while (waitpid(pid, &wstat, 0) < 0 && errno == EINTR) {
    }
    tool_child = 0;
}

int compress_it(int cpuid, const char* in, const char* out) {
    return run_packer(compress_tool, cpuid, in, out, "-cf", true);
}

int uncompress_it(int cpuid, const char* in, const char* out) {
    return run_packer(uncompress_tool, cpuid, in, out, "-c", false);
}

int compare_it(int cpuid, const char* first, const char* second, const char* out) {
    set_func_name(cmp_tool.runner);
    trace_before(nullptr);
    char* const argv[] = {const_cast<char*>(cmp_tool.name), const_cast<char*>("-l"), const_cast<char*>(first),
                          const_cast<char*>(second), nullptr};
    Outcome o = run_bound(cmp_tool, cpuid, first, out, argv);
    int result = 0;
    if (o.query_failed) {
        result = 22;
    } else if (!o.signaled && o.status == 1) {
        result = 1;  // the files differ; the listing is in the output file
    } else if (o.signal != 0 || (!o.signaled && o.status != 0)) {
        tolm_message(0, DEBUG, func_name, 0, "c_pid %d, c_wstat %08x, %x\n", static_cast<int>(o.pid), o.wstat,
                     shown_status(o));
        tolm_fatal(zarvel::exit_code::TOOL, subtest_name, zarvel::msg::TOOL_FAILED, cmp_tool.name, shown_status(o));
    }
    trace_after(nullptr);
    return result;
}

void remove_em() {
    set_func_name("remove_em");
    trace_before(nullptr);
    // Before the names are made (an early end) there is nothing of this run
    // to remove, and rm would only complain about four empty names.
    if (pf_name[0] == '\0') {
        trace_after(nullptr);
        return;
    }
    pid_t pid = fork_tool("remove_em");
    if (pid == 0) {
        reset_signals(false);
        char* const argv[] = {const_cast<char*>("rm"), pf_name, zf_name, uf_name, cf_name, nullptr};
        execve("/usr/bin/rm", argv, tool_env.data());
        call_failed("remove_em", "execl");
    }
    if (pid > 0) {
        int wstat = 0;
        if (wait_tool(pid, &wstat) != 0) {
            call_failed("remove_em", "waitpid");
        } else if ((wstat & 0xff) == 0 && ((wstat >> 8) & 0xff) != 0) {
            tolm_message(0, DEBUG, func_name, 0, "r_pid %d, r_wstat %08x, %x\n", static_cast<int>(pid), wstat,
                         (wstat >> 8) & 0xff);
        }
    }
    trace_after(nullptr);
}

// tolmk-testclient: a small program that talks to tolmk the way a test
// does, for tolmk's own end-to-end tests (not installed). It must be started
// with -s first, as the kernel starts tests, and then runs its commands in
// order:
//
//   send TYPE TEXT      one record (TEXT as given, bytes and all)
//   many N TYPE [SIZE]  N records "record <i>" padded with '.' to SIZE bytes;
//                       TYPE 0 cycles through the types 1 to 12
//   blocked             one record "blocked <k>": how many sends so far
//                       found the kernel queue full and had to wait
//   pidfile             one record "pidfile <first line of /tmp/tolm.pid>"
//   replies             wait for SIGUSR2, then take every reply addressed to
//                       this process off the reply queue and echo each as a
//                       record "reply <length> <text>", then "replies <n>"
//   trap SIG CODE       on signal SIG, exit with CODE
//   pause               wait for signals for ever
//   signals             one record "signals <ignored> <blocked>": the
//                       stop signals (INT, TERM, QUIT, HUP) it started with
//                       ignored, and blocked ("-" for none)
//   raise SIG           end by signal SIG
//   exit CODE           end with CODE
//
// Records go through the library's own delivery (deliver_to_kernel): every
// send works out the key, the queue and the pid file anew, and fails as a
// test does, with the library's message on standard error and exit 97.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/numbers.h"
#include "internal.h"
#include "libtest/kernel_protocol.h"
#include "libtest/testinfo.h"

// The library calls these two by name.
void clean_up() {}
int msg_callback(int64_t, char*) { return 0; }

namespace {

const char* const pid_path = kernel_protocol::PID_PATH;
volatile sig_atomic_t got_usr2 = 0;
unsigned long blocked = 0;
int trap_code[65];
std::string start_signals;

void on_usr2(int) { got_usr2 = 1; }
void on_trap(int sig) { _exit(trap_code[sig]); }

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "client: %s (%s)\n", what, strerror(errno));
    exit(97);
}

std::string pid_file_line() {
    FILE* f = fopen(pid_path, "r");
    if (f == nullptr) fail("cannot open /tmp/tolm.pid");
    char line[20] = "";
    if (fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
    fclose(f);
    return line;
}

// Whether a record of len bytes would find the kernel queue full now: the
// send then waits in msgsnd.
bool queue_full(size_t len) {
    key_t key = ftok(pid_path, kernel_protocol::KERNEL_QUEUE_LETTER);
    int q = key == -1 ? -1 : msgget(key, 0);
    struct msqid_ds ds {};
    if (q < 0 || msgctl(q, IPC_STAT, &ds) != 0) return false;
    return ds.msg_cbytes + len > ds.msg_qbytes || ds.msg_qnum + 1 > ds.msg_qbytes;
}

void send(long type, const std::string& text) {
    if (queue_full(text.size())) ++blocked;
    deliver_to_kernel(static_cast<int>(type), text.c_str());
}

// The stop signals as the client found them at its start.
std::string stop_signal_state() {
    std::string ignored, masked;
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
        struct sigaction sa {};
        sigaction(sig, nullptr, &sa);
        if (sa.sa_handler == SIG_IGN) ignored += std::string(ignored.empty() ? "" : ",") + sigabbrev_np(sig);
        if (sigismember(&mask, sig) == 1) masked += std::string(masked.empty() ? "" : ",") + sigabbrev_np(sig);
    }
    return (ignored.empty() ? "-" : ignored) + " " + (masked.empty() ? "-" : masked);
}

int reply_queue() {
    key_t key = ftok(pid_path, kernel_protocol::REPLY_QUEUE_LETTER);
    return msgget(key, IPC_CREAT | 0660);
}

void replies() {
    sigset_t wait_mask;
    sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
    sigdelset(&wait_mask, SIGUSR2);
    while (!got_usr2) sigsuspend(&wait_mask);
    got_usr2 = 0;
    int q = reply_queue();
    if (q < 0) fail("6030 reply queue");
    tolm_kmsg rec{};
    int n = 0;
    for (;;) {
        ssize_t len = msgrcv(q, &rec, sizeof rec.mtext, getpid(), IPC_NOWAIT);
        if (len < 0) {
            if (errno == E2BIG) send(INFO, "reply too big");
            break;
        }
        ++n;
        std::string echo = "reply " + std::to_string(len) + " ";
        echo.append(rec.mtext, static_cast<size_t>(len));
        send(INFO, echo);
    }
    send(INFO, "replies " + std::to_string(n));
}

[[noreturn]] void usage(const std::string& why) {
    fprintf(stderr, "client: %s\n", why.c_str());
    exit(64);
}

const std::string& argument(const std::vector<std::string>& cmd, size_t i) {
    if (i >= cmd.size()) usage("missing argument for " + cmd[0]);
    return cmd[i];
}

int number(const std::vector<std::string>& cmd, size_t i) {
    auto n = tolmk::parse_number<int>(argument(cmd, i), 0, INT_MAX);
    if (!n) usage("'" + cmd[i] + "' is not a number for " + cmd[0]);
    return *n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "-s") != 0) {
        fprintf(stderr, "client: started without -s\n");
        return 64;
    }
    start_signals = stop_signal_state();
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, nullptr);
    signal(SIGUSR2, on_usr2);
    reply_queue();

    std::vector<std::string> args(argv + 2, argv + argc);
    for (size_t i = 0; i < args.size();) {
        const std::string& c = args[i];
        std::vector<std::string> cmd(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        if (c == "send") {
            send(number(cmd, 1), argument(cmd, 2));
            i += 3;
        } else if (c == "many") {
            int n = number(cmd, 1), type = number(cmd, 2);
            bool sized = cmd.size() > 3 && cmd[3].find_first_not_of("0123456789") == std::string::npos;
            size_t size = sized ? static_cast<size_t>(number(cmd, 3)) : 0;
            for (int k = 0; k < n; ++k) {
                std::string text = "record " + std::to_string(k);
                if (text.size() < size) text.append(size - text.size(), '.');
                send(type == 0 ? k % 12 + 1 : type, text);
            }
            i += sized ? 4 : 3;
        } else if (c == "blocked") {
            send(INFO, "blocked " + std::to_string(blocked));
            i += 1;
        } else if (c == "pidfile") {
            send(INFO, "pidfile " + pid_file_line());
            i += 1;
        } else if (c == "replies") {
            replies();
            i += 1;
        } else if (c == "trap") {
            int sig = number(cmd, 1);
            if (sig > 0 && sig < 65) {
                trap_code[sig] = number(cmd, 2);
                signal(sig, on_trap);
            }
            i += 3;
        } else if (c == "pause") {
            sigset_t none;
            sigemptyset(&none);
            for (;;) sigsuspend(&none);
        } else if (c == "signals") {
            send(INFO, "signals " + start_signals);
            i += 1;
        } else if (c == "raise") {
            int sig = number(cmd, 1);
            signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            sigprocmask(SIG_UNBLOCK, &one, nullptr);
            raise(sig);
            return 99;
        } else if (c == "exit") {
            return number(cmd, 1);
        } else {
            fprintf(stderr, "client: unknown command %s\n", c.c_str());
            return 64;
        }
    }
    return 0;
}

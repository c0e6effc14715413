// The reply queue: set-up, the SIGUSR2 reader, and the reader under a flood
// of signals while the test sends lines. Every case runs in a namespace of
// its own (private /tmp for the pid file, private System V queues).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libtest/testinfo.h"
#include "platform.h"
#include "process.h"
#include "text.h"

extern int (*msg_callback_hook)(int64_t type, char* text);

namespace {

using support::has;

const char kPidFile[] = "/tmp/tolm.pid";

bool write_pid_file() {
    FILE* f = fopen(kPidFile, "w");
    if (f == nullptr) return false;
    fprintf(f, "%d\n", getpid());
    return fclose(f) == 0;
}

// What a line sent from the reply handler needs, loaded from the main flow.
void prepare_messages() {
    tzset();
    nprocessors_conf();
}

int send_reply(int qid, long type, const std::string& text) {
    struct {
        long mtype;
        char mtext[2048];
    } m{};
    m.mtype = type;
    memcpy(m.mtext, text.data(), text.size());
    int r;
    do {
        r = msgsnd(qid, &m, text.size(), 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Everything left on a queue, in queue order.
std::vector<std::string> drain(int qid) {
    std::vector<std::string> left;
    struct {
        long mtype;
        char mtext[2048];
    } m{};
    for (ssize_t n; (n = msgrcv(qid, &m, sizeof m.mtext, 0, IPC_NOWAIT)) >= 0;)
        left.emplace_back(m.mtext, static_cast<size_t>(n));
    return left;
}

// Standard error goes to a file for the rest of the body.
const char kStderr[] = "/tmp/stderr";
void capture_stderr() {
    int fd = open(kStderr, O_RDWR | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
}
std::string captured() { return support::slurp(kStderr); }

// True when nothing went to standard error, else it is handed over.
bool quiet() {
    std::string s = captured();
    if (s.empty()) return true;
    support::report("%s", s.c_str());
    return false;
}

// An end of the process the library makes: hand over what it wrote first.
void report_and_exit(int code) {
    support::report("%s", captured().c_str());
    _exit(code);
}

struct Seen {
    int64_t type;
    std::string text;
};
std::vector<Seen> seen;  // replies the callback got, in this process
int record(int64_t type, char* text) {
    seen.push_back({type, text});
    return 0;
}

// The queue made as a test makes it, standard error captured from the
// start, and record as the callback.
bool open_queue() {
    if (!write_pid_file()) return false;
    prepare_messages();
    capture_stderr();
    receive_msgque_init();
    msg_callback_hook = record;
    return true;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& t : v) s += "[" + t + "]";
    return s;
}

// ---------------------------------------------------------------------------

struct InitCase {
    const char* name;
    bool pid_file;
};

TEST(ReplyQueue, InitMakesTheQueueAndInstallsTheHandler) {
    const InitCase cases[] = {{"pid file present", true}, {"pid file missing: key -1", false}};
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reports;
        int r = support::in_private_ns(
            [&c] {
                if (c.pid_file && !write_pid_file()) return 1;
                capture_stderr();
                receive_msgque_init();
                key_t key = c.pid_file ? ftok(kPidFile, 'K') : static_cast<key_t>(-1);
                if (key == -1 && c.pid_file) return 2;
                int qid = msgget(key, 0);
                if (qid < 0 || qid != kmsgqid) {
                    support::report("queue %d, kmsgqid %d\n", qid, kmsgqid);
                    return 3;
                }
                struct msqid_ds ds {};
                if (msgctl(qid, IPC_STAT, &ds) != 0 || (ds.msg_perm.mode & 0777) != 0660) return 4;
                if (kmsgp == nullptr) return 5;

                struct sigaction sa {};
                sigaction(SIGUSR2, nullptr, &sa);
                if (sa.sa_handler != receive_message_all) return 6;
                if ((sa.sa_flags & SA_RESTART) == 0 || (sa.sa_flags & SA_RESETHAND) != 0) return 7;
                if (sigismember(&sa.sa_mask, SIGUSR2) != 1) return 8;
                if (!quiet()) return 9;
                return 0;
            },
            &reports);
        if (r == support::kNoNamespace) GTEST_SKIP() << "needs root namespaces";
        EXPECT_EQ(0, r) << reports;
    }
}

TEST(ReplyQueue, InitFailureEndsTheTest) {
    std::string reports;
    int r = support::in_private_ns(
        [] {
            // No queue can be made in this IPC namespace.
            FILE* f = fopen("/proc/sys/kernel/msgmni", "w");
            if (f == nullptr || fputs("0\n", f) < 0 || fclose(f) != 0) return 1;
            if (!write_pid_file()) return 2;
            prepare_messages();
            capture_stderr();
            set_exit_routine(report_and_exit);
            receive_msgque_init();
            return 3;
        },
        &reports);
    if (r == support::kNoNamespace) GTEST_SKIP() << "needs root namespaces";
    EXPECT_EQ(9863 & 0xff, r) << reports;
    EXPECT_TRUE(has(reports, "ERROR: \"Failed to initialize receive message queue (No space left on device).\"")) << reports;
}

struct Queued {
    bool for_us;  // addressed to this process, else to another one
    std::string text;
};

struct ReadCase {
    const char* name;
    std::vector<Queued> queue;
    std::vector<std::string> seen;  // texts the callback gets, in order
    std::vector<std::string> left;  // texts still on the queue afterwards
};

TEST(ReplyQueue, HandlerReadsTheRepliesForThisProcess) {
    const ReadCase cases[] = {
        {"two for this process, one for another",
         {{true, "first"}, {false, "theirs"}, {true, "second"}},
         {"first", "second"},
         {"theirs"}},
        {"an empty reply is taken off without a callback", {{true, ""}, {true, "after"}}, {"after"}, {}},
        {"only an empty reply", {{true, ""}}, {}, {}},
        {"empty queue", {}, {}, {}},
        {"only replies for others", {{false, "a"}, {false, ""}}, {}, {"a", ""}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reports;
        int r = support::in_private_ns(
            [&c] {
                if (!open_queue()) return 1;
                pid_t other = getpid() + 1000;
                for (const Queued& q : c.queue)
                    if (send_reply(kmsgqid, q.for_us ? getpid() : other, q.text) != 0) return 2;

                errno = EDOM;
                raise(SIGUSR2);
                if (errno != EDOM) return 3;  // the interrupted flow keeps its errno

                std::vector<std::string> texts;
                for (const Seen& s : seen) {
                    if (s.type != getpid()) return 4;
                    texts.push_back(s.text);
                }
                if (texts != c.seen) {
                    support::report("callback got %s\n", joined(texts).c_str());
                    return 5;
                }
                std::vector<std::string> left = drain(kmsgqid);
                if (left != c.left) {
                    support::report("left on the queue %s\n", joined(left).c_str());
                    return 6;
                }
                if (!quiet()) return 7;
                return 0;
            },
            &reports);
        if (r == support::kNoNamespace) GTEST_SKIP() << "needs root namespaces";
        EXPECT_EQ(0, r) << reports;
    }
}

// The text area of the record holds 1096 bytes, and a receive takes up to
// 1104: the longest texts must still reach the callback terminated, with
// nothing of the buffer's old content behind them.
TEST(ReplyQueue, LongTextsReachTheCallbackTerminated) {
    for (size_t length : {size_t{1}, size_t{1095}, size_t{1096}, size_t{1103}, size_t{1104}}) {
        SCOPED_TRACE(length);
        std::string reports;
        int r = support::in_private_ns(
            [length] {
                if (!open_queue()) return 1;
                memset(kmsgp, 'Z', static_cast<size_t>(kmsgsiz) + 15);
                std::string text;
                for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
                if (send_reply(kmsgqid, getpid(), text) != 0) return 2;
                raise(SIGUSR2);
                if (seen.size() != 1) return 3;
                if (seen[0].text != text) {
                    support::report("got %zu bytes\n", seen[0].text.size());
                    return 4;
                }
                return 0;
            },
            &reports);
        if (r == support::kNoNamespace) GTEST_SKIP() << "needs root namespaces";
        EXPECT_EQ(0, r) << reports;
    }
}

struct StatusCase {
    const char* name;
    int run_on_error;
    int code;  // the exit code of the process
};

// The queue's status cannot be read: an ERROR that ends the test, or, when
// run-on-error lets it go on, the handler returns without receiving.
TEST(ReplyQueue, StatusReadFailure) {
    const StatusCase cases[] = {{"ends the test", 0, 9864 & 0xff}, {"run-on-error goes on", -1, 0}};
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reports;
        int r = support::in_private_ns(
            [&c] {
                if (!open_queue()) return 1;
                if (msgctl(kmsgqid, IPC_RMID, nullptr) != 0) return 2;
                set_exit_routine(report_and_exit);
                run_on_error = c.run_on_error;
                raise(SIGUSR2);
                if (!seen.empty()) return 3;
                report_and_exit(0);
                return 4;
            },
            &reports);
        if (r == support::kNoNamespace) GTEST_SKIP() << "needs root namespaces";
        EXPECT_EQ(c.code, r) << reports;
        EXPECT_TRUE(has(reports, "ERROR: \"Failed to read test message queue status (Invalid argument).\"")) << reports;
        EXPECT_FALSE(has(reports, "Missed one test message")) << reports;
        EXPECT_EQ(1, std::count(reports.begin(), reports.end(), '\n')) << reports;
    }
}

// A receive that finds nothing (another reader was first) is a warning and
// the test goes on.
TEST(ReplyQueue, FailedReceiveWarns) {
    std::string reports;
    int r = support::in_private_ns(
        [] {
            if (!open_queue()) return 1;
            if (receive_message() != -1) return 2;
            if (!seen.empty()) return 3;
            support::report("%s", captured().c_str());
            return 0;
        },
        &reports);
    if (r == support::kNoNamespace) GTEST_SKIP() << "needs root namespaces";
    EXPECT_EQ(0, r) << reports;
    EXPECT_TRUE(has(reports, "WARNING: \"Missed one test message, function msgrcv error (No message of desired type)!\"\n")) << reports;
    EXPECT_EQ(1, std::count(reports.begin(), reports.end(), '\n')) << reports;
}

// ---------------------------------------------------------------------------
// A flood of SIGUSR2 and replies while the test sends many lines: every line
// of the test arrives whole and once, and every reply reaches the callback
// once, in order (the callback sends a line of its own for each, as a test
// does).

constexpr int kLines = 3000;
constexpr int kReplies = 200;

int announce(int64_t, char* text) {
    tolm_message(0, INFO, nullptr, 0, "reply %.6s", text);
    return 0;
}

std::string reply_text(int j) {
    char id[16];
    snprintf(id, sizeof id, "r%05d", j);
    return std::string(id) + std::string(900, 'p');
}

// Sends the replies to the test, each followed by SIGUSR2, then keeps
// signalling until the test has sent all its lines (done closes).
[[noreturn]] void flood(pid_t test, int qid, int done) {
    fcntl(done, F_SETFL, O_NONBLOCK);
    for (int j = 0; j < kReplies; ++j) {
        if (send_reply(qid, test, reply_text(j)) != 0) _exit(1);
        for (int k = 0; k < 3; ++k) kill(test, SIGUSR2);
    }
    // Paced, so that the test still gets on with its lines between handler
    // runs.
    const struct timespec pause = {0, 20000};
    char c;
    while (read(done, &c, 1) < 0 && errno == EAGAIN) {
        kill(test, SIGUSR2);
        nanosleep(&pause, nullptr);
    }
    _exit(0);
}

// Reads the kernel's queue into path, one record after another with a NUL
// after each, until the last line of the test.
[[noreturn]] void collect(int qid, const char* path) {
    FILE* out = fopen(path, "w");
    if (out == nullptr) _exit(1);
    tolm_kmsg rec{};
    for (;;) {
        ssize_t n = msgrcv(qid, &rec, sizeof rec.mtext, 0, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            _exit(2);
        }
        fwrite(rec.mtext, 1, static_cast<size_t>(n), out);
        fputc('\0', out);
        if (std::string(rec.mtext, static_cast<size_t>(n)).find("all lines sent") != std::string::npos) break;
    }
    _exit(fclose(out) == 0 ? 0 : 3);
}

// The pieces of the output: records (NUL after each) or lines.
std::vector<std::string> pieces(const char* path, bool records) {
    std::vector<std::string> v;
    FILE* f = fopen(path, "r");
    if (f == nullptr) return v;
    std::string cur;
    for (int ch; (ch = fgetc(f)) != EOF;) {
        if (records && ch == '\0') {
            v.push_back(cur);
            cur.clear();
            continue;
        }
        cur += static_cast<char>(ch);
        if (!records && ch == '\n') {
            v.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) v.push_back(cur);
    fclose(f);
    return v;
}

// Checks the output: whole lines only, each line of the test once and in
// order, each reply once and in order, the closing line last.
int check_flood(const std::vector<std::string>& got) {
    int next_line = 0, next_reply = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const std::string& p = got[i];
        if (p.rfind("ZEPHtolm.", 0) != 0 || p.find('\n') != p.size() - 1) {
            support::report("piece %zu is not one whole line: %s\n", i, p.c_str());
            return 20;
        }
        int n;
        if (size_t at = p.find("INFO: line "); at != std::string::npos) {
            n = atoi(p.c_str() + at + 11);
            if (n != next_line) {
                support::report("line %d where %d was due\n", n, next_line);
                return 21;
            }
            ++next_line;
        } else if (size_t at = p.find("INFO: reply r"); at != std::string::npos) {
            n = atoi(p.c_str() + at + 13);
            if (n != next_reply) {
                support::report("reply %d where %d was due\n", n, next_reply);
                return 22;
            }
            ++next_reply;
        } else if (p.find("all lines sent") == std::string::npos || i != got.size() - 1) {
            support::report("unexpected piece %zu: %s\n", i, p.c_str());
            return 23;
        }
    }
    if (next_line != kLines || next_reply != kReplies || got.empty()) {
        support::report("%d lines, %d replies, %zu pieces\n", next_line, next_reply, got.size());
        return 24;
    }
    return 0;
}

struct FloodCase {
    const char* name;
    bool under_kernel;
};

TEST(ReplyQueue, SignalFloodLosesNoLineAndNoReply) {
    const FloodCase cases[] = {{"stand-alone", false}, {"under the suite kernel", true}};
    for (const FloodCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reports;
        int r = support::in_private_ns(
            [&c] {
                const char* out = "/tmp/lines";
                if (!write_pid_file()) return 1;
                prepare_messages();
                pid_t collector = -1;
                if (c.under_kernel) {
                    int kq = msgget(ftok(kPidFile, 'A'), IPC_CREAT | 0660);
                    if (kq < 0) return 2;
                    exec_by_tolm = -1;
                    collector = fork();
                    if (collector == 0) collect(kq, out);
                } else {
                    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
                    dup2(fd, 2);
                    close(fd);
                }
                receive_msgque_init();
                msg_callback_hook = announce;

                int done[2];
                if (pipe(done) != 0) return 3;
                pid_t self = getpid();
                pid_t flooder = fork();
                if (flooder == 0) {
                    close(done[1]);
                    flood(self, kmsgqid, done[0]);
                }
                close(done[0]);
                for (int i = 0; i < kLines; ++i) tolm_message(0, INFO, "FLOOD", 0, "line %d", i);
                close(done[1]);

                int status = 0;
                while (waitpid(flooder, &status, 0) < 0)
                    if (errno != EINTR) return 4;
                if (support::exit_code(status) != 0) return 5;
                tolm_message(0, INFO, nullptr, 0, "all lines sent");
                if (collector > 0) {
                    while (waitpid(collector, &status, 0) < 0)
                        if (errno != EINTR) return 6;
                    if (support::exit_code(status) != 0) return 7;
                }
                return check_flood(pieces(out, c.under_kernel));
            },
            &reports);
        if (r == support::kNoNamespace) GTEST_SKIP() << "needs root namespaces";
        EXPECT_EQ(0, r) << reports;
    }
}

}  // namespace

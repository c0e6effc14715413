// The message line: its forms, and its delivery to standard error, to the
// suite kernel's queue, or to the saved-message list while the display is
// grabbed.
//
// send_ipc_msg runs under mutex_ipcsend and may run in a signal handler:
// the record lives on the stack, the line is written with write(2) in one
// call, and nothing here allocates except save_msg.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"
#include "platform.h"

int kmsgsiz = KMSGSIZ;
char* msgsave_p[100];

static_assert(sizeof(tolm_kmsg) == KMSGSIZ, "the record is a type word and 1096 bytes of text");
static_assert(sizeof(long) == sizeof(int64_t), "msgsnd reads the type word as a long");

namespace {

const char* const pid_file = kernel_protocol::PID_PATH;
constexpr int MSGSAVE_MAX = 100;
constexpr size_t SUBTEST_MAX = kernel_protocol::SUBTEST_MAX;
constexpr size_t SAVED_SIZE = KMSGSIZ + 15;

const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

void write_all(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
}

// A finished line to standard error, in one write.
void write_line(const char* line) {
    DeliveryWait open;
    write_all(2, line, strlen(line));
}

// Delivery problems go straight to standard error, never through
// tolm_message. The texts carry their own prefix and newline.
void report_delivery(int id, va_list ap) {
    char text[1024];
    if (vsnprintf(text, sizeof text, libmsg(id), ap) < 0) text[0] = '\0';
    write_all(2, text, strlen(text));
}

void delivery_warning(int id, ...) {
    va_list ap;
    va_start(ap, id);
    report_delivery(id, ap);
    va_end(ap);
}

// A line that cannot be delivered ends the test at once: no clean-up and no
// release of saved lines.
[[noreturn]] void delivery_failure(int id, ...) {
    va_list ap;
    va_start(ap, id);
    report_delivery(id, ap);
    va_end(ap);
    tolm_exit(97);
}

int kernel_queue(const char* device) {
    key_t key = ftok(pid_file, kernel_protocol::KERNEL_QUEUE_LETTER);
    if (key == -1) delivery_failure(8011, or_empty(device_name), or_empty(test_name), strerror(errno));
    int queue = msgget(key, 0660);
    if (queue == -1) delivery_failure(8010, device, or_empty(test_name), strerror(errno));
    // A queue under the kernel's key that another user made, or that others
    // may use, is not the kernel's: they could read every line, or forge
    // them. Checked once per queue.
    static int checked_queue = -1;
    if (queue != checked_queue) {
        struct msqid_ds status {};
        if (msgctl(queue, IPC_STAT, &status) != 0 || own_queue(status.msg_perm) == 0)
            delivery_failure(8010, device, or_empty(test_name), "not the suite kernel's queue");
        checked_queue = queue;
    }
    return queue;
}

void send_to_kernel(tolm_kmsg& record, const char* device) {
    int queue = kernel_queue(device);

    // The kernel writes its pid file; it must be readable, though its
    // content is not used. Anyone may plant something under the name in
    // /tmp: a link is not followed (no device opened through it) and a FIFO
    // does not make the open or the read wait.
    int pidfd = open(pid_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (pidfd < 0) delivery_failure(8020, strerror(errno));
    char first[20];
    ssize_t n;
    do n = read(pidfd, first, sizeof first - 1);
    while (n < 0 && errno == EINTR);
    close(pidfd);
    if (n <= 0) delivery_warning(4020);

    size_t len = strlen(record.mtext);
    DeliveryWait open;
    // A full queue makes msgsnd wait; a signal handler makes it fail with
    // EINTR even under SA_RESTART, which is no reason to lose the line.
    while (msgsnd(queue, &record, len, 0) != 0) {
        if (errno == EINTR) continue;
        delivery_failure(6050, device, or_empty(test_name), strerror(errno));
    }
}

// Keeps a finished line on the saved-message list (at most 100).
void hold_back(int type, const char* line) {
    int index = msgsave_count;
    if (index < 0 || index >= MSGSAVE_MAX) return;  // lost
    save_msg(type, line);
    if (msgsave_p[index] == nullptr) return;
    LockGuard hold(mutex_msgsave_count);
    ++msgsave_count;
}

// Set while save_msg reports its own allocation failure: the report is
// itself held back, and must not try to allocate again without end.
thread_local bool saving_report = false;

}  // namespace

const char* check_subtest(const char* subtest) {
    if (subtest == nullptr) return "";
    if (strnlen(subtest, SUBTEST_MAX + 1) <= SUBTEST_MAX) return subtest;
    static thread_local char cut[SUBTEST_MAX + 1];
    memcpy(cut, subtest, SUBTEST_MAX);
    cut[SUBTEST_MAX] = '\0';
    return cut;
}

const char* check_cause_action(const char* text) { return or_empty(text); }

namespace {

// The processor the caller is bound to, or -1.
int bound_processor() {
    if (nprocessors_conf() <= 0) return -1;
    int bound = PBIND_NONE;
    return processor_bind(P_PID, P_MYID, PBIND_QUERY, &bound) == 0 ? bound : -1;
}

// The line of a type that goes without the headed form: a log, console or
// command line, and outside the suite a verbose, debug or trace line.
// Written into line with its ending set; false for a type that is headed.
bool plain_line(char* line, size_t room, int type, const char* tname, const char* text, const char*& ending) {
    switch (type) {
    case LOGFILE:
    case CONSOLE:
    case COMMAND:
        snprintf(line, room, "%.1024s", text);
        ending = "";
        return true;
    case VERBOSE:
    case DEBUG:
        if (exec_by_tolm != 0) return false;
        snprintf(line, room - 1, "%.1024s", text);
        return true;
    case TRACE:
        if (exec_by_tolm != 0) return false;
        snprintf(line, room - 1, "@%s %s: %.1024s", tname, or_empty(device_name), text);
        return true;
    default: return false;
    }
}

// The headed line: its fields, the time stamp of now, and the ending (with
// the run-on-error note on an ERROR under -r).
void headed_line(char* line, size_t room, int type, const char* tname, const char* subtest, int msgid, int cpu,
                 const char* device, const char* text) {
    const char* ending = "\n";
    char ending_buf[128];
    if (type == ERROR && run_on_error != 0) ending = compose(ending_buf, sizeof ending_buf, libmsg(2000), test_error);

    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) delivery_failure(6010, strerror(errno));
    char stamp[128];
    tm local{};
    if (localtime_r(&tv.tv_sec, &local) == nullptr || strftime(stamp, sizeof stamp, "%x %X", &local) == 0)
        stamp[0] = '\0';

    kernel_protocol::headed_fields f;
    f.test = tname;
    f.subtest = subtest;
    f.id = msgid;
    f.stamp = stamp;
    f.instance = which_instance;
    f.processor = cpu;
    f.device = device;
    f.type_name = kernel_protocol::type_name(type);
    f.text = text;
    if (msgid == kernel_protocol::CAUSE_ACTION_ID) {
        f.subtest = nullptr;
        f.cause_action = check_cause_action(subtest);
    }
    f.ending = ending;
    kernel_protocol::format_headed_line(line, room, f);
}

// Where a finished line goes: the kernel's queue under the suite, standard
// output outside it, and the saved list while the display is grabbed (a
// local display only, under the suite).
void route(int type, tolm_kmsg& record, const char* device) {
    if (exec_by_tolm != 0) {
        if (xgrab_lock != 0 && tolmui_is_local != 0)
            hold_back(type, record.mtext);
        else
            send_to_kernel(record, device);
    } else if (xgrab_lock == 0) {
        write_line(record.mtext);
    } else {
        hold_back(type, record.mtext);
    }
}

}  // namespace

void send_ipc_msg(int, int type, const char* subtest, int msgid, const char* text) {
    if (run_on_error != 0 && type != FATAL && test_error > retry_count) return;

    tolm_kmsg record;
    record.mtype = type;
    record.mtext[0] = '\0';

    const int cpu = bound_processor();
    const char* device = or_empty(device_name);
    if (strncmp(device, "/dev/", 5) == 0) device += 5;
    if (test_name != nullptr && strncmp(test_name, "./", 2) == 0) test_name += 2;
    const char* tname = or_empty(test_name);
    text = or_empty(text);

    // The record holds 1095 characters and a NUL. A longer line loses the
    // end of its text; its ending (newline or run-on-error note) stays.
    constexpr size_t room = sizeof record.mtext;
    const char* ending = "\n";
    if (plain_line(record.mtext, room, type, tname, text, ending))
        append(record.mtext, room, ending);
    else
        headed_line(record.mtext, room, type, tname, subtest, msgid, cpu, device, text);
    route(type, record, device);
}

void save_msg(int type, const char* line) {
    int index = msgsave_count;
    if (index < 0 || index >= MSGSAVE_MAX) return;
    msgsave_p[index] = nullptr;
    if (saving_report) return;  // the report of a failed allocation is lost
    char* entry = static_cast<char*>(malloc(SAVED_SIZE));
    if (entry == nullptr) {
        int e = errno;
        saving_report = true;
        struct Reset {
            ~Reset() { saving_report = false; }
        } reset;
        tolm_message(9862, ERROR, nullptr, 0, libmsg(6020), strerror(e));
        return;
    }
    int64_t word = type;
    memcpy(entry, &word, sizeof word);
    snprintf(entry + sizeof word, SAVED_SIZE - sizeof word, "%s", or_empty(line));
    msgsave_p[index] = entry;
}

void release_saved_msg() {
    int count = msgsave_count;
    if (count > MSGSAVE_MAX) count = MSGSAVE_MAX;

    if (exec_by_tolm == 0) {
        for (int i = count - 1; i >= 0; --i) {
            char* entry = msgsave_p[i];
            msgsave_p[i] = nullptr;
            if (entry == nullptr) continue;
            write_line(entry + sizeof(int64_t));
            free(entry);
        }
        return;
    }

    int queue = kernel_queue(or_empty(device_name));
    for (int i = count - 1; i >= 0; --i) {
        char* entry = msgsave_p[i];
        if (entry == nullptr) continue;
        size_t len = strlen(entry + sizeof(int64_t));
        // The release does not wait: a full queue ends the test.
        while (msgsnd(queue, entry, len, IPC_NOWAIT) != 0) {
            if (errno == EINTR) continue;
            delivery_failure(6050, or_empty(device_name), or_empty(test_name), strerror(errno));
        }
        msgsave_p[i] = nullptr;
        free(entry);
    }
}

void deliver_to_kernel(int type, const char* line) {
    tolm_kmsg record;
    record.mtype = type;
    snprintf(record.mtext, sizeof record.mtext, "%s", or_empty(line));
    const char* device = or_empty(device_name);
    if (strncmp(device, "/dev/", 5) == 0) device += 5;
    send_to_kernel(record, device);
}

#include "support.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>

#include "internal.h"
#include "platform.h"
#include "libtest/testinfo.h"
#include "zarvel.h"

// zarvel.msg, built in (fuzz/CMakeLists.txt).
extern const char zarvel_msg[];

namespace fuzz {

namespace {

struct Ended {
    int code;
};

int capture_fd = -1;
int real_stderr = -1;
int cpu = -1;

[[noreturn]] void throw_end(int code) { throw Ended{code}; }

std::string captured() {
    std::string s;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = pread(capture_fd, buf, sizeof buf, at)) > 0; at += n) s.append(buf, static_cast<size_t>(n));
    return s;
}

}  // namespace

void init() {
    if (access("/tmp/tolm.pid", F_OK) == 0) {
        fprintf(stderr, "fuzz: /tmp/tolm.pid exists; run the targets in a private /tmp (fuzz/run.sh)\n");
        exit(2);
    }
    real_stderr = dup(2);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(real_stderr)));
    capture_fd = memfd_create("stderr", 0);
    if (real_stderr < 0 || capture_fd < 0) {
        perror("fuzz: set-up");
        exit(2);
    }
    set_exit_routine(throw_end);
    nprocessors_conf();
    int b = PBIND_NONE;
    if (processor_bind(P_PID, P_MYID, PBIND_QUERY, &b) == 0) cpu = b;

    FILE* f = fmemopen(const_cast<char*>(zarvel_msg), strlen(zarvel_msg), "r");
    if (f == nullptr) {
        perror("fuzz: zarvel.msg");
        exit(2);
    }
    read_msgfile(f);
    fclose(f);
}

void reset() {
    reset_test_state();
    tolm_catd = lib_catd = reinterpret_cast<nl_catd>(-1);

    snprintf(test_name_buf, sizeof test_name_buf, "zarvel");
    test_name = test_name_buf;
    snprintf(device_name_buf, sizeof device_name_buf, "cpu-unit0");
    device_name = device_name_buf;
    set_func_name("main");
    snprintf(subtest_name, sizeof subtest_name, "main");
    init_options();

    // test_end destroyed the locks and held SIGINT.
    create_locks();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

int run(void (*body)(void*), void* arg, std::string* err) {
    if (ftruncate(capture_fd, 0) != 0 || lseek(capture_fd, 0, SEEK_SET) != 0) abort();
    int saved = dup(2);
    dup2(capture_fd, 2);
    int code = -1;
    try {
        body(arg);
    } catch (const Ended& e) {
        code = e.code;
    }
    dup2(saved, 2);
    close(saved);
    if (err != nullptr) *err = captured();
    return code;
}

void check(bool ok, const char* what, const std::string& detail) {
    if (ok) return;
    dprintf(real_stderr, "fuzz: property failed: %s\n%s\n", what, detail.c_str());
    abort();
}

int bound_cpu() { return cpu; }

}  // namespace fuzz

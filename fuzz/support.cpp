/*
 * Turns an exit of the library into a plain return value. The exit routine that init sets, and
 * reset sets again, throws; run catches the exception and hands back its code. init has to come
 * first, because run uses the capture object it creates and check writes to the descriptor it
 * duplicates.
 */
#include "support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>

#include "library_state.h"
#include "platform.h"
#include "process.h"
#include "libtest/testinfo.h"
#include "zarvel_state.h"

// zarvel.msg, built in (fuzz/CMakeLists.txt).
extern const char zarvel_msg[];

namespace fuzz {

namespace {

support::StderrCapture* capture = nullptr;
int real_stderr = -1;
int cpu = -1;

}  // namespace

void init() {
    if (access("/tmp/tolm.pid", F_OK) == 0) {
        fprintf(stderr, "fuzz: /tmp/tolm.pid exists; run the targets in a private /tmp (fuzz/run.sh)\n");
        exit(2);
    }
    // Taken before any capture starts, so sanitizer reports and failed properties still reach the
    // original standard error.
    real_stderr = dup(2);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(real_stderr)));
    capture = new support::StderrCapture(false);
    if (real_stderr < 0) {
        perror("fuzz: set-up");
        exit(2);
    }
    set_exit_routine(support::throw_exit);
    nprocessors_conf();
    int b = PBIND_NONE;
    if (processor_bind(P_PID, P_MYID, PBIND_QUERY, &b) == 0) cpu = b;

    // Opened for reading only, so the cast leads to no write; strlen keeps the final NUL out of
    // the stream.
    FILE* f = fmemopen(const_cast<char*>(zarvel_msg), strlen(zarvel_msg), "r");
    if (f == nullptr) {
        perror("fuzz: zarvel.msg");
        exit(2);
    }
    read_msgfile(f);
    fclose(f);
}

void reset() {
    support::reset_zarvel_state();
    // The ends stay caught between inputs.
    set_exit_routine(support::throw_exit);
}

int run(void (*body)(void*), void* arg, std::string* err) {
    capture->start();
    // Stays -1 when body returns; an exit with 10 makes it 10.
    int code = -1;
    try {
        body(arg);
    } catch (const support::Exited& e) {
        code = e.code;
    }
    capture->stop();
    if (err != nullptr) *err = capture->text();
    return code;
}

void check(bool ok, const char* what, const std::string& detail) {
    if (ok) return;
    // Written to the duplicate, then abort makes libFuzzer keep the input as a crash.
    dprintf(real_stderr, "fuzz: property failed: %s\n%s\n", what, detail.c_str());
    abort();
}

int bound_cpu() { return cpu; }

}  // namespace fuzz

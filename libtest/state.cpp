// The test state with its initial values, and the one place where the test
// ends.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "libtest/testinfo.h"
#include "libtest/testnames.h"
#include "internal.h"

int verbose = 0;
int debug = 0;
int trace = 0;
int core_file = 0;
int run_on_error = 0;
int exec_by_tolm = 0;
int stress_mode = 0;
int quick_mode = 0;
int quick_test = 0;
int online = -1;
int offline = 0;
int connectivity = 0;
int tolmui_is_local = 0;
int xgrab_lock = 0;
int xgrab_call = 0;

int pass_count = 1;
int instances = 1;
int which_instance = 0;
int test_error = 0;
int retry_count = 3;
int msgsave_count = 0;
int test_modes = 7;
int test_id = 999;
int version_id = 99;
int subtest_id = 999;
int trace_level = 0;

char test_name_buf[NAME_BUF] = "unknown_test";
char* test_name = test_name_buf;
char device_name_buf[NAME_BUF] = "unknown_device";
char* device_name = device_name_buf;
char func_name_buf[NAME_BUF] = "unknown_function";
char* func_name = func_name_buf;
char versionid_buf[NAME_BUF] = "unknown_version";
char* versionid = versionid_buf;

const char* testname_list[] = {TOLM_TESTNAMES, nullptr};
static_assert(sizeof testname_list / sizeof testname_list[0] == 35, "34 names and a null");

const char* valid_option[10] = {"EXC_CHOICE", "SLIDEBAR", "CYCLE", "TOGGLE",    "TEXT",
                                "STACK",      "NUMERIC",  "MPCHECK", "CHECK_BOX", "MESG"};

nl_catd tolm_catd = nullptr;
nl_catd lib_catd = nullptr;

// Usable before test_init creates them (unit tests call library functions
// directly); test_init creates them anew in the order of the lock table.
pthread_mutex_t mutex_testname = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t mutex_cleanup = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t mutex_testerr = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t mutex_ipcsend = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t mutex_errcauses = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t mutex_actions = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t mutex_xgrab = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t mutex_msgsave_count = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t mutex_system = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace {
pthread_mutex_t* const lock_table[] = {&mutex_testname, &mutex_cleanup,   &mutex_testerr,
                                       &mutex_ipcsend,  &mutex_errcauses, &mutex_actions,
                                       &mutex_xgrab,    &mutex_msgsave_count, &mutex_system};
}

void create_locks() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    for (pthread_mutex_t* m : lock_table) pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

void destroy_locks() {
    for (pthread_mutex_t* m : lock_table) pthread_mutex_destroy(m);
}

void reset_test_state() {
    verbose = debug = trace = core_file = run_on_error = exec_by_tolm = 0;
    stress_mode = quick_mode = quick_test = 0;
    online = -1;
    offline = connectivity = 0;
    tolmui_is_local = xgrab_lock = xgrab_call = 0;

    pass_count = instances = 1;
    which_instance = test_error = 0;
    retry_count = 3;
    for (char*& entry : msgsave_p) {
        free(entry);
        entry = nullptr;
    }
    msgsave_count = 0;
    test_modes = 7;
    test_id = 999;
    version_id = 99;
    subtest_id = 999;
    trace_level = 0;

    snprintf(test_name_buf, sizeof test_name_buf, "unknown_test");
    test_name = test_name_buf;
    snprintf(device_name_buf, sizeof device_name_buf, "unknown_device");
    device_name = device_name_buf;
    snprintf(func_name_buf, sizeof func_name_buf, "unknown_function");
    func_name = func_name_buf;
    snprintf(versionid_buf, sizeof versionid_buf, "unknown_version");
    versionid = versionid_buf;

    tolm_catd = lib_catd = nullptr;
}

namespace {
tolm_exit_routine exit_routine = nullptr;
// Library signal handlers running on this thread.
thread_local int handler_depth = 0;
}

HandlerScope::HandlerScope() { ++handler_depth; }
HandlerScope::~HandlerScope() { --handler_depth; }

void set_exit_routine(tolm_exit_routine routine) { exit_routine = routine; }

void tolm_exit(int code) {
    if (exit_routine != nullptr) exit_routine(code);
    if (handler_depth > 0) _exit(code);
    exit(code);
}

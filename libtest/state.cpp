// The test state with its initial values, and the one place where the test
// ends.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "libtest/testinfo.h"
#include "libtest/testnames.h"
#include "internal.h"

// The test state and its initial values, in one table: the definitions
// below and reset_test_state() both read it, so the two cannot differ.
#define LIBTEST_NUMBERS(X)                                                                   \
    X(verbose, 0) X(debug, 0) X(trace, 0) X(core_file, 0) X(run_on_error, 0) X(exec_by_tolm, 0) \
    X(stress_mode, 0) X(quick_mode, 0) X(quick_test, 0) X(online, -1) X(offline, 0)              \
    X(connectivity, 0) X(tolmui_is_local, 0) X(xgrab_lock, 0) X(xgrab_call, 0)                  \
    X(pass_count, 1) X(instances, 1) X(which_instance, 0) X(test_error, 0) X(retry_count, 3)    \
    X(msgsave_count, 0) X(test_modes, 7) X(test_id, 999) X(version_id, 99) X(subtest_id, 999)   \
    X(trace_level, 0)
// Each name is a pointer to its NAME_BUF buffer, which holds the text.
#define LIBTEST_NAMES(X)                                                                     \
    X(test_name, "unknown_test") X(device_name, "unknown_device")                              \
    X(func_name, "unknown_function") X(versionid, "unknown_version")
#define LIBTEST_CATALOGS(X) X(tolm_catd) X(lib_catd)

#define DEFINE_NUMBER(name, value) int name = value;
#define DEFINE_NAME(name, value) \
    char name##_buf[NAME_BUF] = value; \
    char* name = name##_buf;
#define DEFINE_CATALOG(name) nl_catd name = nullptr;
LIBTEST_NUMBERS(DEFINE_NUMBER)
LIBTEST_NAMES(DEFINE_NAME)
LIBTEST_CATALOGS(DEFINE_CATALOG)

const char* testname_list[] = {TOLM_TESTNAMES, nullptr};
static_assert(sizeof testname_list / sizeof testname_list[0] == 35, "34 names and a null");

const char* valid_option[10] = {"EXC_CHOICE", "SLIDEBAR", "CYCLE", "TOGGLE",    "TEXT",
                                "STACK",      "NUMERIC",  "MPCHECK", "CHECK_BOX", "MESG"};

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
    set_message_kinds(nullptr);
    reset_text_checks();
    for (char*& entry : msgsave_p) {
        free(entry);
        entry = nullptr;
    }
#define RESET_NUMBER(name, value) name = value;
#define RESET_NAME(name, value) \
    snprintf(name##_buf, sizeof name##_buf, "%s", value); \
    name = name##_buf;
#define RESET_CATALOG(name) name = nullptr;
    LIBTEST_NUMBERS(RESET_NUMBER)
    LIBTEST_NAMES(RESET_NAME)
    LIBTEST_CATALOGS(RESET_CATALOG)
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

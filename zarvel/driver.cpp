// The driver's steps, and the three entries the library calls by name:
// clean_up, msg_callback and processor_bind.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "platform.h"
#include "zarvel.h"

namespace msg = zarvel::msg;
namespace exit_code = zarvel::exit_code;

cpu_opts cpuopts;
bool cpuid_named = false;
char subtest_name[SUBTEST_BUF];
const char* const rname[4] = {"Purge", "Save", "OnError", ""};
const char* const test_options_msg =
    "dev=cpu-unit<n>[,count=<n>][test=<testlist>][,size=<n>][,retain=<mode>]";

bind_call processor_bind_call = sys_processor_bind;

namespace {

// The code of each subtest, in the order of SUBTESTS.
struct subtest_runner {
    int (*run)(cpu_opts* opts);
    const char* function;  // for the DEBUG line
};
constexpr subtest_runner runners[] = {{cuctest, "cuctest"}, {g0test, "g0test"}};
static_assert(sizeof runners / sizeof runners[0] == zarvel::SUBTESTS.size(), "a runner for every subtest");

}  // namespace

void init_options() {
    cpuopts.cpuid = -1;
    cpuopts.count = 0;
    for (int64_t& selected : cpuopts.test) selected = 0;
    cpuopts.pat = -1;
    cpuopts.size = 0;
    cpuopts.retain = -1;
    cpuopts.dev[0] = '\0';
    cpuid_named = false;
}

void bind_to_processor(pid_t mypid) {
    if (cpuid_named || cpuopts.cpuid != -1) {
        int cpu = cpuopts.cpuid;
        tolm_message(0, DEBUG, func_name, 0, "optional cpuid=%d supplied\n", cpu);
        // A negative id would reach the binding call as one of its special
        // values (-2 asks, binds nothing, and the test would run unbound);
        // an id past the configured processors is no processor at all.
        if (cpu < 0 || cpu >= nprocessors_conf()) {
            // Reported as the binding would answer it.
            tolm_message(0, DEBUG, func_name, 0, "processor_bind(P_PID,P_MYID,cpuid=%d,0)=%d:\n\t%s\n", cpu, -1,
                         strerror(EINVAL));
            tolm_fatal(exit_code::REFUSED, nullptr, msg::BIND_FAILED, cpu, strerror(EINVAL));
        }
        int r = processor_bind(P_PID, P_MYID, cpu, nullptr);
        if (r >= 0) {
            tolm_message(0, DEBUG, func_name, 0, "processor_bind(P_PID,P_MYID,cpuid=%d,0)=%d\n", cpu, r);
            return;
        }
        int err = errno;
        tolm_message(0, DEBUG, func_name, 0, "processor_bind(P_PID,P_MYID,cpuid=%d,0)=%d:\n\t%s\n", cpu, r,
                     strerror(err));
        tolm_fatal(err == EPERM || err == EINVAL ? exit_code::REFUSED : exit_code::SUBTEST_FAILED, nullptr,
                   msg::BIND_FAILED, cpu, strerror(err));
    }
    int previous = -1;
    int r = processor_bind(P_PID, static_cast<int>(mypid), PBIND_QUERY, &previous);
    if (r < 0) {
        int err = errno;
        tolm_message(0, DEBUG, func_name, 0, "processor_bind(P_PID,mypid=%d,PBIND_QUERY,...)=%d:\n\t%s\n",
                     static_cast<int>(mypid), r, strerror(err));
        tolm_fatal(exit_code::SYSCALL, nullptr, msg::SYSCALL_FAILED, "BINDING QUERY", strerror(err));
    }
    if (previous == PBIND_NONE) {
        tolm_message(0, DEBUG, func_name, 0, "processor_bind(P_PID,mypid=%d,PBIND_QUERY,...)=%d, mypbr=PBIND_NONE\n",
                     static_cast<int>(mypid), r);
        tolm_fatal(exit_code::REFUSED, nullptr, msg::BIND_FAILED, -1, "NOT BOUND quitting");
    }
    tolm_message(0, DEBUG, func_name, 0, "processor_bind(P_PID,mypid=%d,PBIND_QUERY,...)=%d, mypbr=%d\n",
                 static_cast<int>(mypid), r, previous);
    cpuopts.cpuid = previous;
    // The processor the test runs on is the one its lines and texts name.
    char dev[DEV_BUF];
    snprintf(dev, sizeof dev, "%s%d", zarvel::DEVICE_PREFIX, previous);
    snprintf(cpuopts.dev, sizeof cpuopts.dev, "%s", dev);
    snprintf(device_name_buf, sizeof device_name_buf, "%s", dev);
    device_name = device_name_buf;
}

void apply_defaults() {
    if (cpuopts.count == 0) cpuopts.count = connectivity != 0 ? 50 : online != 0 ? 10 : 200;
    if (cpuopts.size == 0) cpuopts.size = 128;
    // The parser keeps the size below 2^21 KB, so the byte count fits.
    cpuopts.size *= 1024;
    if (cpuopts.retain == -1) cpuopts.retain = RETAIN_ONERROR;
    if (cpuopts.pat == -1) cpuopts.pat = 0;
}

void report_settings() {
    char buf[80];
    snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(cpuopts.count));
    tolm_message(0, VERBOSE, nullptr, msg::PASSES, buf);
    snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(cpuopts.size / 1024));
    tolm_message(0, VERBOSE, nullptr, msg::SIZE, buf);
    int retain = cpuopts.retain >= 0 && cpuopts.retain <= 2 ? cpuopts.retain : 3;
    tolm_message(0, VERBOSE, nullptr, msg::RETAIN, rname[retain]);

    bool any = false;
    for (int64_t selected : cpuopts.test) any = any || (selected & 1) != 0;
    if (!any)
        for (int64_t& selected : cpuopts.test) selected |= 1;
    buf[0] = '\0';
    for (int i = 0; i < SUBTEST_COUNT; ++i) {
        if ((cpuopts.test[i] & 1) == 0) continue;
        size_t used = strlen(buf);
        snprintf(buf + used, sizeof buf - used, "%s%s", used > 0 ? "+" : "", zarvel::SUBTESTS[i].name);
    }
    tolm_message(0, VERBOSE, nullptr, msg::SELECTED, buf);
}

int run_subtests() {
    int result = 0;
    for (int i = 0; i < SUBTEST_COUNT && result == 0; ++i) {
        snprintf(subtest_name, sizeof subtest_name, "%s", zarvel::SUBTESTS[i].name);
        if ((cpuopts.test[i] & 1) == 0) continue;
        result = runners[i].run(&cpuopts);
        tolm_message(0, DEBUG, func_name, 0, "DONE: %s(cpu=%d)=%d\n", runners[i].function, cpuopts.cpuid, result);
    }
    return result;
}

void clean_up() {
    set_func_name("clean_up");
    trace_before(nullptr);
    // A tool must not outlive the test, nor write into files being deleted.
    stop_tool_child();
    if (cpuopts.retain == RETAIN_PURGE) remove_em();
    remove_unplaced_work_file();
    unlock_processor();
    trace_after(nullptr);
}

int msg_callback(int64_t type, char* text) {
    tolm_message(0, DEBUG, nullptr, msg::REPLY, static_cast<long long>(type), text);
    return 0;
}

// The test's own entry for processor binding (the library's is weak).
int processor_bind(int idtype, int id, int processorid, int* obind) {
    return processor_bind_call(idtype, id, processorid, obind);
}

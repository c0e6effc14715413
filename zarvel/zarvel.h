// zarvel: the CPU data test. Its driver (main.cpp, driver.cpp), its
// sub-options (options.cpp), the CUC subtest (cuctest.cpp) with its bound
// tool runners (runners.cpp), and the G0 subtest (g0test.cpp).
//
// Everything runs in the test's one flow of control, except clean_up and
// msg_callback, which the library also calls from its signal handlers.
// Failures are reported through tolm_message; a FATAL message with a
// non-zero status ends the test (clean_up first) and does not return.
#ifndef ZARVEL_ZARVEL_H
#define ZARVEL_ZARVEL_H

#include <stdint.h>
#include <sys/types.h>

#include <string_view>

#include "facts.h"
#include "suboptions.h"
#include "libtest/testinfo.h"

// Retain modes: what happens to the CUC work files (index into rname).
constexpr int RETAIN_PURGE = zarvel::retain::PURGE;
constexpr int RETAIN_SAVE = zarvel::retain::SAVE;
constexpr int RETAIN_ONERROR = zarvel::retain::ONERROR;

// Subtest indexes (into zarvel::SUBTESTS and cpu_opts::test).
constexpr int subtest_index(std::string_view name) {
    for (size_t i = 0; i < zarvel::SUBTESTS.size(); ++i)
        if (name == zarvel::SUBTESTS[i].name) return static_cast<int>(i);
    return -1;
}
constexpr int SUBTEST_COUNT = static_cast<int>(zarvel::SUBTESTS.size());
constexpr int SUBTEST_CUC = subtest_index("CUC");
constexpr int SUBTEST_G0 = subtest_index("g0");

constexpr int SUBTEST_BUF = 40;
constexpr int WORK_NAME_BUF = 50;

// The option record: initial values by main, filled by the sub-option
// parser, completed by main's defaults, read by the subtests.
struct cpu_opts {
    int32_t cpuid;      // processor under test; -1: none named
    int32_t count;      // passes of each subtest; 0: default by mode
    int64_t test[SUBTEST_COUNT];  // selection flags (bit 0), in the order of SUBTESTS; none: all
    int64_t pat;        // 1: base pattern set; -1: not given
    int32_t size;       // pattern file: KB as parsed, bytes after defaults
    int32_t retain;     // RETAIN_*; -1: not given
    char dev[DEV_BUF];  // "cpu-unit<n>"
};

extern cpu_opts cpuopts;
// Set once dev= or cpuid= has named a processor: cpuopts.cpuid -1 is then
// a processor named -1, not "none named".
extern bool cpuid_named;
extern char subtest_name[SUBTEST_BUF];
extern const char* const rname[4];
extern const char* const test_options_msg;

// Driver (driver.cpp). main() runs these in order after test_init.
void init_options();              // the record's initial values
void bind_to_processor(pid_t mypid);
void apply_defaults();
void report_settings();
int run_subtests();               // result of the first failing subtest, or 0

// What processor_bind calls: sys_processor_bind, unless a test replaces it
// to inject a refusal.
using bind_call = int (*)(int idtype, int id, int processorid, int* obind);
extern bind_call processor_bind_call;

// Sub-options (options.cpp; set_test and set_pat in suboptions.h).
int process_args(char* arg);      // -1: all accepted, 0: at least one not
int routine_usage();

// CUC subtest (cuctest.cpp).
extern char pathnm[20];
extern char bin_path[40];
extern const char* bin_list[4];
int cuctest(cpu_opts* opts);
int bin_probe(const char* prefix, const char* const* list);
int gen_pat_file(const char* path, int size, int note);
int data_test(int cpuid);
// Formats the four work-file names for a processor; 0, or -1 when a name
// does not fit its buffer.
int format_work_names(int cpuid);
// The pass tag: "(pass %d)" under the suite kernel, else "(%s)" with dev.
void format_pass_tag(char* buf, size_t size, const char* dev);

// Work files and the processor lock (workfiles.cpp). Every name in /tmp can
// be planted or raced by other users, so these make what they open
// themselves and check it. Failures end the test (8014, 8015: 3; 8016: 5).
//
// Refuses a work directory others may write that is not sticky, or that
// neither root nor this user owns.
void check_work_dir(const char* dir);
// The directory of the processor locks (zarvel::LOCK_DIR; a test points it
// elsewhere).
extern const char* lock_dir;
// Takes the processor's lock (a file in lock_dir, which is made 0700 when
// missing and must be a directory of root's that nobody else may write, not
// a link; the lock is taken without following a link, and the kernel
// releases it when the holder ends): ends the test with 8016 when another
// run holds it, with 8015 when the directory is not sound.
void lock_processor(int cpuid);
// Removes the lock file and lets go of the lock; only the process that took
// it does anything (safe in a signal handler).
void unlock_processor();
// Makes a new, empty file at path, mode 0600 whatever the umask: created
// with O_EXCL under a private name beside it (a regular file of ours with
// one link) and renamed into place in one step, exchanged with whatever
// sits there (root may, in a sticky /tmp); that entry is then removed or,
// when it cannot be (another user's directory with things in it), renamed
// aside whole to "<path>.aside-<random>". Returns its descriptor
// (O_WRONLY); -1 with errno when that cannot be done.
int make_work_file(const char* path);
// Removes a file that make_work_file had made and not yet put in place
// when a signal ended the test (clean_up; safe in a signal handler).
void remove_unplaced_work_file();
// make_work_file for a tool's output file (the compressed file, the
// uncompressed file or the listing), closed again; the tool then opens it
// by name. Each is made the first time its tool runs in this run, so that
// an early end leaves only the files the tools got to. Ends the test with
// 8015 when one cannot be made. forget_tool_files starts a new run.
void make_tool_file(const char* path);
void forget_tool_files();

// Bound tool runners (runners.cpp).
extern char pf_name[WORK_NAME_BUF];
extern char zf_name[WORK_NAME_BUF];
extern char uf_name[WORK_NAME_BUF];
extern char cf_name[WORK_NAME_BUF];
int compress_it(int cpuid, const char* in, const char* out);
int uncompress_it(int cpuid, const char* in, const char* out);
int compare_it(int cpuid, const char* first, const char* second, const char* out);
void remove_em();
// Kills and reaps the runner's current child, if any (clean_up; safe in a
// signal handler).
void stop_tool_child();
// Learns once what every tool child needs (the signals to reset, the tools'
// environment), so that a child does little between fork and exec. Not safe
// in a signal handler: cuctest calls it before anything could need a child;
// the first fork calls it too, when it has not run.
void prepare_tool_children();

// G0 subtest (g0test.cpp).
extern uint64_t g0var;
// The probe g0test runs: g0_asm, unless a test replaces it with a model.
extern int (*g0_probe)(uint64_t* word);
int g0test(cpu_opts* opts);

// Points func_name at a function's own name.
inline void set_func_name(const char* name) { func_name = const_cast<char*>(name); }

#endif

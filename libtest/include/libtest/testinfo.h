// libtest: the test library every test of the suite links.
//
// This header is the library's whole public interface: the process-wide
// test state (flags, numbers, names, catalog handles, locks), the message
// types, and every entry point a test may call. A test provides two
// functions of its own that the library calls by name: clean_up() and
// msg_callback() (declared at the end).
//
// Conventions: flags are 0 when off and -1 when on; readers test them
// against 0. Functions return int status values; a failure is reported as a
// message, and a FATAL message with a non-zero status never returns. Every
// end of the process that the library causes passes through tolm_exit(),
// which a unit test or a fuzz target can intercept with set_exit_routine().
#ifndef LIBTEST_TESTINFO_H
#define LIBTEST_TESTINFO_H

#include <nl_types.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/wait.h>

#include "libtest/kernel_protocol.h"

// ---------------------------------------------------------------------------
// Message types (the type argument of tolm_message and send_message).
constexpr int FATAL = 1;
constexpr int ERROR = 2;
constexpr int WARNING = 3;
constexpr int INFO = 4;
constexpr int LOGFILE = 5;
constexpr int CONSOLE = 6;
constexpr int VERBOSE = 7;
constexpr int DEBUG = 8;
constexpr int TRACE = 9;
constexpr int SPECIAL = 10;
constexpr int COMMAND = 11;

// Size of a harness message record: 8-byte type word + 1096 bytes of text.
constexpr int KMSGSIZ = kernel_protocol::RECORD_SIZE;
constexpr int KMSG_TEXT = kernel_protocol::TEXT_SIZE;

// A harness message record as it travels on the kernel's queue and on the
// reply queue.
using tolm_kmsg = kernel_protocol::record;

// Size of every name buffer (79 characters and a terminator).
constexpr int NAME_BUF = 80;

// ---------------------------------------------------------------------------
// Test state. Initial values are those the process has before main runs.

// Flags.
extern int verbose;          // -v: VERBOSE messages are emitted
extern int debug;            // -d: DEBUG messages are emitted
extern int trace;            // -t: TRACE messages are emitted
extern int core_file;        // -c: no fault-signal handler is installed
extern int run_on_error;     // -r: go on after errors up to retry_count
extern int exec_by_tolm;     // -s: lines go to the suite kernel's queue
extern int stress_mode;      // -e
extern int quick_mode;       // cleared by -e
extern int quick_test;       // cleared by -e
extern int online;           // -l (default -1)
extern int offline;          // -f
extern int connectivity;     // -n
extern int tolmui_is_local;  // the suite's user interface runs on this host
extern int xgrab_lock;       // the display is grabbed now
extern int xgrab_call;       // a display-grab call has been made

// Numbers.
extern int pass_count;       // -p n (1)
extern int instances;        // -i n (1)
extern int which_instance;   // -w n (0)
extern int test_error;       // FATAL and ERROR messages so far
extern int retry_count;      // error limit under run_on_error (3)
extern int msgsave_count;    // lines held back during a display grab
extern int test_modes;       // supported modes: 1 connectivity, 2 online, 4 offline (7)
extern int test_id;          // index in testname_list, or 999
extern int version_id;       // from versionid (99)
extern int subtest_id;       // 999
extern int trace_level;      // nesting depth of traced functions

// Names: each pointer starts at its own 80-byte buffer holding a placeholder.
extern char* test_name;      // "unknown_test"
extern char test_name_buf[NAME_BUF];
extern char* device_name;    // "unknown_device"
extern char device_name_buf[NAME_BUF];
extern char* func_name;      // "unknown_function"
extern char func_name_buf[NAME_BUF];
extern char* versionid;      // "unknown_version"
extern char versionid_buf[NAME_BUF];

// Tables.
extern const char* testname_list[];  // 34 names of the suite's other tests, then null
extern const char* valid_option[10];

// Catalog handles: 0 before test_init, (nl_catd)-1 when not open.
extern nl_catd tolm_catd;
extern nl_catd lib_catd;

// The nine locks, in creation and destruction order. They are recursive so
// that a signal handler or a nested report on the same thread that meets a
// lock already held by the interrupted flow does not deadlock.
extern pthread_mutex_t mutex_testname;
extern pthread_mutex_t mutex_cleanup;
extern pthread_mutex_t mutex_testerr;
extern pthread_mutex_t mutex_ipcsend;
extern pthread_mutex_t mutex_errcauses;
extern pthread_mutex_t mutex_actions;
extern pthread_mutex_t mutex_xgrab;
extern pthread_mutex_t mutex_msgsave_count;
extern pthread_mutex_t mutex_system;

// ---------------------------------------------------------------------------
// The one place where the test ends.
//
// Every exit the library makes (test_end, finish_sig, the exit policy of
// tolm_message, delivery failures, -u, the message-file reader) calls
// tolm_exit(code). By default it is exit(code); inside one of the library's
// signal handlers (finish_sig, exception, the reply reader) it is
// _exit(code), since exit() is not safe there: atexit handlers do not run
// and stdio buffers are not flushed then. A unit test or fuzz target
// may install a routine that does not return to its caller (it may throw or
// longjmp); if the routine returns, the exit follows. The routine may be
// called with library locks held and from a signal handler.
using tolm_exit_routine = void (*)(int code);
void set_exit_routine(tolm_exit_routine routine);  // null restores exit()
[[noreturn]] void tolm_exit(int code);

// ---------------------------------------------------------------------------
// Start and end.

using tolm_parser = int (*)(char* arg);  // non-zero: the -o text was accepted
using tolm_usage = int (*)();            // result ignored

// Prepares the library in its fixed order and parses the standard options;
// call once, first thing after the test has written its names.
void test_init(int argc, char** argv, tolm_parser parser, tolm_usage usage, const char* options);
// Summary message, held-back lines, catalogs closed, locks destroyed; exit 0 or 93.
[[noreturn]] void test_end();
// SIGHUP/SIGINT handler: clean_up(), exit 98.
[[noreturn]] void finish_sig(int sig);
// As finish_sig without a signal.
[[noreturn]] void finish();
// SIGILL/SIGBUS/SIGSEGV handler: FATAL with status 100 + sig.
void exception(int sig);
void check_testmodes();
void check_coredump();
void check_path(int argc, char** argv);
int check_exe(const char* path);

// Standard options: "vrcudstelnfp:i:w:o:". Ends the test with 96 on an
// invalid argument and with 0 after -u; returns 0 otherwise.
int process_tolm_args(int argc, char** argv, tolm_parser parser, tolm_usage usage, const char* options);
void display_usage(const char* options);
const char* standard_usage(const char* options);

// ---------------------------------------------------------------------------
// Messages.

// The one entry through which every part reports. msgid 0: the first
// variable argument is the format. Returns the effective type; a non-zero
// status ends the test unless the run-on-error rule lets the caller go on.
int tolm_message(int status, int type, const char* subtest, int msgid, ...);
// The FATAL end: tolm_message(status, FATAL, subtest, msgid, ...) for a
// status that is not 0, which never returns (clean_up, then the exit or,
// under -r, test_end).
[[noreturn]] void tolm_fatal(int status, const char* subtest, int msgid, ...);
// Older entry: printf format, no lookup; the cause/action text is appended.
void send_message(int status, int type, const char* cause_action, const char* fmt, ...);

// Line formatter and sender; always called under mutex_ipcsend. msgid
// -9999 marks a call from send_message (subtest is then the cause/action).
void send_ipc_msg(int status, int type, const char* subtest, int msgid, const char* text);
void save_msg(int type, const char* line);
void release_saved_msg();
const char* check_subtest(const char* subtest);
const char* check_cause_action(const char* text);

extern int kmsgsiz;                 // 1104
extern char* msgsave_p[100];        // saved lines, each kmsgsiz + 15 bytes

// Message texts.
const char* tolm_getmsg(int msgid);  // test catalog, then message table, else null

// Texts from catalogs and message files are data of the installation, and
// are used as printf formats only when their conversions are safe for the
// arguments the message is sent with. A test may tell the library the
// argument kinds of each of its message ids, in order ('i' int, 'l' long or
// long long, 's' string): the lookup returns them, or null for an id the
// test never sends. A text that does not fit is not used (a WARNING says
// so, once per id), and the next source is tried: catalog, message file,
// then the id's number as the text. Without a lookup every conversion that
// takes its argument by value passes, and %s. The library's own texts are
// checked against the conversions of their built-in defaults. %n, '*'
// widths and positional arguments never pass.
using tolm_kinds_lookup = const char* (*)(int msgid);
void set_message_kinds(tolm_kinds_lookup lookup);  // null: no lookup
// 1 when the conversions of format take, in order, a prefix of kinds (any
// of the conversions let through when kinds is null), else 0.
int format_fits(const char* format, const char* kinds);
// The kinds the conversions of format take, into kinds (size bytes, NUL
// ended): their number, or -1 for a conversion that is never used. Besides
// 'i', 'l' and 's': 'j' intmax_t, 'z' size_t, 't' ptrdiff_t, 'w' wint_t
// (%lc), 'f' double, 'F' long double, 'p' pointer.
int format_kinds(const char* format, char* kinds, size_t size);
void testmsg_init();
void read_msgfile(FILE* f);
void check_comment(FILE* f);
int get_number(FILE* f, int first);
void get_text(FILE* f);
void set_nlspath();

extern char msgfname[NAME_BUF];     // message-file path last tried
extern char* testmsgp[2000];        // message table: int64 id, then the text
extern int msgno;                   // entries in use
extern int lineno;
extern int ateof;
extern int text_len;

// Function tracing.
void trace_before(const char* text);
void trace_after(const char* text);

// Probable causes and recommended actions (lists end with a null pointer).
char* err_causes(const char* cause, ...);
char* err_actions(const char* causes, ...);

// Reply queue.
void receive_msgque_init();
void receive_message_all(int sig);  // SIGUSR2 handler
int receive_message();
extern char* kmsgp;                 // receive buffer, kmsgsiz + 15 bytes
extern int kmsgqid;

// Display grab and shell runner.
void xgrab_p();
void xgrab_v();
int system_tolm(const char* command);

// Identity and version helpers.
int get_test_id(const char* name, const char* const* table);
int get_sccs_version(const char* text);
int get_version_id(const char* text);
unsigned long zeph_cpu();
int zeph_arch();
int zeph_arch_of(unsigned long hostid);  // the code zeph_arch gives for this host id
void check_superuser();
const char* errmsg(int errnum);

// Processor and PROM queries. None sends a message; the masks and the PROM
// record are process-wide buffers, so threads serialise the calls and copy
// the results.

// Online processors 0 to 255 as text, processor 0 rightmost, no leading
// zeros ("1011": 0, 1 and 3; "" when none); a buffer rewritten by each call.
char* get_processors_mask();
// Number of processors online (sysconf _SC_NPROCESSORS_ONLN).
int get_number_processors();
// Length of s, 0 for a null pointer.
int n_strlen(const char* s);
// Reads the PROM root node's "system-report" property into oppbuf: 0 read
// and not empty, -1 device cannot be opened, -2 root node not reached, -3
// property unreadable or empty. The device is closed again on every path.
int prp_avail();
// The data area of oppbuf: the property value after prp_avail returned 0.
char* get_prp();
// 1 when path can be opened for reading (without blocking) and stat
// succeeds on it, else 0.
int path_ok(const char* path);
// Waits ms milliseconds (0: returns at once): 0, or -1 with a "select"
// perror line when the wait fails (interrupted, negative ms).
int msleep(int ms);
extern unsigned char oppbuf[516];   // PROM request: 32-bit size, 512-byte data area
extern int fd;                      // PROM device descriptor while prp_avail runs (-1: open failed)

// Console semaphore: one System V semaphore, key 1236, mode 0666, shared by
// every test on the host; 1 free, 0 taken. Takes and releases are undone by
// the system when the process ends.

// Creates the set at 1 or attaches to the existing one (value unchanged):
// 0, or -1 after "fail get sem" on stderr.
int init_console_sem();
// Takes the console if free, attaching first if needed: 0 taken, -1 busy or failed.
int console_p_nowait();
// Takes the console, waiting while it is taken (also through signals),
// attaching first if needed: 0 taken, -1 failed.
int console_p();
// Adds 1 to the semaphore (no check that it was taken; not attaching): 0, or
// -1 when not attached or the operation fails.
int console_v();
// Removes the set from the system and detaches (console_sem -1).
void rm_console_sem();
extern int console_sem;             // the set's identifier, -1 when not attached

// ---------------------------------------------------------------------------
// Processor binding. The id type P_PID is the host's own (<sys/wait.h>; the
// value 0 that older callers pass is taken as P_PID too).
constexpr int P_MYID = -1;
constexpr int PBIND_QUERY = -2;
constexpr int PBIND_NONE = -1;

// Binds process id (P_MYID: the caller) to processor, or with PBIND_QUERY
// reports its binding in *obind (PBIND_NONE when not bound to exactly one
// processor). 0 on success, -1 with errno on failure. The library's
// definition is weak: a test may define its own entry of this name.
int processor_bind(int idtype, int id, int processorid, int* obind);

// ---------------------------------------------------------------------------
// Provided by the test.
void clean_up();
int msg_callback(int64_t type, char* text);

#endif

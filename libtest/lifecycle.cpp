// Start and end of a test: test_init, test_end, the SIGHUP/SIGINT and
// fault-signal handlers, and the checks test_init makes on the way.
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "internal.h"
#include "libtest/testnames.h"
#include "platform.h"

char msg_buf[MSG_BUF];

namespace {

bool catalog_open(nl_catd catd) { return catd != nullptr && catd != reinterpret_cast<nl_catd>(-1); }

// The test name is the last component of the program path. It goes into
// the test's own 80-byte buffer, cut to 79 characters if need be.
void set_test_name(const char* argv0) {
    if (argv0 == nullptr) return;
    const char* slash = strrchr(argv0, '/');
    const char* base = slash != nullptr ? slash + 1 : argv0;
    LockGuard hold(mutex_testname);
    compose(test_name_buf, sizeof test_name_buf, "%s", base);
    test_name = test_name_buf;
}

// The display tests grab the display for the whole run.
bool is_display_test(const char* name) {
    for (const char* display : display_test_names)
        if (strcmp(name, display) == 0) return true;
    return false;
}

}  // namespace

void test_init(int argc, char** argv, tolm_parser parser, tolm_usage usage, const char* options) {
    create_locks();
    set_test_name(argc > 0 ? argv[0] : nullptr);
    if (argc > 0 && argv[0] != nullptr) check_path(argc, argv);
    testmsg_init();
    receive_msgque_init();

    setlocale(LC_ALL, "");
    // Load the time zone and the processor count now, from the main flow:
    // a line sent later from a signal handler then allocates nothing.
    tzset();
    nprocessors_conf();

    // Searched as catopen(name, -1) searches, passing over files that
    // others may write.
    tolm_catd = open_catalog(test_name);
    if (tolm_catd == reinterpret_cast<nl_catd>(-1)) {
        set_nlspath();
        tolm_catd = open_catalog(test_name);
    }
    lib_catd = open_catalog("libtest");

    test_id = get_test_id(test_name, testname_list);
    version_id = get_sccs_version(versionid);

    tolm_sigset(SIGHUP, finish_sig);
    tolm_sigset(SIGINT, finish_sig);

    if (argc > 1) process_tolm_args(argc, argv, parser, usage, options);
    check_testmodes();
    check_coredump();
    if (is_display_test(test_name)) xgrab_p();

    if (exec_by_tolm != 0)
        compose(msg_buf, sizeof msg_buf, libmsg(301));
    else
        compose(msg_buf, sizeof msg_buf, libmsg(300), test_name);
    // The composed text is data: a '%' in the program name stays a '%'.
    tolm_message(0, VERBOSE, nullptr, 0, "%s", msg_buf);
}

void test_end() {
    tolm_sighold(SIGINT);

    int id;
    if (test_error >= retry_count)
        id = 310;
    else if (test_error > 0)
        id = 312;
    else
        id = 314;
    if (exec_by_tolm != 0)
        compose(msg_buf, sizeof msg_buf, libmsg(id + 1));
    else
        compose(msg_buf, sizeof msg_buf, libmsg(id), test_name);
    if (run_on_error != 0 && test_error > 0) append(msg_buf, sizeof msg_buf, libmsg(316));
    tolm_message(0, VERBOSE, nullptr, 0, "%s", msg_buf);

    if (msgsave_count > 0) {
        release_saved_msg();
        LockGuard hold(mutex_msgsave_count);
        msgsave_count = 0;
    }

    // From here on the reply reader would meet closed catalogs and destroyed
    // locks: a SIGUSR2 now is held (the reply stays on the queue), as
    // SIGINT is.
    tolm_sighold(SIGUSR2);
    if (catalog_open(tolm_catd)) catclose(tolm_catd);
    if (catalog_open(lib_catd)) catclose(lib_catd);
    tolm_catd = reinterpret_cast<nl_catd>(-1);
    lib_catd = reinterpret_cast<nl_catd>(-1);

    destroy_locks();
    tolm_exit(test_error > 0 ? 93 : 0);
}

void finish_sig(int) {
    HandlerScope in_handler;
    clean_up();
    tolm_exit(98);
}

void finish() {
    clean_up();
    tolm_exit(98);
}

void exception(int sig) {
    HandlerScope in_handler;
    int id;
    switch (sig) {
    case SIGILL: id = 8310; break;
    case SIGTRAP: id = 8311; break;
#ifdef SIGEMT
    case SIGEMT: id = 8312; break;
#endif
    case SIGFPE: id = 8313; break;
    case SIGBUS: id = 8314; break;
    case SIGSEGV: id = 8315; break;
    case SIGSYS: id = 8316; break;
    default: id = 8317; break;
    }
    tolm_message(100 + sig, FATAL, nullptr, 0, "\"%s(%d)\"", libmsg(id), sig);
}

void check_testmodes() {
    char modes[200];
    compose(modes, sizeof modes, libmsg(8320), test_name);
    if ((test_modes & 2) != 0) append(modes, sizeof modes, libmsg(8321));
    if ((test_modes & 4) != 0) append(modes, sizeof modes, libmsg(8322));
    if ((test_modes & 1) != 0) append(modes, sizeof modes, libmsg(8323));
    append(modes, sizeof modes, "\"");
    if ((connectivity != 0 && (test_modes & 1) == 0) || (online != 0 && (test_modes & 2) == 0) ||
        (offline != 0 && (test_modes & 4) == 0))
        tolm_message(96, FATAL, nullptr, 0, "%s", modes);
}

void check_coredump() {
    if (core_file != 0) return;
    tolm_sigset(SIGILL, exception);
    tolm_sigset(SIGBUS, exception);
    tolm_sigset(SIGSEGV, exception);
}

namespace {

// The directory of the program that runs, from the system: the real
// executable's tree, whatever link or name started it. Empty when the
// system does not say.
std::string program_directory() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0 || exe[0] != '/') return {};
    exe[n] = '\0';
    char* slash = strrchr(exe, '/');
    if (slash == exe) slash[1] = '\0';
    else *slash = '\0';
    return exe;
}

// The directory that argv[0] names: its directory part (argv[0] is cut to
// it), the working directory when argv[0] is a program there, else the
// first PATH directory that holds it. Empty when none does.
std::string named_directory(char** argv) {
    char* slash = strrchr(argv[0], '/');
    if (slash != nullptr) {
        *slash = '\0';
        return argv[0];
    }
    if (check_exe(argv[0]) == 0) return ".";

    const char* path = getenv("PATH");
    if (path == nullptr) return {};
    size_t len = strlen(path);
    char* copy = static_cast<char*>(malloc(len + 2));
    if (copy == nullptr) return {};
    memcpy(copy, path, len + 1);

    std::string found;
    char* rest = copy;
    for (char* dir; (dir = strtok_r(rest, ": ,\n", &rest)) != nullptr;) {
        char candidate[200];
        size_t need = strlen(dir) + 1 + strlen(argv[0]);
        if (need >= sizeof candidate) continue;  // cannot name the program: skip
        compose(candidate, sizeof candidate, "%s/%s", dir, argv[0]);
        if (check_exe(candidate) == 0) {
            found = dir;
            break;
        }
    }
    free(copy);
    return found;
}

bool enter(const std::string& dir) { return !dir.empty() && chdir(dir.c_str()) == 0; }

}  // namespace

void check_path(int, char** argv) {
    // The texts are looked for beside the program as it was named (a link
    // farm, an administrator's link), and where nothing trusted is there,
    // in the real executable's tree (/usr/bin/zarvel a link into
    // /usr/lib/zarvel/bin). argv[0] is the caller's to choose: a privileged
    // process goes by it only to a directory no other user can change.
    std::string named = named_directory(argv);
    bool usable = !named.empty();
    if (usable && privileged()) {
        std::string resolved;
        usable = trusted_directory(named.c_str(), &resolved);
        if (usable) named = resolved;
    }
    if (!named.empty() && named[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) named = std::string(cwd) + "/" + named;
    }
    if (usable && enter(named) && texts_found_here()) return;
    // Texts beside argv[0] that are there but not taken are said to be
    // passed over; the real program's own are said when they are read.
    const std::string real = program_directory();
    struct stat a {}, b {};
    if (!named.empty() && !(stat(named.c_str(), &a) == 0 && stat(real.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                            a.st_ino == b.st_ino))
        warn_refused_texts(named);
    if (enter(real)) return;
    // Without the system's answer the named directory stands, as entered
    // above; failing that the working directory stays.
}

int check_exe(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) return -1;
    if (st.st_size == 0) return -1;
    if ((st.st_mode & S_IFMT) != S_IFREG) return -1;
    if ((st.st_mode & S_IXUSR) == 0) return -1;
    return 0;
}

/*
 * Runs a test's shell script in namespaces of its own and hands back how it went. sandbox()
 * empties a folder for the current test, forks a child that execs the script, reads both output
 * pipes until they close or the deadline passes, and only then reaps the child and looks for
 * sanitizer reports. The folder is keyed by the test's name, so a second run in the same test
 * erases the files of the first.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "process.h"

namespace e2e {
namespace fs = std::filesystem;

const std::string& build_dir() {
    static const std::string d = E2E_BUILD_DIR;
    return d;
}
const std::string& stage_dir() {
    static const std::string d = build_dir() + "/stage";
    return d;
}
const std::string& source_dir() {
    static const std::string d = E2E_SOURCE_DIR;
    return d;
}

std::string Run::file(const std::string& name) const {
    std::ifstream in(outdir + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

std::string case_dir() {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = t != nullptr ? std::string(t->test_suite_name()) + "." + t->name() : "case";
    // A parameterized test has slashes in its name, which would make nested folders:
    // "Modes/Run.Ends/0" becomes "Modes_Run.Ends_0".
    for (char& c : name)
        if (c == '/') c = '_';
    fs::path dir = fs::path(build_dir()) / "e2e-out" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

// Seconds on the monotonic clock, so that setting the system time during a run cannot move the
// deadline.
double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

Run sandbox(const std::string& script, const Options& options) {
    Run r;
    r.outdir = case_dir();
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return r;
    }
    std::string sandbox_sh = source_dir() + "/tests/support/sandbox.sh";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        setpgid(0, 0);
        // private-mounts first: in a chroot unshare alone cannot make the
        // mounts private.
        execl(E2E_PRIVATE_MOUNTS, "private-mounts", "/usr/bin/unshare", "--mount", "--ipc", "--pid", "--fork",
              "--mount-proc", "--kill-child", "/bin/bash", sandbox_sh.c_str(), build_dir().c_str(),
              source_dir().c_str(), r.outdir.c_str(), script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent's copies of the write ends must go, or the reads below would never see end of
    // file.
    close(out[1]);
    close(err[1]);

    double deadline = now() + options.timeout_seconds;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        // Whole milliseconds, rounded down: with 0.4 ms left this is 0 and counts as the timeout.
        int wait_ms = static_cast<int>((deadline - now()) * 1000);
        if (wait_ms <= 0) {
            r.timed_out = true;
            // The child put itself at the head of a new process group, so the negative pid reaches
            // the whole group and not just the first process.
            kill(-pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, wait_ms) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            // A hang-up sets revents too, and read then returns 0. The -1 stored in the slot makes
            // poll pass over it while the other pipe is still being read.
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = support::exit_code(status);

    EXPECT_FALSE(r.timed_out) << "case timed out after " << options.timeout_seconds
                              << " s\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        EXPECT_EQ(std::string::npos, r.err.find(mark)) << "sanitizer report:\n" << r.err;
        EXPECT_EQ(std::string::npos, r.out.find(mark)) << "sanitizer report:\n" << r.out;
    }
    // Reports the sanitizer build wrote to files (sandbox.sh), one per process.
    std::error_code ec;
    // When there is no .sanitizer folder, ec takes the error and the loop visits nothing, so no
    // failure is added.
    for (const auto& f : fs::directory_iterator(fs::path(r.outdir) / ".sanitizer", ec))
        ADD_FAILURE() << "sanitizer report " << f.path().filename().string() << ":\n"
                      << r.file(".sanitizer/" + f.path().filename().string());
    return r;
}

int online_count() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

int last_online_cpu() {
    std::ifstream in("/sys/devices/system/cpu/online");
    std::string s;
    in >> s;
    // The last number of the list is the highest: "0-3,8-11" gives 11, and a lone "0" has no
    // separator and is taken whole.
    size_t p = s.find_last_of("-,");
    return std::stoi(p == std::string::npos ? s : s.substr(p + 1));
}

}  // namespace e2e

// cuc_floor: the least a compress/uncompress/compare pass can cost.
//
//   cuc_floor [-l] [-s] CPU COUNT SIZE_KB [DIR]
//
// Writes a pattern file of SIZE_KB KB (16-bit counter values in the
// processor's byte order) in one write, then COUNT times runs
// /usr/bin/compress -cf, /usr/bin/uncompress -c and /usr/bin/cmp -l, each
// in a child of its own that binds itself to processor CPU, with its
// standard output on the next work file, one child at a time, and at the
// end unlinks the four work files DIR/cucfloor.NN.{P,Z,U,C} (DIR defaults
// to /tmp). Exits 0 when every pass compared equal, 1 otherwise.
//
// It is the floor the diagnostic is measured against: the same files, the
// same tools with the same arguments, the same fork per tool, and nothing
// else (no messages, no tracing, no checks beyond the tools' exit codes).
//
// -l takes the environment's locale first, as the test does; -s starts
// each tool in the program's own memory (start_in_shared_memory) instead of
// a fork, as the test does when it shows no DEBUG lines.
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

#include "platform.h"
#include "process.h"

namespace {

constexpr size_t NAME_BUF = 256;

char p_name[NAME_BUF], z_name[NAME_BUF], u_name[NAME_BUF], c_name[NAME_BUF];

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "cuc_floor: %s: %s\n", what, strerror(errno));
    exit(1);
}

long arg(const char* s, long max) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < 0 || v > max) {
        fprintf(stderr, "usage: cuc_floor [-l] [-s] CPU COUNT SIZE_KB [DIR]\n");
        exit(2);
    }
    return v;
}

void write_pattern(const char* path, size_t size) {
    void* buf = nullptr;
    if (posix_memalign(&buf, static_cast<size_t>(sysconf(_SC_PAGESIZE)), size) != 0) die("posix_memalign");
    uint16_t* p = static_cast<uint16_t*>(buf);
    for (size_t i = 0; i < size / 2; ++i) p[i] = static_cast<uint16_t>(i);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (fd < 0) die(path);
    const char* at = static_cast<const char*>(buf);
    size_t left = size;
    while (left > 0) {
        ssize_t w = write(fd, at, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) die("write");
        at += w;
        left -= static_cast<size_t>(w);
    }
    if (close(fd) != 0) die("close");
    free(buf);
}

bool shared_start = false;

struct Plan {
    int cpu;
    const char* out;
    const char* path;
    char* const* argv;
};

// The child's side: its standard output on the output file, bound, then
// the tool.
[[noreturn]] void become_tool(const Plan& p) {
    int fd = open(p.out, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    if (fd != 1) close(fd);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(p.cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
    execv(p.path, p.argv);
    _exit(127);
}

int shared_child(void* arg) { become_tool(*static_cast<Plan*>(arg)); }

// One tool in a bound child with its standard output on `out`; the tool's
// exit status.
int run_tool(int cpu, const char* out, const char* path, char* const argv[]) {
    Plan plan{cpu, out, path, argv};
    pid_t pid = shared_start ? start_in_shared_memory(shared_child, &plan) : fork();
    if (pid < 0) die(shared_start ? "start_in_shared_memory" : "fork");
    if (pid == 0) become_tool(plan);
    int wstat = 0;
    while (waitpid(pid, &wstat, 0) < 0)
        if (errno != EINTR) die("waitpid");
    return support::exit_code(wstat);
}

char* s(const char* text) { return const_cast<char*>(text); }

}  // namespace

int main(int argc, char** argv) {
    // -l: also take the locale of the environment, as every test does at
    // its start (setlocale(LC_ALL, "")). Where the locale is not in an
    // archive (C.UTF-8 on Debian) that maps a file per category, and every
    // fork copies those mappings: the part of the test's cost over the
    // floor that its definition brings with it.
    for (; argc > 1 && argv[1][0] == '-' && argv[1][1] != '\0' && argv[1][2] == '\0'; --argc, ++argv) {
        if (argv[1][1] == 'l')
            setlocale(LC_ALL, "");
        else if (argv[1][1] == 's')
            shared_start = true;
        else
            arg("", 0);
    }
    if (argc < 4 || argc > 5) arg("", 0);
    int cpu = static_cast<int>(arg(argv[1], CPU_SETSIZE - 1));
    long count = arg(argv[2], 1000000);
    size_t size = static_cast<size_t>(arg(argv[3], 2097151)) * 1024;
    const char* dir = argc == 5 ? argv[4] : "/tmp";

    struct Name {
        char* buf;
        char letter;
    };
    for (const Name& n : {Name{p_name, 'P'}, Name{z_name, 'Z'}, Name{u_name, 'U'}, Name{c_name, 'C'}}) {
        int len = snprintf(n.buf, NAME_BUF, "%s/cucfloor.%02d.%c", dir, cpu, n.letter);
        if (len < 0 || static_cast<size_t>(len) >= NAME_BUF) {
            fprintf(stderr, "cuc_floor: directory name too long\n");
            return 2;
        }
    }

    write_pattern(p_name, size);
    char* const compress[] = {s("compress"), s("-cf"), p_name, nullptr};
    char* const uncompress[] = {s("uncompress"), s("-c"), z_name, nullptr};
    char* const cmp[] = {s("cmp"), s("-l"), p_name, u_name, nullptr};
    int result = 0;
    for (long pass = 1; pass <= count && result == 0; ++pass) {
        int r = run_tool(cpu, z_name, "/usr/bin/compress", compress);
        if (r != 0 && r != 2) {
            fprintf(stderr, "cuc_floor: compress ended with %d\n", r);
            result = 1;
            break;
        }
        r = run_tool(cpu, u_name, "/usr/bin/uncompress", uncompress);
        if (r != 0 && r != 2) {
            fprintf(stderr, "cuc_floor: uncompress ended with %d\n", r);
            result = 1;
            break;
        }
        r = run_tool(cpu, c_name, "/usr/bin/cmp", cmp);
        if (r != 0) {
            fprintf(stderr, "cuc_floor: pass %ld: cmp ended with %d\n", pass, r);
            result = 1;
        }
    }
    for (const char* name : {p_name, z_name, u_name, c_name}) unlink(name);
    return result;
}

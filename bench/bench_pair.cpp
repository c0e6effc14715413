// bench_pair: times a program (A) against its floor (B), run by run.
//
//   bench_pair [--cpu N] [--runs N] [--warmup N] [--raw FILE] [--log PREFIX]
//              -- A-PROGRAM [ARGS...] [--vs B-PROGRAM [ARGS...]]
//
// Every run is one fork, exec and wait4 of the program, timed with the
// monotonic clock from just before the fork to the return of wait4, with
// the child pinned to processor N (sched_setaffinity before the exec, as
// taskset does; --cpu none leaves it as it is). After the warm-up runs, A and B alternate run by run and
// swap the lead every round (A B, B A, A B, ...), so that a drift of the
// machine's load hits both sides alike. Any run that does not exit 0 stops
// the benchmark: a figure of a failing run means nothing.
//
// The children's standard output and standard error go to PREFIX.A.log and
// PREFIX.B.log with --log PREFIX (else to /dev/null), opened anew for every
// run, so that the last run's output is there to be checked.
//
// Prints one line of tab-separated fields: the number of rounds, then for
// A, for B, for the per-round ratio A/B and for the per-round difference
// A - B, the median, minimum and maximum in that order (times in seconds),
// then the median, minimum and maximum peak resident set of A in KB
// (ru_maxrss of the waited child: the larger of the program and the
// children it waited for). Without B the B, ratio and difference fields are
// "-"; last the median, minimum and maximum of the per-round ratio of
// processor time (user + system of the child and the children it waited
// for), a check on the wall-time ratio that a busy machine disturbs less.
// --raw FILE gets every sample.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Sample {
    double seconds = 0;  // wall time
    double cpu = 0;      // user + system time of the child and its children
    long maxrss_kb = 0;
};

struct Options {
    int cpu = -1;
    int runs = 7;
    int warmup = 1;
    const char* raw = nullptr;
    std::string log_a = "/dev/null";
    std::string log_b = "/dev/null";
    std::vector<char*> a;
    std::vector<char*> b;
};

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: bench_pair [--cpu N] [--runs N] [--warmup N] [--raw FILE] [--log PREFIX]\n"
            "                  -- A-PROGRAM [ARGS...] [--vs B-PROGRAM [ARGS...]]\n");
    exit(2);
}

int number(const char* s) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < 0 || v > 1000000) usage();
    return static_cast<int>(v);
}

Options parse(int argc, char** argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) usage();
        if (arg == "--cpu") o.cpu = strcmp(argv[i + 1], "none") == 0 ? (++i, -1) : number(argv[++i]);
        else if (arg == "--runs") o.runs = number(argv[++i]);
        else if (arg == "--warmup") o.warmup = number(argv[++i]);
        else if (arg == "--raw") o.raw = argv[++i];
        else if (arg == "--log") {
            o.log_a = std::string(argv[++i]) + ".A.log";
            o.log_b = std::string(argv[i]) + ".B.log";
        }
        else usage();
    }
    std::vector<char*>* side = &o.a;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--vs") == 0 && side == &o.a) {
            side = &o.b;
            continue;
        }
        side->push_back(argv[i]);
    }
    if (o.a.empty() || (side == &o.b && o.b.empty()) || o.runs < 1) usage();
    o.a.push_back(nullptr);
    if (!o.b.empty()) o.b.push_back(nullptr);
    return o;
}

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void child(const Options& o, const std::vector<char*>& argv, const char* log) {
    if (o.cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(o.cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            perror("bench_pair: sched_setaffinity");
            _exit(126);
        }
    }
    int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
}

Sample run(const Options& o, const std::vector<char*>& argv, char side) {
    const char* log = side == 'A' ? o.log_a.c_str() : o.log_b.c_str();
    fflush(nullptr);
    double start = now();
    pid_t pid = fork();
    if (pid < 0) {
        perror("bench_pair: fork");
        exit(1);
    }
    if (pid == 0) child(o, argv, log);
    int wstat = 0;
    rusage ru{};
    while (wait4(pid, &wstat, 0, &ru) < 0) {
        if (errno != EINTR) {
            perror("bench_pair: wait4");
            exit(1);
        }
    }
    Sample s;
    s.seconds = now() - start;
    s.maxrss_kb = ru.ru_maxrss;
    s.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    if (!WIFEXITED(wstat) || WEXITSTATUS(wstat) != 0) {
        fprintf(stderr, "bench_pair: %c run of %s ended with wait status %#x (output in %s)\n", side, argv[0],
                static_cast<unsigned>(wstat), log);
        exit(1);
    }
    return s;
}

struct Stats {
    double median = 0, min = 0, max = 0;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    Stats s;
    s.min = v.front();
    s.max = v.back();
    size_t n = v.size();
    s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return s;
}

void put(const Stats& s) { printf("\t%.9g\t%.9g\t%.9g", s.median, s.min, s.max); }

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    bool pair = !o.b.empty();

    for (int i = 0; i < o.warmup; ++i) {
        run(o, o.a, 'A');
        if (pair) run(o, o.b, 'B');
    }
    std::vector<Sample> a, b;
    for (int i = 0; i < o.runs; ++i) {
        bool a_first = !pair || i % 2 == 0;
        if (a_first) a.push_back(run(o, o.a, 'A'));
        if (pair) b.push_back(run(o, o.b, 'B'));
        if (!a_first) a.push_back(run(o, o.a, 'A'));
    }

    std::vector<double> at, bt, ratio, diff, rss, cpu_ratio;
    for (int i = 0; i < o.runs; ++i) {
        at.push_back(a[i].seconds);
        rss.push_back(static_cast<double>(a[i].maxrss_kb));
        if (!pair) continue;
        bt.push_back(b[i].seconds);
        ratio.push_back(a[i].seconds / b[i].seconds);
        diff.push_back(a[i].seconds - b[i].seconds);
        if (b[i].cpu > 0) cpu_ratio.push_back(a[i].cpu / b[i].cpu);
    }

    if (o.raw != nullptr) {
        FILE* f = fopen(o.raw, "w");
        if (f == nullptr) {
            perror(o.raw);
            return 1;
        }
        fprintf(f, "# round\tA wall s\tA cpu s\tA maxrss KB\tB wall s\tB cpu s\tB maxrss KB\n");
        for (int i = 0; i < o.runs; ++i) {
            fprintf(f, "%d\t%.6f\t%.6f\t%ld", i + 1, a[i].seconds, a[i].cpu, a[i].maxrss_kb);
            if (pair) fprintf(f, "\t%.6f\t%.6f\t%ld", b[i].seconds, b[i].cpu, b[i].maxrss_kb);
            fprintf(f, "\n");
        }
        fclose(f);
    }

    printf("%d", o.runs);
    put(stats(at));
    if (pair) {
        put(stats(bt));
        put(stats(ratio));
        put(stats(diff));
    } else {
        printf("\t-\t-\t-\t-\t-\t-\t-\t-\t-");
    }
    put(stats(rss));
    if (!cpu_ratio.empty()) put(stats(cpu_ratio));
    else printf("\t-\t-\t-");
    printf("\n");
    return 0;
}

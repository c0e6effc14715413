// An instance's deadline, told by progress: an instance is hung when its
// process tree makes no progress (no read or write of any of its tasks,
// /proc/PID/io; no page fault, /proc/PID/stat, as memory is filled for the
// first time; no task started or ended; no record or output line to the
// sweep) for its timeout while it was not waiting for a processor busy with
// other work. So a tool that spins (uses processor time, does nothing) or
// sleeps is hung whatever the load, and one that progresses, however
// slowly, is not. No instance runs past a hard wall-clock cap; one that
// reaches it while still progressing, or while waiting, was starved by
// other load (or is too slow), not hung. A processor that runs nothing at
// all while the instance waits for it is itself hung: that wait counts
// toward the timeout.
//
// Deadline is the rule, a pure function of the samples it is given, in
// order; LoadSampler takes the samples from /proc. The sweep's calling
// thread owns both; neither may run in a signal handler.
//
// How the kernel reports waiting: /proc/PID/schedstat adds a wait only
// when the task runs again, so a task that is starved right now shows
// none; it shows as state R without run-time progress. The processor's own
// busy time (its line in /proc/stat) says whether other work ran meanwhile.
// A tree whose tasks are runnable at two looks in a row waited the time
// between them that it did not run.
#ifndef TOLMK_SWEEP_DEADLINE_H
#define TOLMK_SWEEP_DEADLINE_H

#include <stdint.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tolmk {

// One task of an instance's process tree.
struct TaskTimes {
    pid_t pid = 0;
    char state = '?';  // /proc/PID/stat: 'R' running or runnable, 'S', 'D', 'Z', ...
    double run = 0;    // seconds it has run (utime + stime)
    double wait = 0;   // seconds it waited on a run queue, as far as schedstat has told
    // Its reads and writes so far (rchar + wchar + syscr + syscw of
    // /proc/PID/io); none when they cannot be read.
    std::optional<unsigned long long> io;
    // Its page faults so far (minflt + majflt): memory it fills for the
    // first time, such as a pattern made before it is written.
    unsigned long long faults = 0;
};

// One look at an instance and its processor.
struct LoadSample {
    double at = 0;                   // monotonic seconds
    std::vector<TaskTimes> tree;     // the instance's processes
    std::optional<double> cpu_busy;  // seconds its processor has been busy (all work); unknown: none
    uint64_t marks = 0;              // records and output lines the sweep has had from it so far
};

// The wall-clock cap for a timeout: no instance runs longer than this.
double deadline_cap(double timeout);

class Deadline {
public:
    Deadline() = default;
    Deadline(double start, double timeout) : start_(start), timeout_(timeout) {}

    // Takes the next sample (samples come in time order).
    void add(const LoadSample& s);

    // The earliest time it can be out of time: its timeout without
    // progress reached by the next look, or the cap.
    double end() const;
    // Seconds since its last progress that count toward the timeout.
    double idle() const { return idle_; }
    // Seconds it waited while its processor ran other work (the extension).
    double waited() const { return std::max(waited_[0], waited_[1]); }
    // Seconds it waited while its processor ran nothing else.
    double stalled() const { return std::max(stalled_[0], stalled_[1]); }

    enum class End { running, hung, starved };
    // At now: still in time; no progress for its timeout (hung); or at the
    // cap, progressing slowly or waiting for a processor busy with other
    // work (starved).
    End at(double now) const;

private:
    struct Seen {
        char state = '?';
        double run = 0;
        double streak = 0;     // seconds runnable without running, since its last progress
        double effective = 0;  // its wait so far: schedstat's, or the streak where that is more
        std::optional<unsigned long long> io;
        unsigned long long faults = 0;
    };
    // What the tasks did between two looks.
    struct Interval {
        double waits = 0, runs = 0;
        bool progress = false;
        bool runnable = false;  // some task runnable at this look
    };
    Interval take_tasks(const LoadSample& s, double dt);
    double start_ = 0;
    double timeout_ = 0;
    double waited_[2] = {0, 0};  // by the tasks' waits, by the tree's state
    double stalled_[2] = {0, 0};
    std::optional<LoadSample> last_;
    bool last_runnable_ = false;
    double idle_ = 0;  // seconds without progress, waits for a busy processor not counted
    std::map<pid_t, Seen> seen_;
};

// The parts of /proc/PID/stat the rule reads.
struct PidStat {
    char state = '?';
    pid_t pgrp = 0;
    unsigned long long ticks = 0;  // utime + stime, in clock ticks
    unsigned long long faults = 0; // minflt + majflt
};
// Parses one /proc/PID/stat text (the command name may hold blanks and
// parentheses: the fields follow its last ')'). False when malformed.
bool parse_pid_stat(std::string_view text, PidStat& out);
// The busy ticks of each processor of a /proc/stat text, by number: every
// field of its line but idle and iowait. A processor without a good line
// is not in it.
std::map<int, unsigned long long> cpu_busy_ticks(std::string_view proc_stat);
// The same for processor cpu alone; none when it has no good line.
std::optional<unsigned long long> cpu_busy_ticks(std::string_view proc_stat, int cpu);
// The wait (second field, nanoseconds) of a /proc/PID/schedstat text.
std::optional<unsigned long long> schedstat_wait(std::string_view text);
// The run time (first field, nanoseconds) of a /proc/PID/schedstat text.
std::optional<unsigned long long> schedstat_run(std::string_view text);
// rchar + wchar + syscr + syscw of a /proc/PID/io text; none unless all
// four are there.
std::optional<unsigned long long> io_progress(std::string_view text);

// Takes samples from /proc: one scan of the process table and one read of
// /proc/stat serve every instance.
class LoadSampler {
public:
    // For each instance (its process group id, which is its pid, and its
    // processor), a sample at now, in the same order.
    std::vector<LoadSample> take(const std::vector<std::pair<pid_t, int>>& instances, double now) const;
    // The busy seconds of one processor alone (/proc/stat), unknown when
    // it cannot be read: the cheap part of a look, for a start.
    std::optional<double> cpu_busy(int cpu) const;
};

// The deadlines of the running instances, with the looks at /proc they
// need: the orchestration starts each, asks which are out of time, and
// reads what each waited when it ends. A look at /proc serves every
// instance and comes about once a second; between looks, asking costs the
// same however many instances run.
class Timeouts {
public:
    explicit Timeouts(double timeout) : timeout_(timeout) {}
    // An instance (its pid, the leader of its process group) began at now
    // on processor cpu; marks, when given, counts what the sweep has had
    // from it (records, output lines) and must outlive it.
    void start(pid_t pid, int cpu, double now, const std::atomic<uint64_t>* marks = nullptr);
    // The instances out of time at now and how each ended, looking at
    // /proc first when a look is due; each is told once.
    std::vector<std::pair<pid_t, Deadline::End>> expired(double now);
    // When the next look or deadline is, or none while nothing runs.
    std::optional<double> next(double now) const;
    // What an instance that ended waited and stalled; then forgotten.
    std::pair<double, double> ended(pid_t pid);

private:
    struct Running {
        int cpu;
        Deadline deadline;
        const std::atomic<uint64_t>* marks = nullptr;
        bool over = false;  // told as out of time
    };
    bool due(double now) const;
    double timeout_;
    double next_look_ = 0, last_look_ = -1;
    double earliest_ = 0;  // the nearest end() of those not yet told, as of the last look or start
    size_t active_ = 0;    // running and not yet told
    std::map<pid_t, Running> running_;
    LoadSampler sampler_;
};

// How often the sweep samples for a timeout: once a second, often enough
// that a hang is told within a second of its timeout, seldom enough to
// cost nothing; a tickless processor running one task gets its scheduler
// tick once a second, so run times need that long to advance.
double sample_interval(double timeout);

// The longest a hang takes to be told: its timeout, after the look that
// sees its tools start, and the look that tells it.
double hang_time(double timeout);
// The time a sweep needs at most to tell a hang found at its end and
// retest it: its duration (0: one round), then the round and each retest
// a hang at most, and a few seconds to start and to end.
double sweep_time_needed(std::optional<double> duration, double timeout, unsigned retest);
// Those few seconds.
constexpr double sweep_start_and_end = 3;

// The time a poll may sleep: the nearest of the wake-ups it is given. One
// already due (a deadline passed while the loop was busy) wakes it at once,
// never makes it sleep for ever.
class PollWait {
public:
    void at_most(double seconds) {
        seconds = std::max(0.0, seconds);
        wait_ = wait_ < 0 ? seconds : std::min(wait_, seconds);
    }
    // For poll(2): -1 with nothing to wake for, else milliseconds rounded up.
    int timeout_ms() const;

private:
    double wait_ = -1;
};

}  // namespace tolmk

#endif

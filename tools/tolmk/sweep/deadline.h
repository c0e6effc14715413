// An instance's deadline: its timeout counts only the time it could have
// run. Time its process tree was runnable but did not run, while its
// processor ran other work, moves the deadline later, up to a hard
// wall-clock cap; an instance carried to the cap that way was starved by
// other load, not hung. A processor that runs nothing at all while the
// instance waits moves nothing: that processor is itself hung.
//
// Deadline is the rule, a pure function of the samples it is given, in
// order; LoadSampler takes the samples from /proc. The sweep's calling
// thread owns both; neither may run in a signal handler.
//
// How the kernel reports waiting: /proc/PID/schedstat adds a wait only
// when the task runs again, so a task that is starved right now shows
// none; it shows as state R without run-time progress in /proc/PID/stat.
// The processor's own busy time (its line in /proc/stat) says whether
// other work ran meanwhile. A tree whose tasks are runnable at two looks
// in a row waited the time between them that it did not run.
#ifndef TOLMK_SWEEP_DEADLINE_H
#define TOLMK_SWEEP_DEADLINE_H

#include <sys/types.h>

#include <algorithm>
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
};

// One look at an instance and its processor.
struct LoadSample {
    double at = 0;                   // monotonic seconds
    std::vector<TaskTimes> tree;     // the instance's processes
    std::optional<double> cpu_busy;  // seconds its processor has been busy (all work); unknown: none
};

// The wall-clock cap for a timeout: no instance runs longer than this.
double deadline_cap(double timeout);

class Deadline {
public:
    Deadline() = default;
    Deadline(double start, double timeout) : start_(start), timeout_(timeout) {}

    // Takes the next sample (samples come in time order).
    void add(const LoadSample& s);

    // When the instance is out of time.
    double end() const;
    // Seconds it waited while its processor ran other work (the extension).
    double waited() const { return std::max(waited_[0], waited_[1]); }
    // Seconds it waited while its processor ran nothing else.
    double stalled() const { return std::max(stalled_[0], stalled_[1]); }

    enum class End { running, hung, starved };
    // At now: still in time; out of time on its own (hung); or carried to
    // the cap by waiting for a processor busy with other work (starved).
    End at(double now) const;

private:
    struct Seen {
        char state = '?';
        double run = 0;
        double streak = 0;     // seconds runnable without running, since its last progress
        double effective = 0;  // its wait so far: schedstat's, or the streak where that is more
    };
    double start_ = 0;
    double timeout_ = 0;
    double waited_[2] = {0, 0};  // by the tasks' waits, by the tree's state
    double stalled_[2] = {0, 0};
    std::optional<LoadSample> last_;
    bool last_runnable_ = false;
    std::map<pid_t, Seen> seen_;
};

// The parts of /proc/PID/stat the rule reads.
struct PidStat {
    char state = '?';
    pid_t pgrp = 0;
    unsigned long long ticks = 0;  // utime + stime, in clock ticks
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

// Takes samples from /proc: one scan of the process table and one read of
// /proc/stat serve every instance.
class LoadSampler {
public:
    // For each instance (its process group id, which is its pid, and its
    // processor), a sample at now, in the same order.
    std::vector<LoadSample> take(const std::vector<std::pair<pid_t, int>>& instances, double now) const;
    // The busy seconds of one processor alone (/proc/stat), unknown when
    // it cannot be read: the cheap part of a look, for a start. The starts
    // within busy_reuse seconds of a read share it, so that a sweep's
    // starts do not each read and split the whole of /proc/stat (a line
    // per processor).
    std::optional<double> cpu_busy(int cpu, double now);
    static constexpr double busy_reuse = 0.02;

private:
    double busy_at_ = -1;
    std::map<int, unsigned long long> busy_;
};

// The deadlines of the running instances, with the looks at /proc they
// need: the orchestration starts each, asks which are out of time, and
// reads what each waited when it ends.
class Timeouts {
public:
    explicit Timeouts(double timeout) : timeout_(timeout) {}
    // An instance (its pid, the leader of its process group) began at now
    // on processor cpu.
    void start(pid_t pid, int cpu, double now);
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
        bool over = false;  // told as out of time
    };
    double timeout_;
    double next_look_ = 0, last_look_ = 0;
    std::map<pid_t, Running> running_;
    LoadSampler sampler_;
};

// How often the sweep samples for a timeout: often enough that the
// extension is close, seldom enough to cost nothing. Never under a second:
// run times advance at the scheduler tick, which a tickless processor
// running one task gets once a second.
double sample_interval(double timeout);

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

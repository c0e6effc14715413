#include "deadline.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <tuple>

#include "common/lines.h"
#include "common/read_file.h"

namespace tolmk {

double deadline_cap(double timeout) { return 4 * timeout; }

double sample_interval(double) { return 1.0; }

double hang_time(double timeout) { return timeout + 2 * sample_interval(timeout); }

double sweep_time_needed(std::optional<double> duration, double timeout, unsigned retest) {
    return duration.value_or(0) + (1.0 + retest) * hang_time(timeout) + sweep_start_and_end;
}

int PollWait::timeout_ms() const {
    if (wait_ < 0) return -1;
    // A day at most: a longer sleep is woken by something else anyway.
    return static_cast<int>(std::min(wait_, 86400.0) * 1000) + 1;
}

// The tasks of sample s against the last look, dt seconds before: what
// they waited and ran since, and whether any made progress (a task that
// started or ended, a read, a write or a page fault; the marks are the
// caller's).
Deadline::Interval Deadline::take_tasks(const LoadSample& s, double dt) {
    Interval in;
    std::map<pid_t, Seen> seen;
    // Progress: what the sweep had from it, a task that started or ended,
    // a read, a write or a page fault of any task.
    in.progress = last_ && s.marks != last_->marks;
    for (const TaskTimes& t : s.tree) {
        Seen n;
        n.state = t.state;
        n.run = t.run;
        n.io = t.io;
        n.faults = t.faults;
        auto it = seen_.find(t.pid);
        if (it == seen_.end()) {
            // Born since the last sample: all it ran and waited fell in
            // this interval.
            n.effective = t.wait;
            if (last_) in.waits += t.wait, in.runs += t.run, in.progress = true;
        } else {
            const Seen& p = it->second;
            const double ran = std::max(0.0, t.run - p.run);
            // Runnable at both looks and not run in between: it waited
            // all along, though schedstat will say so only later.
            n.streak = p.state == 'R' && t.state == 'R' && ran == 0 ? p.streak + dt : 0;
            n.effective = std::max(p.effective, t.wait + n.streak);
            in.waits += n.effective - p.effective;
            in.runs += ran;
            in.progress = in.progress || (t.io && p.io && *t.io != *p.io) || t.faults != p.faults;
        }
        seen.emplace(t.pid, n);
    }
    for (const auto& [pid, p] : seen_) in.progress = in.progress || (last_ && seen.count(pid) == 0);
    seen_ = std::move(seen);
    for (const TaskTimes& t : s.tree) in.runnable = in.runnable || t.state == 'R';
    return in;
}

void Deadline::add(const LoadSample& s) {
    if (last_ && s.at <= last_->at) return;
    // The first sample is where the counts begin.
    const double dt = last_ ? s.at - last_->at : 0;
    const Interval in = take_tasks(s, dt);
    if (last_) {
        // Two measures, each short of the truth in its own way, so the
        // larger counts: the tasks' waits (schedstat's and the streaks;
        // a task that ended since the last look takes its last wait with
        // it), and the tree's: runnable at both looks, it waited all the
        // interval but what it ran.
        const double tasks = std::min(in.waits, dt);
        const double tree = last_runnable_ && in.runnable ? std::max(0.0, dt - in.runs) : 0;
        // Only as far as the processor did other work meanwhile: a
        // processor that runs nothing while the tree waits is hung.
        double other = dt;
        if (last_->cpu_busy && s.cpu_busy) other = std::max(0.0, *s.cpu_busy - *last_->cpu_busy - in.runs);
        for (auto [w, waited, stalled] : {std::tuple{tasks, &waited_[0], &stalled_[0]},
                                          std::tuple{tree, &waited_[1], &stalled_[1]}}) {
            *waited += std::min(w, other);
            *stalled += w - std::min(w, other);
        }
        // The timeout counts the time without progress, except where the
        // tree did not run because its processor ran other work: it ran
        // and did nothing (it spins), it slept, or its processor ran
        // nothing at all.
        if (in.progress)
            idle_ = 0;
        else if (in.runs > 0 || !(last_runnable_ && in.runnable) || other < dt / 2)
            idle_ += dt;
    }
    last_runnable_ = in.runnable;
    last_ = LoadSample{s.at, {}, s.cpu_busy, s.marks};
}

double Deadline::end() const {
    const double at = last_ ? last_->at : start_;
    return std::min(at + std::max(0.0, timeout_ - idle_), start_ + deadline_cap(timeout_));
}

Deadline::End Deadline::at(double now) const {
    if (idle_ >= timeout_) return End::hung;
    return now >= start_ + deadline_cap(timeout_) ? End::starved : End::running;
}

namespace {

// The fields of a text separated by blanks.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        if (j < s.size() && s[j] == '\n') break;
        i = j;
    }
    return out;
}

template <typename T>
bool number(std::string_view s, T& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A whole small file of /proc, empty when it cannot be read.
std::string read_proc(const char* path, size_t limit) {
    std::string out;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return out;
    read_up_to(fd, out, limit);
    close(fd);
    return out;
}

}  // namespace

bool parse_pid_stat(std::string_view text, PidStat& out) {
    size_t close = text.rfind(')');
    if (close == std::string_view::npos) return false;
    // After the name: state(3) ppid(4) pgrp(5) ... minflt(10) cminflt(11)
    // majflt(12) cmajflt(13) utime(14) stime(15).
    std::vector<std::string_view> f = fields(text.substr(close + 1));
    unsigned long long utime = 0, stime = 0, minflt = 0, majflt = 0;
    if (f.size() < 13 || f[0].size() != 1 || !number(f[2], out.pgrp) || !number(f[7], minflt) ||
        !number(f[9], majflt) || !number(f[11], utime) || !number(f[12], stime))
        return false;
    out.state = f[0][0];
    out.ticks = utime + stime;
    out.faults = minflt + majflt;
    return true;
}

std::map<int, unsigned long long> cpu_busy_ticks(std::string_view proc_stat) {
    std::map<int, unsigned long long> out;
    std::set<int> seen;  // a processor's first line counts, good or not
    for (size_t at = 0; at < proc_stat.size();) {
        std::string_view line = next_line(proc_stat, at);
        // "cpuN ...": the lines of the processors (not the "cpu " total).
        if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
        std::vector<std::string_view> f = fields(line);
        int cpu = -1;
        if (f.size() < 5 || !number(f[0].substr(3), cpu) || !seen.insert(cpu).second) continue;
        // user nice system idle iowait irq softirq steal (guest and
        // guest_nice are already within user and nice).
        unsigned long long busy = 0;
        bool good = true;
        for (size_t i = 1; i < f.size() && i <= 8 && good; ++i) {
            unsigned long long v = 0;
            good = number(f[i], v);
            if (i != 4 && i != 5) busy += v;
        }
        if (good) out.emplace(cpu, busy);
    }
    return out;
}

std::optional<unsigned long long> cpu_busy_ticks(std::string_view proc_stat, int cpu) {
    const std::map<int, unsigned long long> all = cpu_busy_ticks(proc_stat);
    auto it = all.find(cpu);
    if (it == all.end()) return std::nullopt;
    return it->second;
}

std::optional<unsigned long long> schedstat_wait(std::string_view text) {
    std::vector<std::string_view> f = fields(text);
    unsigned long long v = 0;
    if (f.size() < 2 || !number(f[1], v)) return std::nullopt;
    return v;
}

std::optional<unsigned long long> schedstat_run(std::string_view text) {
    std::vector<std::string_view> f = fields(text);
    unsigned long long v = 0;
    if (f.size() < 2 || !number(f[0], v)) return std::nullopt;
    return v;
}

std::optional<unsigned long long> io_progress(std::string_view text) {
    unsigned long long sum = 0;
    int found = 0;
    for (size_t at = 0; at < text.size();) {
        std::string_view line = next_line(text, at);
        std::vector<std::string_view> f = fields(line);
        if (f.size() != 2) continue;
        for (std::string_view key : {"rchar:", "wchar:", "syscr:", "syscw:"}) {
            unsigned long long v = 0;
            if (f[0] != key || !number(f[1], v)) continue;
            sum += v;
            ++found;
        }
    }
    if (found != 4) return std::nullopt;
    return sum;
}

namespace {

double clock_tick() {
    static const double tick = [] {
        long hz = sysconf(_SC_CLK_TCK);
        return hz > 0 ? 1.0 / static_cast<double>(hz) : 0.01;
    }();
    return tick;
}

}  // namespace

std::optional<double> LoadSampler::cpu_busy(int cpu) const {
    if (auto busy = cpu_busy_ticks(read_proc("/proc/stat", 4 << 20), cpu))
        return static_cast<double>(*busy) * clock_tick();
    return std::nullopt;
}

std::vector<LoadSample> LoadSampler::take(const std::vector<std::pair<pid_t, int>>& instances, double now) const {
    const double tick = clock_tick();
    std::vector<LoadSample> out(instances.size());
    std::map<pid_t, size_t> which;
    const std::map<int, unsigned long long> busy = cpu_busy_ticks(read_proc("/proc/stat", 4 << 20));
    for (size_t i = 0; i < instances.size(); ++i) {
        out[i].at = now;
        which.emplace(instances[i].first, i);
        if (auto it = busy.find(instances[i].second); it != busy.end())
            out[i].cpu_busy = static_cast<double>(it->second) * tick;
    }
    // An instance's tree is its process group: it was started as the
    // group's leader, and its tool children stay in it.
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = readdir(proc)) {
        pid_t pid = 0;
        if (!number(std::string_view(e->d_name), pid) || pid <= 0) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        PidStat ps;
        if (!parse_pid_stat(read_proc(path, 4096), ps)) continue;
        auto it = which.find(ps.pgrp);
        if (it == which.end()) continue;
        TaskTimes t;
        t.pid = pid;
        t.state = ps.state;
        t.run = static_cast<double>(ps.ticks) * tick;
        t.faults = ps.faults;
        snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
        const std::string sched = read_proc(path, 256);
        if (auto wait = schedstat_wait(sched)) t.wait = static_cast<double>(*wait) / 1e9;
        // The scheduler's own run time, to the nanosecond where it tells
        // it: a task with a small share may get no tick in a second.
        if (auto run = schedstat_run(sched)) t.run = std::max(t.run, static_cast<double>(*run) / 1e9);
        snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
        t.io = io_progress(read_proc(path, 1024));
        out[it->second].tree.push_back(t);
    }
    closedir(proc);
    return out;
}

void Timeouts::start(pid_t pid, int cpu, double now, const std::atomic<uint64_t>* marks) {
    // A start costs no look at /proc, however many rounds start: until the
    // next regular look it is taken as it began, one runnable process on a
    // processor whose other work is not known (so its first interval cannot
    // count against it). The first look of a sweep, or after a time with
    // nothing running, comes one interval after the start.
    if (active_ == 0) next_look_ = now + sample_interval(timeout_);
    Running r{cpu, Deadline(now, timeout_), marks};
    r.deadline.add(LoadSample{now, {{pid, 'R', 0, 0, std::nullopt, 0}}, std::nullopt, marks ? marks->load() : 0});
    earliest_ = active_ == 0 ? r.deadline.end() : std::min(earliest_, r.deadline.end());
    auto [it, added] = running_.insert_or_assign(pid, r);
    (void)it;
    if (added) ++active_;
}

bool Timeouts::due(double now) const {
    // A deadline looks again before it ends an instance, but not more often
    // than four times a second.
    return active_ > 0 && (now >= next_look_ || (now >= earliest_ && now >= last_look_ + 0.25));
}

std::vector<std::pair<pid_t, Deadline::End>> Timeouts::expired(double now) {
    std::vector<std::pair<pid_t, Deadline::End>> out;
    if (!due(now)) return out;
    std::vector<std::pair<pid_t, int>> which;
    for (const auto& [pid, r] : running_)
        if (!r.over) which.emplace_back(pid, r.cpu);
    std::vector<LoadSample> looks = sampler_.take(which, now);
    for (size_t k = 0; k < which.size(); ++k) {
        Running& r = running_[which[k].first];
        if (r.marks != nullptr) looks[k].marks = r.marks->load();
        r.deadline.add(looks[k]);
    }
    last_look_ = now;
    next_look_ = now + sample_interval(timeout_);
    bool first = true;
    for (auto& [pid, r] : running_) {
        if (r.over) continue;
        const Deadline::End end = r.deadline.at(now);
        if (end != Deadline::End::running) {
            r.over = true;
            --active_;
            out.emplace_back(pid, end);
            continue;
        }
        earliest_ = first ? r.deadline.end() : std::min(earliest_, r.deadline.end());
        first = false;
    }
    return out;
}

std::optional<double> Timeouts::next(double) const {
    if (active_ == 0) return std::nullopt;
    return std::min(next_look_, std::max(earliest_, last_look_ + 0.25));
}

std::pair<double, double> Timeouts::ended(pid_t pid) {
    auto it = running_.find(pid);
    if (it == running_.end()) return {0, 0};
    std::pair<double, double> out{it->second.deadline.waited(), it->second.deadline.stalled()};
    if (!it->second.over) --active_;
    running_.erase(it);
    return out;
}

}  // namespace tolmk

#include "orchestration.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "attribution.h"
#include "common/clock.h"
#include "common/diag.h"
#include "common/paths.h"
#include "common/write_all.h"
#include "common/exit_codes.h"
#include "deadline.h"
#include "format.h"
#include "host_evidence.h"
#include "live.h"
#include "libtest/kernel_protocol.h"
#include "metrics.h"
#include "output_lines.h"
#include "progress.h"
#include "session/kernel.h"
#include "session/records.h"
#include "session/spawn.h"
#include "session/spawn_pool.h"
#include "session/stop_signals.h"
#include "table.h"
#include "verdict.h"
#include "work_files.h"
#include "zarvel/facts.h"


namespace tolmk {

namespace {

// The first output line kept for the verdict.
constexpr size_t max_first_output = 300;
// How long the instances' output may stay open after the last one ended
// (a tool child left behind by a killed instance may hold it).
constexpr double output_grace = 1.0;
// A test name is kept in an 80-byte buffer.
constexpr size_t max_test_name = 79;
// Why a round was not started when no process or thread could be made.
constexpr const char* host_no_processes = "host: no more processes";
// How often a kernel log that is a plain file is read again.
constexpr int kmsg_tick_ms = 100;
// Starters: one per this many instances at once, at most max_starters. A
// start holds its starter for the child's exec (a few hundred
// microseconds), a round of the smallest test lasts about a millisecond.
constexpr size_t instances_per_starter = 4;
constexpr size_t max_starters = 8;
// The records' JSON lines are written together, at most this much at once.
constexpr size_t max_records_json = 64 * 1024;

// A running instance's output, seen from the calling thread, while it is
// open.
struct Slot {
    size_t processor = 0;
    size_t round = 0;  // the round's index (Round::index)
    int out = -1;  // read end of its standard output and error
    OutputLines lines;
};

class Sweep {
public:
    Sweep(const SweepOptions& o, std::string program, const std::vector<int>& cpus, Kernel& kernel,
          SignalSource& signals, Outputs out, KmsgWatch& kmsg, double timeout, const SweepHooks& hooks)
        : o_(o), hooks_(hooks), program_(std::move(program)), test_(base_name(program_).substr(0, max_test_name)),
          kernel_(kernel), out_(out), kmsg_(kmsg), signals_(signals), timeout_(timeout), attribution_(test_),
          progress_(initial(cpus), 2, Progress::choose(2, o.quiet), getenv("NO_COLOR") == nullptr ||
                                                                          *getenv("NO_COLOR") == '\0') {
        for (int c : cpus) {
            Processor p;
            p.cpu = c;
            procs_.push_back(std::move(p));
        }
        live_.resize(procs_.size());
        reported_.resize(procs_.size(), false);
        fold_before_.resize(procs_.size(), 0);
        marks_ = std::vector<std::atomic<uint64_t>>(procs_.size());
        // The first round of each processor gets 1, 2, ... in processor order.
        for (size_t i = 0; i < procs_.size(); ++i) add_round(i, false);
    }

    ~Sweep() {
        // Its starters wake the loop: they end first.
        starters_.end();
        if (wake_fd_ >= 0) ::close(wake_fd_);
        if (outputs_fd_ >= 0) ::close(outputs_fd_);
    }
    Sweep(const Sweep&) = delete;
    Sweep& operator=(const Sweep&) = delete;

    // Runs the sweep, writes the table and the JSON lines; the status.
    int run(const HeaderFacts& header, SweepResult& result);

private:
    void wake() {
        const uint64_t one = 1;
        if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
            // Already readable (the count is full): the loop wakes anyway.
        }
    }
    static std::vector<std::string> initial(const std::vector<int>& cpus) {
        std::vector<std::string> lines;
        for (int c : cpus) lines.push_back("cpu " + std::to_string(c) + ": waiting");
        return lines;
    }

    void add_round(size_t i, bool retest) {
        Processor& p = procs_[i];
        Round r;
        r.retest = retest;
        r.index = p.next_index++;
        r.number = attribution_.assign(i, r.index);
        if (r.index == 0) p.first_instance = r.number;
        p.rounds.push_back(r);
        queue_.push_back(i);
    }
    // The round of processor i with index k, or null once it is folded.
    Round* round_at(size_t i, size_t k) {
        auto& rounds = procs_[i].rounds;
        for (size_t n = rounds.size(); n-- > 0;)
            if (rounds[n].index == k) return &rounds[n];
        return nullptr;
    }
    // A slot's round; null once folded (its output may outlast it).
    Round* slot_round(const Slot& s) { return round_at(s.processor, s.round); }
    void fold(size_t i, size_t before);
    void apply_folds();

    // One phase: the rounds queued (the sweep's, then the retests) until
    // every one has ended and its records are in; false when none could run.
    bool phase(size_t jobs);
    // What the loop waits on, a few descriptors whatever the processors:
    // the instances' outputs are in one epoll set (outputs_fd_).
    struct PollSet {
        std::vector<pollfd> fds;  // [0] signals, [1] wake-ups, [2] the outputs, then the kernel log, the cancel
        size_t cancel_at = 0;     // the cancel's, when below fds.size()
    };
    void no_reader(int err);
    bool phase_over(bool& all_ended);
    PollSet poll_set() const;
    int poll_timeout_ms(bool all_ended);
    void take_events(const PollSet& ps);
    void end_phase(RecordReader& reader);
    void take_record(int64_t type, std::string_view text);
    void note_taken_record(int64_t type, std::string_view text, RecordFacts& f);
    void flush_records();
    bool note_found(size_t i, const Round& r);
    void pass_on_found();
    void json_line(const std::string& line);
    void json_text(std::string_view lines);
    void start_next(size_t jobs);
    size_t running() const;
    void start(size_t i);
    Round* round_to_start(size_t i, double now, size_t& k);
    void launch(size_t i, Round& round);
    void take_started();
    void started_one(size_t i, size_t index, uint64_t slot, const Spawned& started, double at);
    void start_failed(size_t i, Round& round, const std::string& why, bool host);
    void reap();
    void instance_ended(pid_t pid, int status);
    Round* running_round(size_t i, pid_t pid);
    void cancel(const std::string& why);
    void drop_waiting_rounds(size_t i);
    // Passes sig on to every running instance and starts no more; the
    // sweep then ends with 128 + sig. pass_on: the signal the instances get
    // instead; quiet: no line about it.
    void stop(int sig, int pass_on = 0, bool quiet = false);
    void end_hung();
    void read_outputs();
    void read_output(uint64_t slot);
    void output_line(const Slot& s, const std::string& line);
    void close_output(uint64_t slot);
    void read_kernel_log(bool to_end = false);
    // states: a round started or ended (the summary over every processor
    // is made again); a record alone changes only its processor's line.
    void changed(size_t i, bool event, bool states = true);
    void changed_start(size_t i);
    void heartbeat();
    void settle(bool after_retests);
    void sweep_phase(const HeaderFacts& header);
    void retest_phase();
    int finish(const HeaderFacts& header, SweepResult& result);

    const SweepOptions& o_;
    const SweepHooks& hooks_;
    std::string program_;
    std::string test_;
    Kernel& kernel_;
    Outputs out_;
    KmsgWatch& kmsg_;
    SignalSource& signals_;
    double timeout_;
    double start_ = seconds();  // when the sweep began (monotonic)
    double budget_end_ = 0;     // 0: one round
    double limit_end_ = 0;      // when the sweep is ended (its --limit, the caller's); 0: never
    double own_limit_ = 0;      // when its own --limit ends it; 0: never

    std::mutex lock_;  // procs_, attribution_, counts_, progress_, the JSON lines
    std::vector<Processor> procs_;
    std::vector<Live> live_;
    Attribution attribution_;
    SweepCounts counts_;
    Progress progress_;
    std::atomic<bool> json_failed_{false};
    std::string records_json_;  // the reader's lines not yet written
    // The reader of --json - has gone (EPIPE): the sweep ends quietly, as a
    // writer in a pipeline does.
    std::atomic<bool> output_closed_{false};
    // Processors whose round ended with a data error, for hooks_.found,
    // once each.
    std::vector<bool> reported_;
    std::vector<FoundFault> found_;
    // Processors whose rounds before fold_before_[i] the reader has seen
    // the last records of, for the calling thread to fold.
    std::vector<size_t> fold_before_;
    std::vector<size_t> fold_list_;
    // What the sweep has had from each processor's instances (records and
    // output lines): the deadlines' sign of progress besides /proc.
    std::vector<std::atomic<uint64_t>> marks_;
    // Wakes the main loop when the reader thread has news for it (the
    // output closed, a data error found); the flag and found_ say which.
    int wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Start the instances off this thread; none when no thread could be
    // made (this thread starts them then).
    SpawnPool starters_{[this] { wake(); }};

    // Only the calling thread touches these.
    std::deque<size_t> queue_;  // processors whose next round waits to start
    std::unordered_map<uint64_t, Slot> slots_;  // by the number its epoll entry carries
    uint64_t next_slot_ = 0;
    int outputs_fd_ = epoll_create1(EPOLL_CLOEXEC);
    int outputs_err_ = outputs_fd_ < 0 ? errno : 0;
    int stop_signal_ = 0;
    std::string cancelled_;  // the hooks' answer once they cancelled the sweep
    int devnull_ = -1;
    size_t running_ = 0;  // instances running now
    std::unordered_map<pid_t, size_t> by_pid_;  // a running instance's processor
    // Starts handed to the starters, by their output's slot (its tag): the
    // processor and the round's index. Kept apart from slots_, since an
    // output may close before its start is taken.
    std::unordered_map<uint64_t, std::pair<size_t, size_t>> starting_;
    // Instances waited for before their start was taken, and how they ended.
    std::unordered_map<pid_t, int> early_;
    int stop_pass_ = 0;  // the signal a start taken after a stop gets
    double last_end_ = 0;
    Timeouts timeouts_{timeout_};
};

void Sweep::json_line(const std::string& line) { json_text(line + "\n"); }

// JSON lines, each ended by its newline.
void Sweep::json_text(std::string_view lines) {
    if (out_.json == nullptr || json_failed_.load()) return;
    if (!out_.json->write(lines)) {
        json_failed_.store(true);
        if (out_.json->closed()) {
            output_closed_.store(true);
            wake();
            return;
        }
        diag("cannot write the JSON lines: %s; the sweep goes on without them", strerror(out_.json->error()));
    }
}

void Sweep::changed(size_t i, bool event, bool states) {
    // The live block shows every change; a log only the events.
    if (!event && !progress_.live()) return;
    if (states) progress_.summary(live_summary(procs_, live_));
    progress_.change(i, live_line(procs_[i], live_[i], budget_end_ > 0), event, live_[i].failed);
}

// Under the lock: processor i's round l.current has started. Its line is
// the start's, whatever its records have told meanwhile; the live block
// then shows them.
void Sweep::changed_start(size_t i) {
    progress_.summary(live_summary(procs_, live_));
    progress_.change(i, live_start_line(procs_[i], live_[i], budget_end_ > 0), true, live_[i].failed);
    if (progress_.live()) changed(i, false, false);
}

// The log's sign of life on a long run: where the sweep stands.
void Sweep::heartbeat() {
    if (progress_.heartbeat_in() == 0) progress_.heartbeat(heartbeat_line(procs_, live_, seconds() - start_));
}

// On the reader's thread. The record's JSON line is written outside the
// lock, so that the loop is not held by the write, and with the lines
// before it once the queue is empty or they are many (flush_records):
// during a phase only this thread writes JSON lines, in the record order.
void Sweep::take_record(int64_t type, std::string_view text) {
    RecordFacts f;
    note_taken_record(type, text, f);
    if (out_.json == nullptr) return;
    records_json_ += record_json(f);
    records_json_ += '\n';
    if (records_json_.size() >= max_records_json) flush_records();
}

// The records' JSON lines not yet written, on the reader's thread (or the
// loop's once the reader has ended).
void Sweep::flush_records() {
    if (records_json_.empty()) return;
    json_text(records_json_);
    records_json_.clear();
}

// Under the lock: the record counted and attributed; f, what its JSON
// line says.
void Sweep::note_taken_record(int64_t type, std::string_view text, RecordFacts& f) {
    std::lock_guard<std::mutex> hold(lock_);
    Attribution::Where w = attribution_.find(text);
    f.record = ++counts_.records;
    f.type = type;
    f.received = wall_clock();
    // A number whose round never started names no round.
    Round* held = w.found ? round_at(w.processor, w.round) : nullptr;
    if (held == nullptr) w.found = false;
    if (w.found) {
        Processor& p = procs_[w.processor];
        Round& r = *held;
        marks_[w.processor].fetch_add(1, std::memory_order_relaxed);
        bool first_error = !r.has_error_text;
        note_record(r, p.cpu, type, w.line);
        // A data-error record may come after its round was reaped.
        if (note_found(w.processor, r)) wake();
        Live& l = live_[w.processor];
        if (!r.retest) count_passes(l.passes, w.line);
        l.failed = l.failed || r.has_error_text;
        changed(w.processor, false, false);
        // Each failure gets a line of its own, also in a log.
        if (first_error && r.has_error_text)
            progress_.note("cpu " + std::to_string(p.cpu) + ": " + type_name(type) + " " + escape_text(r.first_error));
        f.attributed = true;
        f.processor = w.line.processor >= 0 ? w.line.processor : p.cpu;
        f.instance = w.line.instance;
        f.round = static_cast<int>(w.round) + 1;
        f.retest = r.retest;
        f.id = w.line.id;
        f.subtest = w.line.subtest;
        f.stamp = w.line.stamp;
        f.text = w.line.text;
        // The queue is read in the order records were sent, and a round
        // starts only after the one before it on its processor has ended:
        // the earlier rounds' records are all in. The calling thread folds
        // them (apply_folds), as only it changes the list of rounds.
        if (w.round > 0 && !r.retest && fold_before_[w.processor] < w.round) {
            if (fold_before_[w.processor] == 0) fold_list_.push_back(w.processor);
            fold_before_[w.processor] = w.round;
        }
    } else {
        ++counts_.unattributed;
        f.text = std::string(text);
    }
}

// Under the lock, on the calling thread: folds the rounds the reader has
// seen the last records of.
void Sweep::apply_folds() {
    for (size_t i : fold_list_) {
        fold(i, fold_before_[i]);
        fold_before_[i] = 0;
    }
    fold_list_.clear();
}

// Under the lock: folds processor i's ended rounds before index `before`
// (fold_rounds), the progress kept on the round it shows.
void Sweep::fold(size_t i, size_t before) {
    Processor& p = procs_[i];
    if (p.settled >= p.rounds.size() || p.rounds[p.settled].index >= before) return;
    Live& l = live_[i];
    const bool shows = l.current < p.rounds.size();
    const size_t shown = shows ? p.rounds[l.current].index : 0;
    for (int number : fold_rounds(p, before)) attribution_.forget(number);
    if (!shows) return;
    for (size_t n = 0; n < p.rounds.size(); ++n)
        if (p.rounds[n].index == shown) l.current = n;
}

// Under the lock: whether the round, ended, makes its processor newly
// found with a data or zero-register error.
bool Sweep::note_found(size_t i, const Round& r) {
    if (!hooks_.found || reported_[i]) return false;
    const Outcome o = outcome_of(r);
    if (o != Outcome::data && o != Outcome::zero_register) return false;
    reported_[i] = true;
    found_.push_back({procs_[i].cpu, outcome_text(o)});
    return true;
}

// The processors found since the last call, to the caller's hook (outside
// the lock: the reader goes on taking records meanwhile).
void Sweep::pass_on_found() {
    std::vector<FoundFault> found;
    {
        std::lock_guard<std::mutex> hold(lock_);
        found.swap(found_);
    }
    if (!found.empty()) hooks_.found(found);
}

// The round of processor i that starts now (its index in k), or null: none
// waits; the budget is spent (every processor gets its first round, no
// more: the round is dropped); or it is a retest that could not tell a
// hang before the sweep is ended (one cut short would tell nothing).
Round* Sweep::round_to_start(size_t i, double now, size_t& k) {
    Processor& p = procs_[i];
    k = [&] {
        for (size_t n = 0; n < p.rounds.size(); ++n)
            if (p.rounds[n].state == Round::State::waiting) return n;
        return p.rounds.size();
    }();
    if (k == p.rounds.size()) return nullptr;
    if (p.rounds[k].index > 0 && !p.rounds[k].retest && budget_end_ > 0 && now >= budget_end_) {
        std::lock_guard<std::mutex> hold(lock_);
        attribution_.forget(p.rounds[k].number);
        p.rounds.pop_back();
        changed(i, true);
        return nullptr;
    }
    Round& round = p.rounds[k];
    if (round.retest && limit_end_ > 0 && now + hang_time(timeout_) > limit_end_) {
        std::lock_guard<std::mutex> hold(lock_);
        round.state = Round::State::not_started;
        round.start_error = not_retested_text;
        changed(i, true);
        return nullptr;
    }
    return &round;
}

void Sweep::start(size_t i) {
    size_t k = 0;
    if (Round* round = round_to_start(i, seconds(), k)) launch(i, *round);
}

// Starts round (processor i's) now: zarvel on its processor in a process
// group of its own, its output to a slot of the loop. A starter starts it
// (take_started learns its pid), or this thread when there is none.
void Sweep::launch(size_t i, Round& round) {
    const Processor& p = procs_[i];
    std::vector<std::string> args = {program_, "-s", "-v", "-i", std::to_string(procs_.size()),
                                     "-w", std::to_string(round.number), "-o",
                                     "dev=cpu-unit" + std::to_string(p.cpu)};
    args.insert(args.end(), o_.zarvel_args.begin(), o_.zarvel_args.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        start_failed(i, round, std::string("not started: pipe failed: ") + strerror(errno), false);
        return;
    }
    SpawnRequest request;
    request.argv = std::move(args);
    request.stdin_fd = devnull_;
    request.stdout_fd = out[1];
    request.stderr_fd = out[1];
    // Its own process group: a stop signal or the timeout reaches the
    // instance and its tool children, once.
    request.own_process_group = true;
    // On its own processor, whatever set tolmk itself was started on.
    request.cpu = p.cpu;
    const uint64_t slot = ++next_slot_;
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.u64 = slot;
    if (epoll_ctl(outputs_fd_, EPOLL_CTL_ADD, out[0], &watch) != 0) {
        const int err = errno;
        ::close(out[0]);
        ::close(out[1]);
        start_failed(i, round, std::string("not started: epoll failed: ") + strerror(err), false);
        return;
    }
    Slot s;
    s.processor = i;
    s.round = round.index;
    s.out = out[0];
    slots_.emplace(slot, std::move(s));
    ++running_;
    {
        std::lock_guard<std::mutex> hold(lock_);
        round.state = Round::State::starting;
        // Started when the sweep started it, not when its exec was over:
        // the budget is about the first.
        round.started = seconds() - start_;
    }
    if (starters_.threads() > 0) {
        starting_[slot] = {i, round.index};
        starters_.submit(slot, std::move(request), out[1]);
        return;
    }
    Spawned started = spawn(request);
    ::close(out[1]);
    started_one(i, round.index, slot, started, seconds());
}

// The starts the starters have made since the last look.
void Sweep::take_started() {
    for (SpawnPool::Started& s : starters_.take()) {
        auto at = starting_.find(s.tag);
        if (at == starting_.end()) continue;
        const auto [i, index] = at->second;
        starting_.erase(at);
        started_one(i, index, s.tag, s.spawned, s.at);
    }
}

// Processor i's round is not started (why); takes the lock.
void Sweep::start_failed(size_t i, Round& round, const std::string& why, bool host) {
    std::lock_guard<std::mutex> hold(lock_);
    round.state = Round::State::not_started;
    round.start_error = why;
    round.host_start = host;
    changed(i, true);
}

// Round `index` of processor i has been started (at, on the monotonic
// clock) or could not be. A stop or cancel that came meanwhile reaches it
// now, and an end already waited for is taken.
void Sweep::started_one(size_t i, size_t index, uint64_t slot, const Spawned& started, double at) {
    Processor& p = procs_[i];
    Round* held = round_at(i, index);
    if (started.pid <= 0 || held == nullptr) {
        --running_;
        close_output(slot);
        // A starting round is neither folded nor dropped: held is there.
        if (held == nullptr) return;
        // The process limit, the pids cgroup or the pid space is full.
        if (!started.exec_failed && started.error == EAGAIN)
            start_failed(i, *held, host_no_processes, true);
        else
            start_failed(i, *held, "not started: " + started.reason, false);
        return;
    }
    Round& round = *held;
    const pid_t pid = started.pid;
    // Only this thread uses the timeouts; the reader need not wait on the
    // look at /proc they take.
    timeouts_.start(pid, p.cpu, at, &marks_[i]);
    by_pid_[pid] = i;
    {
        std::lock_guard<std::mutex> hold(lock_);
        round.pid = pid;
        round.state = Round::State::running;
        live_[i].current = static_cast<size_t>(held - p.rounds.data());
        if (round.index == 0 || round.retest)
            changed_start(i);
        else
            changed(i, false);
        if (stop_signal_ != 0) {
            if (kill(-pid, stop_pass_) == 0) round.interrupted = true;
        } else if (!cancelled_.empty()) {
            if (kill(-pid, SIGKILL) == 0) round.cancelled = cancelled_;
        }
    }
    if (auto e = early_.find(pid); e != early_.end()) {
        const int status = e->second;
        early_.erase(e);
        instance_ended(pid, status);
    }
}

// Instances running now.
size_t Sweep::running() const { return running_; }

void Sweep::start_next(size_t jobs) {
    while (stop_signal_ == 0 && cancelled_.empty() && !queue_.empty()) {
        if (running() >= jobs) return;
        size_t i = queue_.front();
        queue_.pop_front();
        start(i);
    }
}

void Sweep::reap() {
    for (;;) {
        int st = 0;
        pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) return;
        // One whose start a starter has not handed over yet: taken with it.
        if (by_pid_.count(pid) == 0) {
            early_[pid] = st;
            continue;
        }
        instance_ended(pid, st);
    }
}

// The instance pid has ended with status.
void Sweep::instance_ended(pid_t pid, int st) {
    std::lock_guard<std::mutex> hold(lock_);
    // The instance's processor by its pid: an end costs the same however
    // many run.
    auto at = by_pid_.find(pid);
    if (at == by_pid_.end()) return;
    const size_t i = at->second;
    by_pid_.erase(at);
    Round* running = running_round(i, pid);
    if (running == nullptr) return;
    Round& r = *running;
    r.state = Round::State::ended;
    --running_;
    last_end_ = seconds();
    r.ended = last_end_ - start_;
    if (WIFSIGNALED(st))
        r.term_signal = WTERMSIG(st);
    else
        r.exit_code = WEXITSTATUS(st);
    std::tie(r.waited, r.stalled) = timeouts_.ended(pid);
    check_work_dir(r, zarvel::WORK_DIR);
    note_left_files(procs_[i], test_);
    note_found(i, r);
    // Rounds go on back to back while the budget lasts, and stop at a
    // processor's first failure: its work files are the evidence.
    bool passed = end_passed(r);
    Live& l = live_[i];
    if (!r.retest) ++l.ended;
    l.failed = l.failed || !passed;
    bool again = !r.retest && passed && budget_end_ > 0 && stop_signal_ == 0 && cancelled_.empty() &&
                 last_end_ < budget_end_;
    if (again) add_round(i, false);
    changed(i, !again);
}

// Processor i's round that runs as pid, or null.
Round* Sweep::running_round(size_t i, pid_t pid) {
    for (Round& r : procs_[i].rounds)
        if (r.pid == pid && r.state == Round::State::running) return &r;
    return nullptr;
}

void Sweep::stop(int sig, int pass_on, bool quiet) {
    size_t passed = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (stop_signal_ == 0) stop_signal_ = sig;
        stop_pass_ = pass_on != 0 ? pass_on : sig;
        for (size_t i = 0; i < procs_.size(); ++i) {
            for (Round& r : procs_[i].rounds) {
                if (r.state == Round::State::waiting && !r.retest && r.index == 0) {
                    r.state = Round::State::not_started;
                    r.start_error = "not started: the sweep was interrupted";
                    changed(i, true);
                } else if (r.state == Round::State::running && kill(-r.pid, stop_pass_) == 0) {
                    r.interrupted = true;
                    ++passed;
                } else if (r.state == Round::State::starting) {
                    ++passed;  // as its start is taken (started_one)
                }
            }
            drop_waiting_rounds(i);
        }
        queue_.clear();
    }
    if (quiet) return;
    diag("%s: passed on to %zu running instance%s; no more are started", signal_name(sig), passed,
         passed == 1 ? "" : "s");
}

// Under the lock: later rounds of processor i that never started are no
// rounds at all.
void Sweep::drop_waiting_rounds(size_t i) {
    auto& rounds = procs_[i].rounds;
    while (!rounds.empty() && rounds.back().index > 0 && rounds.back().state == Round::State::waiting) {
        attribution_.forget(rounds.back().number);
        rounds.pop_back();
    }
}

// The caller's cancel (SweepHooks): every instance ends now, whole group.
void Sweep::cancel(const std::string& why) {
    std::lock_guard<std::mutex> hold(lock_);
    cancelled_ = why;
    for (size_t i = 0; i < procs_.size(); ++i) {
        auto& rounds = procs_[i].rounds;
        for (Round& r : rounds) {
            // One starting is ended as its start is taken (started_one).
            if (r.state == Round::State::running && kill(-r.pid, SIGKILL) == 0) r.cancelled = why;
            if (r.state == Round::State::waiting && r.index == 0) {
                r.state = Round::State::not_started;
                r.start_error = why;
                changed(i, true);
            }
        }
        drop_waiting_rounds(i);
    }
    queue_.clear();
}

void Sweep::end_hung() {
    for (auto [pid, end] : timeouts_.expired(seconds())) {
        auto at = by_pid_.find(pid);
        if (at == by_pid_.end()) continue;
        const size_t i = at->second;
        Round* r = running_round(i, pid);
        if (r == nullptr) continue;
        // One that has ended in the meantime is not hung: reap() takes it.
        siginfo_t info{};
        if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) continue;
        std::lock_guard<std::mutex> hold(lock_);
        // The whole group: the instance and the tool it waits for.
        if (kill(-pid, SIGKILL) == 0 || errno == ESRCH) (end == Deadline::End::starved ? r->starved : r->hung) = true;
        changed(i, true);
    }
}

void Sweep::output_line(const Slot& s, const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    Processor& p = procs_[s.processor];
    marks_[s.processor].fetch_add(1, std::memory_order_relaxed);
    if (Round* r = slot_round(s)) {
        if (r->first_output.empty() && !line.empty()) r->first_output = line.substr(0, max_first_output);
        note_host_line(*r, line);
    }
    progress_.output("cpu " + std::to_string(p.cpu) + " output: " + escape_text(line));
}

// The outputs that have something to read (or have closed), a bounded
// number a turn: the rest are ready again next turn.
void Sweep::read_outputs() {
    epoll_event ready[128];
    const int n = epoll_wait(outputs_fd_, ready, static_cast<int>(sizeof ready / sizeof ready[0]), 0);
    for (int k = 0; k < n; ++k) read_output(ready[k].data.u64);
}

void Sweep::read_output(uint64_t slot) {
    auto at = slots_.find(slot);
    if (at == slots_.end()) return;
    Slot& s = at->second;
    char buf[4096];
    ssize_t n = read(s.out, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        close_output(slot);
        return;
    }
    for (const std::string& line : s.lines.feed(std::string_view(buf, static_cast<size_t>(n)))) output_line(s, line);
}

// The output of slot is over: its last line is taken, and the slot goes.
void Sweep::close_output(uint64_t slot) {
    auto at = slots_.find(slot);
    if (at == slots_.end()) return;
    Slot& s = at->second;
    for (const std::string& line : s.lines.finish()) output_line(s, line);
    epoll_ctl(outputs_fd_, EPOLL_CTL_DEL, s.out, nullptr);
    ::close(s.out);
    slots_.erase(at);
}

// A bounded piece of the kernel log (to its end when `to_end`, once every
// instance has ended).
void Sweep::read_kernel_log(bool to_end) {
    std::vector<KernelLine> lines = kmsg_.read_new();
    while (to_end && kmsg_.more()) {
        std::vector<KernelLine> more = kmsg_.read_new();
        lines.insert(lines.end(), more.begin(), more.end());
    }
    if (uint64_t lost = kmsg_.take_lost(); lost > 0)
        diag("kernel log overran: %llu records lost", static_cast<unsigned long long>(lost));
    if (lines.empty()) return;
    std::lock_guard<std::mutex> hold(lock_);
    for (const KernelLine& k : lines)
        progress_.output(file_kernel_line(procs_, counts_.host_kernel, counts_.host_kernel_count, k));
}

// Runs the rounds in the queue, at most jobs at once, until all have
// ended and their records are read. False when the set-up failed.
// The records cannot be read (no thread for their reader, err): the
// rounds waiting are not started, and retests that cannot run are none.
void Sweep::no_reader(int err) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::string why = err == EAGAIN ? std::string(host_no_processes)
                                          : std::string("not started: cannot read the records: ") + strerror(err);
    for (size_t i : queue_) {
        auto& rounds = procs_[i].rounds;
        for (Round& r : rounds)
            if (r.state == Round::State::waiting && !r.retest) {
                r.state = Round::State::not_started;
                r.start_error = why;
                r.host_start = err == EAGAIN;
                changed(i, true);
            }
        // Retests that cannot run are none: the verdict stays the sweep's.
        while (!rounds.empty() && rounds.back().retest && rounds.back().state == Round::State::waiting) {
            attribution_.forget(rounds.back().number);
            rounds.pop_back();
        }
    }
    queue_.clear();
}

// Whether the phase is over: every instance has ended and its output is
// closed (or had its grace). all_ended: every instance has ended.
bool Sweep::phase_over(bool& all_ended) {
    const bool outputs_open = !slots_.empty();
    all_ended = running() == 0 && queue_.empty();
    return all_ended && (!outputs_open || seconds() - last_end_ >= output_grace);
}

// What the loop waits on: the stop signals, the wake-ups, the instances'
// output, the kernel log, the caller's cancel.
Sweep::PollSet Sweep::poll_set() const {
    PollSet ps;
    ps.fds = {{signals_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}, {outputs_fd_, POLLIN, 0}};
    if (kmsg_.poll_fd() >= 0) ps.fds.push_back({kmsg_.poll_fd(), POLLIN, 0});
    ps.cancel_at = ps.fds.size();
    if (hooks_.cancel_fd >= 0 && cancelled_.empty()) ps.fds.push_back({hooks_.cancel_fd, POLLIN, 0});
    return ps;
}

// How long the loop may wait: until the next redraw, heartbeat, look at
// the kernel log, deadline, --limit, or the end of the output's grace.
int Sweep::poll_timeout_ms(bool all_ended) {
    PollWait wait;
    if (progress_.live()) wait.at_most(0.1);
    if (double beat = progress_.heartbeat_in(); beat >= 0) wait.at_most(beat);
    if (kmsg_.active() && kmsg_.poll_fd() < 0) wait.at_most(kmsg_tick_ms / 1000.0);
    // A long log is read a piece per turn of the loop, without a pause.
    if (kmsg_.active() && kmsg_.more()) wait.at_most(0);
    const double now = seconds();
    if (std::optional<double> next = timeouts_.next(now)) wait.at_most(*next - now);
    if (own_limit_ > 0 && cancelled_.empty()) wait.at_most(own_limit_ - now);
    if (all_ended) wait.at_most(output_grace - (now - last_end_));
    return wait.timeout_ms();
}

// What the poll found: wake-ups, a closed --json -, stop signals and ended
// children, a cancel, the --limit, found faults, output, the kernel log and
// hung instances.
void Sweep::take_events(const PollSet& ps) {
    const std::vector<pollfd>& fds = ps.fds;
    if (fds[1].revents & POLLIN) {
        uint64_t n = 0;
        if (::read(wake_fd_, &n, sizeof n) < 0) {
            // Another wake-up took it: the flags are read below anyway.
        }
    }
    // Before the ends: an instance's end is taken once its start is.
    take_started();
    // No one reads the JSON lines any more: each instance ends with its
    // clean-up (SIGINT), and the sweep as SIGPIPE would end it, without
    // another word (no more progress either).
    if (output_closed_.load() && stop_signal_ == 0) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            progress_.silence();
        }
        stop(SIGPIPE, SIGINT, true);
    }
    if (fds[0].revents & POLLIN) {
        SignalSource::Taken taken = signals_.take();
        for (int sig : taken.stops) stop(sig);
        if (taken.child) reap();
    }
    if (ps.cancel_at < fds.size() && fds[ps.cancel_at].revents != 0 && hooks_.cancel)
        if (std::string why = hooks_.cancel(); !why.empty()) cancel(why);
    if (own_limit_ > 0 && cancelled_.empty() && stop_signal_ == 0 && seconds() >= own_limit_) {
        char why[96];
        snprintf(why, sizeof why, "the sweep did not end within its --limit of %g s", *o_.limit);
        cancel(why);
    }
    // After a cancel, so that a job that started is not kept waiting.
    pass_on_found();
    if (fds[2].revents != 0) read_outputs();
    if (kmsg_.active()) read_kernel_log();
    end_hung();
}

// Every instance has ended: the reader drains the queue and stops, the
// kernel log is read to its end, and every processor's rounds are folded.
void Sweep::end_phase(RecordReader& reader) {
    std::vector<uint64_t> open;
    for (const auto& [slot, s] : slots_) open.push_back(slot);
    for (uint64_t slot : open) close_output(slot);

    reader.finish();
    flush_records();
    if (reader.end() == RecordReader::End::queue_gone)
        diag("the kernel queue was removed by someone else; records may be missing");
    else if (reader.end() == RecordReader::End::failed)
        diag("reading the kernel queue failed: %s", strerror(reader.end_errno()));
    if (kmsg_.active()) read_kernel_log(true);
    pass_on_found();
    // An end line printed before the last records of its round were read
    // is printed again, complete.
    std::lock_guard<std::mutex> hold(lock_);
    apply_folds();
    for (size_t i = 0; i < procs_.size(); ++i) {
        // Every record is in: the rounds before the last are folded too.
        for (size_t n = procs_[i].rounds.size(); n-- > 0;)
            if (!procs_[i].rounds[n].retest) {
                fold(i, procs_[i].rounds[n].index);
                break;
            }
        changed(i, true);
    }
}

bool Sweep::phase(size_t jobs) {
    RecordReader reader(kernel_.kernel_queue(), [this](int64_t type, std::string_view text) {
        if (text.size() > static_cast<size_t>(kernel_protocol::TEXT_SIZE))
            diag("a record carries %zu bytes of text, more than a record's %d", text.size(),
                 kernel_protocol::TEXT_SIZE);
        take_record(type, text);
        return true;
    });
    reader.set_idle([this] { flush_records(); });
    if (!reader.start()) {
        // No thread to read the records: nothing can be tested.
        no_reader(reader.end_errno());
        return false;
    }
    // Enough starters for the instances at once; none made: this thread
    // starts them.
    if (starters_.threads() == 0)
        starters_.begin(std::min(max_starters, (jobs + instances_per_starter - 1) / instances_per_starter));
    start_next(jobs);

    for (;;) {
        bool all_ended = false;
        if (phase_over(all_ended)) break;
        PollSet ps = poll_set();
        if (poll(ps.fds.data(), ps.fds.size(), poll_timeout_ms(all_ended)) < 0 && errno != EINTR) {
            diag("poll failed: %s", strerror(errno));
            break;
        }
        take_events(ps);
        start_next(jobs);
        std::lock_guard<std::mutex> hold(lock_);
        apply_folds();
        progress_.tick();
        heartbeat();
    }
    end_phase(reader);
    return true;
}

// Reads the comparison listing of a CUC difference and removes (or keeps)
// the work files. After the retests only the files are looked at again.
void Sweep::settle(bool after_retests) {
    std::vector<Verdict> v = decide(procs_, timeout_);
    for (size_t i = 0; i < procs_.size(); ++i) {
        Processor& p = procs_[i];
        bool cuc = false;
        if (!after_retests && v[i].round < p.rounds.size()) {
            const Round& r = p.rounds[v[i].round];
            const zarvel::subtest_fact* t = zarvel::subtest_named(r.data_error_subtest);
            cuc = outcome_of(r) == Outcome::data && t != nullptr && t->work_files;
        }
        if (after_retests) {
            bool retested = false;
            for (const Round& r : p.rounds) retested = retested || r.retest;
            if (!retested) continue;
            p.kept.clear();
        }
        std::string problems = settle_work_files(p, test_, cuc, o_.keep, o_.retain);
        if (!problems.empty()) diag("%s", problems.c_str());
    }
}

// The sweep's own rounds, as many at a time as --jobs and the memory let
// (none: every processor is not tested, and nothing is started).
void Sweep::sweep_phase(const HeaderFacts& header) {
    size_t jobs = o_.jobs == 0 || o_.jobs > procs_.size() ? procs_.size() : o_.jobs;
    // No more at once than the memory holds (command.cpp); none at all:
    // every processor is not tested, and nothing is started.
    if (o_.memory_jobs && *o_.memory_jobs < jobs) {
        jobs = *o_.memory_jobs;
        if (jobs > 0) diag("%s: %zu at a time", o_.memory_short.c_str() + strlen("host: "), jobs);
    }
    if (jobs == 0) {
        std::lock_guard<std::mutex> hold(lock_);
        for (size_t i = 0; i < procs_.size(); ++i)
            for (Round& r : procs_[i].rounds) {
                r.state = Round::State::not_started;
                r.start_error = o_.memory_short;
                r.host_start = true;
                changed(i, true);
            }
        queue_.clear();
    } else {
        if (jobs < procs_.size())
            diag("testing %zu processors (%s), %zu at a time", procs_.size(), format_cpu_list(header.cpus).c_str(),
                 jobs);
        phase(jobs);
    }
}

// Each processor with a fault again, alone, with nothing else running.
void Sweep::retest_phase() {
    if (o_.retest == 0 || stop_signal_ != 0 || !cancelled_.empty()) return;
    std::vector<Verdict> v = decide(procs_, timeout_);
    std::vector<size_t> faulty;
    for (size_t i = 0; i < procs_.size(); ++i)
        if (v[i].cls == Class::fault && !v[i].host) faulty.push_back(i);
    // Each processor's first retest before any second one: when time
    // runs short, as many as can be are told at all.
    for (unsigned n = 0; n < o_.retest; ++n)
        for (size_t i : faulty) add_round(i, true);
    if (!faulty.empty()) {
        progress_.note("retesting the processors with a fault, " + std::to_string(o_.retest) + " time" +
                       (o_.retest == 1 ? "" : "s") + " each, one at a time");
        phase(1);
        settle(true);
    }
}

// The verdicts and the outputs: kept files copied back, the table, the
// JSON lines, the metrics; result filled in. The status.
int Sweep::finish(const HeaderFacts& header, SweepResult& result) {
    if (out_.kept_to >= 0)
        for (Processor& p : procs_)
            if (std::string problems = copy_kept_files(p, out_.kept_to, "/tmp/"); !problems.empty())
                diag("%s", problems.c_str());
    // After a closed --json - nothing more is said: no table, no lines.
    const bool quiet_end = output_closed_.load();

    std::lock_guard<std::mutex> hold(lock_);
    progress_.finish();
    counts_.stop_signal = stop_signal_;
    counts_.timeout = timeout_;
    std::vector<Verdict> verdicts = decide(procs_, timeout_);
    int status = sweep_status(verdicts, stop_signal_);
    std::string table = verdict_table(procs_, verdicts, counts_);
    const int table_err = quiet_end ? 0 : write_all(out_.table_fd, table);
    const bool table_ok = table_err == 0;
    if (!table_ok) diag("cannot write the verdict table: %s", strerror(table_err > 0 ? table_err : EIO));
    for (size_t i = 0; i < procs_.size(); ++i) json_line(verdict_json(procs_[i], verdicts[i], timeout_));
    const timespec end = wall_clock();
    const double took = seconds() - start_;
    if (!table_ok) status = EXIT_TOLMK_FAILED;
    if (out_.prom != nullptr) {
        std::string error;
        MetricsFacts m{wall_seconds(end), took, status, header.sandbox};
        if (!out_.prom->write(metrics_text(procs_, verdicts, m)) || !out_.prom->commit(error)) {
            diag("%s", error.empty() ? (std::string("cannot write the metrics: ") + strerror(errno)).c_str() : error.c_str());
            status = EXIT_TOLMK_FAILED;
        }
    }
    if (json_failed_.load() && !quiet_end) status = EXIT_TOLMK_FAILED;
    json_line(summary_json(procs_, verdicts, counts_, {header.start, end, took, status}));
    result.status = status;
    result.processors = procs_;
    result.verdicts = std::move(verdicts);
    result.table = std::move(table);
    result.end_time = wall_seconds(end);
    result.duration = took;
    result.cancelled = cancelled_;
    result.sandbox = header.sandbox;
    return status;
}

int Sweep::run(const HeaderFacts& header, SweepResult& result) {
    if (outputs_fd_ < 0) {
        diag("cannot make an epoll set for the instances' output: %s", strerror(outputs_err_));
        return EXIT_TOLMK_FAILED;
    }
    devnull_ = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull_ < 0) {
        diag("cannot open /dev/null: %s", strerror(errno));
        return EXIT_TOLMK_FAILED;
    }
    start_ = seconds();
    if (o_.duration) budget_end_ = start_ + *o_.duration;
    if (o_.limit) own_limit_ = limit_end_ = start_ + *o_.limit;
    if (hooks_.limit_at > 0) limit_end_ = limit_end_ > 0 ? std::min(limit_end_, hooks_.limit_at) : hooks_.limit_at;
    json_line(header_json(header));

    sweep_phase(header);
    settle(false);
    retest_phase();
    ::close(devnull_);
    return finish(header, result);
}

}  // namespace

int orchestrate(const SweepOptions& options, const std::string& program, const std::vector<int>& cpus,
                Kernel& kernel, SignalSource& signals, const Outputs& out, KmsgWatch& kmsg, const HeaderFacts& header,
                const SweepHooks& hooks, SweepResult& result) {
    return Sweep(options, program, cpus, kernel, signals, out, kmsg, header.timeout, hooks).run(header, result);
}

}  // namespace tolmk

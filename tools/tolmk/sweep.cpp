/*
 * Runs one instance of the test program per chosen processor, at most jobs_ at a time, and reports
 * a verdict for each. run_sweep() settles the program, processors, JSON file and kernel queue;
 * Sweep::run() then polls on the calling thread for signals and instance output, starting and
 * reaping instances as slots free up. A second thread takes records off the kernel queue and books
 * them to instances; the two share all_, counts_ and progress_ under lock_. After the last
 * instance ends, the reader must drain the queue and be joined before the work files are examined
 * and the verdicts written.
 */
#include "sweep.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child.h"
#include "diag.h"
#include "format.h"
#include "headed.h"
#include "json.h"
#include "kernel.h"
#include "libtest/testinfo.h"
#include "listing.h"
#include "progress.h"
#include "verdict.h"

namespace tolmk {

namespace {

// Room for far more than a record's text (as reader.cpp).
constexpr size_t receive_size = 65536;
// Longest line of an instance's own output kept whole; longer ones are cut
// into pieces of this size.
constexpr size_t max_output_line = 1024;
// The first output line kept for the verdict.
constexpr size_t max_first_output = 300;
// How long the instances' output may stay open after the last one ended
// (a tool child left behind by a killed instance may hold it).
constexpr double output_grace = 1.0;
// A test name is kept in an 80-byte buffer.
constexpr size_t max_test_name = 79;

double seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t w = write(fd, s.data(), s.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        s.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

std::string dirname_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string basename_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool executable_file(const std::string& path) {
    // The regular-file check is needed because a directory also passes access() with X_OK when it
    // can be searched.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program to run: the one named (searched in PATH when it has no '/'),
// or the zarvel beside this tolmk. Empty with a reason when there is none.
std::string find_program(const SweepOptions& o, std::string& error) {
    if (!o.zarvel) {
        char self[PATH_MAX];
        // readlink() adds no terminator, hence the byte held back here and the '\0' stored at n
        // below.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            error = std::string("cannot find tolmk's own directory (/proc/self/exe): ") + strerror(errno) +
                    "; name the program with --zarvel";
            return "";
        }
        self[n] = '\0';
        std::string path = dirname_of(self) + "/zarvel";
        if (!executable_file(path)) {
            error = "no zarvel beside tolmk (" + path + "); name the program with --zarvel";
            return "";
        }
        return path;
    }
    const std::string& name = *o.zarvel;
    if (name.find('/') != std::string::npos) {
        if (!executable_file(name)) {
            error = name + " is not an executable file";
            return "";
        }
        return name;
    }
    const char* path = getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (true) {
        size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty entry stands for the current directory: with PATH "/bin::/usr/bin" the
        // candidates for "zarvel" are /bin/zarvel, ./zarvel and /usr/bin/zarvel, and the first
        // executable one wins.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    error = name + " was not found in PATH";
    return "";
}

bool online_cpus(std::vector<int>& cpus, std::string& error) {
    const char* path = "/sys/devices/system/cpu/online";
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    char buf[4096];
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    int err = errno;
    if (fd >= 0) close(fd);
    if (n <= 0) {
        error = std::string("cannot read ") + path + ": " + (n < 0 ? strerror(err) : "it is empty") +
                "; choose processors with --cpus";
        return false;
    }
    if (!parse_cpu_list(std::string_view(buf, static_cast<size_t>(n)), cpus, error)) {
        error = std::string(path) + ": " + error;
        return false;
    }
    return true;
}

// The work file of a processor, named as zarvel names it.
std::string work_file(const std::string& test, int cpu, char letter) {
    char num[16];
    // Two digits at least: test "zarvel", processor 3 and letter C give /tmp/zarvel.03.C,
    // processor 112 gives /tmp/zarvel.112.C.
    snprintf(num, sizeof num, "%02d", cpu);
    return "/tmp/" + test + "." + num + "." + letter;
}

// Reads the comparison listing at path into in.miscompare.
void read_listing(Instance& in, const std::string& path, Retain retain) {
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name, and O_NOFOLLOW refuses a
    // symbolic link; fstat() on the open descriptor then rejects whatever else is not a regular
    // file.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        in.miscompare_note = "no comparison listing: " + path + ": " + strerror(errno) +
                             (errno == ENOENT && retain == Retain::purge ? " (retain=purge deletes it)" : "");
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        in.miscompare_note = "no comparison listing: " + path + " is not a regular file";
        return;
    }
    ListingReader reader;
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            in.miscompare_note = "reading " + path + " failed: " + strerror(errno);
            break;
        }
        if (n == 0) break;
        reader.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    close(fd);
    in.miscompare = reader.finish();
    in.listing = path;
}

struct Running {
    int out = -1;          // read end of the instance's standard output and error
    std::string partial;   // a line not ended yet
};

class Sweep {
public:
    // The options and the kernel are held by reference and must outlive the sweep. Position i
    // means the same processor in all_, io_ and the progress lines, and the number i + 1 goes to
    // the instance with -w and is expected back in its records. For a non-empty list jobs_ ends up
    // between 1 and the processor count: 0 or too many means all at once.
    Sweep(const SweepOptions& o, std::string program, std::vector<int> cpus, Kernel& kernel, int json)
        : o_(o), program_(std::move(program)), kernel_(kernel), json_(json), progress_(initial(cpus), 2) {
        test_ = basename_of(program_).substr(0, max_test_name);
        jobs_ = o.jobs == 0 || o.jobs > cpus.size() ? cpus.size() : o.jobs;
        for (size_t i = 0; i < cpus.size(); ++i) {
            Instance in;
            in.processor = cpus[i];
            in.number = static_cast<int>(i + 1);
            all_.push_back(in);
        }
        io_.resize(all_.size());
    }

    int run();

private:
    static std::vector<std::string> initial(const std::vector<int>& cpus) {
        std::vector<std::string> lines;
        for (int c : cpus) lines.push_back("cpu " + std::to_string(c) + ": waiting");
        return lines;
    }

    void reader();
    void take_record(int64_t type, std::string_view text);
    void json_line(const std::string& line);
    void start_next();
    void start(size_t i);
    void reap();
    void stop(int sig);
    void read_output(size_t i);
    void output_line(size_t i, std::string line);
    void close_output(size_t i);
    void changed(size_t i);
    void finish_instance(Instance& in);
    bool all_ended() const;

    const SweepOptions& o_;
    std::string program_;
    std::string test_;
    Kernel& kernel_;
    int json_;
    std::atomic<bool> json_failed_{false};
    size_t jobs_ = 0;

    std::mutex lock_;  // all_, counts_, progress_
    // Its length is fixed by the constructor, so size() and an element's processor and number are
    // read without the lock; the changing fields are not.
    std::vector<Instance> all_;
    SweepCounts counts_;
    Progress progress_;

    // Only the calling thread touches these.
    std::vector<Running> io_;
    size_t next_ = 0;     // the next instance to start
    size_t running_ = 0;  // started and not reaped
    int stop_signal_ = 0;
    int devnull_ = -1;
    double last_end_ = 0;

    std::atomic<bool> ending_{false};
    std::atomic<bool> ack_{false};
};

void Sweep::json_line(const std::string& line) {
    if (json_ < 0 || json_failed_.load()) return;
    if (!write_all(json_, line + "\n")) {
        json_failed_.store(true);
        diag("cannot write to the --json file: %s; the sweep goes on without it", strerror(errno));
    }
}

// The caller must hold lock_, since this reads all_ and updates progress_. Counts are taken afresh
// each time: with one instance exited 0, one exited 1, one running and one waiting the line says 2
// of 4 ended (1 not good), 1 running, 1 waiting. An instance that was not started counts as ended
// and not good.
void Sweep::changed(size_t i) {
    size_t ended = 0, failed = 0, running = 0, waiting = 0;
    for (const Instance& in : all_) {
        switch (in.state) {
            case Instance::State::waiting: ++waiting; break;
            case Instance::State::running: ++running; break;
            default:
                ++ended;
                if (in.state == Instance::State::not_started || in.term_signal != 0 || in.exit_code != 0) ++failed;
        }
    }
    progress_.summary("sweep: " + std::to_string(ended) + " of " + std::to_string(all_.size()) + " ended (" +
                      std::to_string(failed) + " not good), " + std::to_string(running) + " running, " +
                      std::to_string(waiting) + " waiting");
    progress_.change(i, progress_text(all_[i]));
}

void Sweep::take_record(int64_t type, std::string_view text) {
    Headed h;
    bool headed = parse_headed(text, test_, h);
    JsonObject o;
    std::string line;
    {
        std::lock_guard<std::mutex> hold(lock_);
        uint64_t n = ++counts_.records;
        // The record's instance number counts from 1, and all_.size() stands for no owner: of 4
        // instances, number 4 gives index 3, while 0, 5 or a text whose heading does not parse
        // give 4, and the record is counted as unattributed.
        size_t i = headed && h.instance >= 1 && static_cast<size_t>(h.instance) <= all_.size()
                       ? static_cast<size_t>(h.instance - 1)
                       : all_.size();
        o.add("kind", "record").add("record", n);
        if (i < all_.size()) {
            note_record(all_[i], type, h);
            changed(i);
            o.add("processor", h.processor >= 0 ? h.processor : all_[i].processor).add("instance", h.instance);
        } else {
            ++counts_.unattributed;
            o.add_null("processor").add_null("instance");
        }
        if (json_ < 0) return;
        o.add("type", type).add("type_name", type_name(type));
        if (i < all_.size()) {
            o.add("id", static_cast<int64_t>(h.id));
            if (h.subtest.empty())
                o.add_null("subtest");
            else
                o.add("subtest", h.subtest);
            o.add("time", h.stamp).add("text", h.text);
        } else {
            o.add_null("id").add_null("subtest").add_null("time").add("text", text);
        }
        line = o.str();
        // Written under the lock, so that the lines keep the record order.
        json_line(line);
    }
}

void Sweep::reader() {
    const int q = kernel_.kernel_queue();
    std::vector<char> buf(sizeof(long) + receive_size);
    for (;;) {
        // Once every instance has ended nothing blocks: what is left is drained.
        bool ending = ending_.load();
        // Acknowledged before the receive: from here on each call has IPC_NOWAIT, so run() can
        // stop sending signals to break a wait.
        if (ending) ack_.store(true);
        ssize_t n = msgrcv(q, buf.data(), receive_size, 0, MSG_NOERROR | (ending ? IPC_NOWAIT : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOMSG && ending) break;
            if (errno == EIDRM || errno == EINVAL)
                diag("the kernel queue was removed by someone else; no more records can be read");
            else
                diag("reading the kernel queue failed: %s", strerror(errno));
            break;
        }
        long type = 0;
        memcpy(&type, buf.data(), sizeof type);
        std::string_view text(buf.data() + sizeof type, static_cast<size_t>(n));
        if (text.size() > static_cast<size_t>(KMSG_TEXT))
            diag("a record carries %zu bytes of text, more than a record's %d", text.size(), KMSG_TEXT);
        take_record(type, text);
    }
    // Also reached when the queue failed while instances still ran; without it run() would wait
    // for an answer that never comes.
    ack_.store(true);
}

// If the second of 4 processors is 5, the arguments are -s -v -i 4 -w 2 -o dev=cpu-unit5, then the
// extra ones from the options. Strings and pointers are made before fork(), as the child of a
// threaded process may only call async-signal-safe functions until exec. A start that fails leaves
// the instance not_started and running_ untouched.
void Sweep::start(size_t i) {
    Instance& in = all_[i];
    std::vector<std::string> args = {program_, "-s", "-v", "-i", std::to_string(all_.size()),
                                     "-w", std::to_string(in.number), "-o",
                                     "dev=cpu-unit" + std::to_string(in.processor)};
    args.insert(args.end(), o_.zarvel_args.begin(), o_.zarvel_args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    auto fail = [&](const std::string& why) {
        std::lock_guard<std::mutex> hold(lock_);
        in.state = Instance::State::not_started;
        in.start_error = why;
        changed(i);
    };
    int out[2], report[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        fail(std::string("not started: pipe failed: ") + strerror(errno));
        return;
    }
    // Carries the child's errno if exec fails; when exec succeeds, close-on-exec shuts the write
    // end and the parent, whose own copy is closed after fork, sees end of file.
    if (pipe2(report, O_CLOEXEC) != 0) {
        fail(std::string("not started: pipe failed: ") + strerror(errno));
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // Its own process group: a stop signal reaches the instance and its
        // tool children through the sweep only, once.
        setpgid(0, 0);
        // The child inherits the signal mask of the sweep, and a mask survives exec, so without
        // this the blocked stop signals would not reach the instance.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Default dispositions: a shell that started the sweep in the
        // background may have left the stop signals ignored.
        for (int sig : {SIGPIPE, SIGUSR1, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
        dup2(devnull_, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execv(argv[0], argv.data());
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        _exit(exit_not_found);
    }
    int fork_errno = errno;
    ::close(out[1]);
    ::close(report[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(report[0]);
        fail(std::string("not started: fork failed: ") + strerror(fork_errno));
        return;
    }
    setpgid(pid, pid);  // also here, so that the group exists before any signal
    if (int err = exec_report(report[0], pid); err != 0) {
        ::close(out[0]);
        fail("not started: cannot run " + program_ + ": " + strerror(err));
        return;
    }
    io_[i].out = out[0];
    ++running_;
    std::lock_guard<std::mutex> hold(lock_);
    in.pid = pid;
    in.state = Instance::State::running;
    changed(i);
}

// A failed start leaves running_ as it was, so the loop goes straight on to the next instance
// rather than giving up the slot.
void Sweep::start_next() {
    while (stop_signal_ == 0 && running_ < jobs_ && next_ < all_.size()) start(next_++);
}

void Sweep::reap() {
    for (;;) {
        int st = 0;
        // Several ends can merge into one SIGCHLD, so the loop runs until waitpid() has no more to
        // hand over: 0 while others still run, -1 when there are no children.
        pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) return;
        std::lock_guard<std::mutex> hold(lock_);
        for (size_t i = 0; i < all_.size(); ++i) {
            Instance& in = all_[i];
            // The state is checked as well because the system may reuse the pid of an instance
            // that ended earlier.
            if (in.pid != pid || in.state != Instance::State::running) continue;
            in.state = Instance::State::ended;
            if (WIFSIGNALED(st))
                in.term_signal = WTERMSIG(st);
            else
                in.exit_code = WEXITSTATUS(st);
            --running_;
            last_end_ = seconds();
            changed(i);
            break;
        }
    }
}

// Each signal is passed on to the running groups, but the first one decides the exit status.
// Instances still waiting become not_started and next_ moves to the end, so start_next() has
// nothing left. A running instance's pid cannot have been reused here, since reap() runs on the
// same thread and marks it ended as it collects it.
void Sweep::stop(int sig) {
    size_t passed = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (stop_signal_ == 0) stop_signal_ = sig;
        for (size_t i = 0; i < all_.size(); ++i) {
            Instance& in = all_[i];
            if (in.state == Instance::State::waiting) {
                in.state = Instance::State::not_started;
                changed(i);
            } else if (in.state == Instance::State::running && kill(-in.pid, sig) == 0) {
                ++passed;
            }
        }
        next_ = all_.size();
    }
    diag("SIG%s: passed on to %zu running instance%s; no more are started", sigabbrev_np(sig), passed,
         passed == 1 ? "" : "s");
}

// Takes lock_ itself, so read_output() and close_output() must be called without it. The first
// line that is not empty is kept, up to 300 bytes, for the verdict.
void Sweep::output_line(size_t i, std::string line) {
    std::lock_guard<std::mutex> hold(lock_);
    Instance& in = all_[i];
    if (in.first_output.empty() && !line.empty()) in.first_output = line.substr(0, max_first_output);
    progress_.output("cpu " + std::to_string(in.processor) + " output: " + escape_text(line));
}

void Sweep::read_output(size_t i) {
    Running& r = io_[i];
    char buf[4096];
    // One read per wake-up: the pipe is blocking, so a second read could hold up signals and the
    // other instances, and poll() reports what is left at once.
    ssize_t n = read(r.out, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        close_output(i);
        return;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        // Takes no more than still fits: 2500 bytes without a newline go out as two lines of 1024,
        // and 452 stay in partial for the next read. A newline that follows a full piece in the
        // same chunk is consumed with it and makes no extra empty line.
        size_t take = std::min(nl == std::string_view::npos ? chunk.size() : nl, max_output_line - r.partial.size());
        r.partial.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        bool end = !chunk.empty() && chunk[0] == '\n';
        if (end) chunk.remove_prefix(1);
        if (end || r.partial.size() >= max_output_line) {
            output_line(i, std::move(r.partial));
            r.partial.clear();
        }
    }
}

// Hands over a last line that lacks its newline. Does nothing the second time, so run() can call
// it for every instance at the end.
void Sweep::close_output(size_t i) {
    Running& r = io_[i];
    if (r.out < 0) return;
    if (!r.partial.empty()) output_line(i, std::move(r.partial));
    r.partial.clear();
    ::close(r.out);
    r.out = -1;
}

bool Sweep::all_ended() const { return running_ == 0 && (next_ >= all_.size() || stop_signal_ != 0); }

// Runs after the reader is joined, when records can no longer change the instance. The listing and
// the file sizes must be read before the loop below, which may delete the files. An instance that
// was not started is left out, and its work files stay untouched.
void Sweep::finish_instance(Instance& in) {
    if (in.state != Instance::State::ended) return;
    if (in.data_error_subtest == "CUC") {
        read_listing(in, work_file(test_, in.processor, 'C'), o_.retain);
        struct stat p {}, u {};
        if (lstat(work_file(test_, in.processor, 'P').c_str(), &p) == 0 &&
            lstat(work_file(test_, in.processor, 'U').c_str(), &u) == 0 && p.st_size != u.st_size) {
            std::string note = "the uncompressed copy has " + std::to_string(u.st_size) + " bytes, the pattern file " +
                               std::to_string(p.st_size);
            in.miscompare_note = in.miscompare_note.empty() ? note : in.miscompare_note + "; " + note;
        }
    }
    bool keep = o_.keep || o_.retain == Retain::save;
    for (char letter : {'P', 'Z', 'U', 'C'}) {
        std::string path = work_file(test_, in.processor, letter);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (keep)
            in.kept.push_back(path);
        else if (unlink(path.c_str()) != 0)
            diag("cannot remove %s: %s", path.c_str(), strerror(errno));
    }
}

int Sweep::run() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
    // These signals must already be blocked in each thread, or their default action or handler
    // takes them before the signalfd can; the reader thread started below inherits the mask.
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    devnull_ = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (sfd < 0 || devnull_ < 0) {
        diag("cannot set up the sweep: %s", strerror(errno));
        if (sfd >= 0) ::close(sfd);
        if (devnull_ >= 0) ::close(devnull_);
        return exit_failure;
    }
    std::thread reading([this] { reader(); });

    if (jobs_ < all_.size())
        diag("testing %zu processors (%s), %zu at a time", all_.size(), format_cpu_list([&] {
                 std::vector<int> c;
                 for (const Instance& in : all_) c.push_back(in.processor);
                 return c;
             }()).c_str(),
             jobs_);
    start_next();

    for (;;) {
        bool outputs_open = false;
        for (const Running& r : io_) outputs_open = outputs_open || r.out >= 0;
        if (all_ended() && (!outputs_open || seconds() - last_end_ >= output_grace)) break;

        std::vector<pollfd> fds = {{sfd, POLLIN, 0}};
        std::vector<size_t> which;
        for (size_t i = 0; i < io_.size(); ++i) {
            if (io_[i].out < 0) continue;
            fds.push_back({io_[i].out, POLLIN, 0});
            which.push_back(i);
        }
        int timeout = -1;
        if (progress_.terminal()) timeout = 100;
        // Sleeps just past the end of the grace period: 0.25 seconds after the last end gives 751
        // ms. The added millisecond makes up for the truncation, which could otherwise wake the
        // loop too early.
        if (all_ended()) timeout = static_cast<int>((output_grace - (seconds() - last_end_)) * 1000) + 1;
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            diag("poll failed: %s", strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            bool child = false;
            while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo == SIGCHLD)
                    child = true;
                else
                    stop(static_cast<int>(si.ssi_signo));
            }
            if (child) reap();
        }
        // Any event counts, not just POLLIN: a hang-up alone must lead to the read that returns 0
        // and closes the pipe. fds[0] is the signalfd, hence the shift by one into which.
        for (size_t k = 1; k < fds.size(); ++k)
            if (fds[k].revents != 0) read_output(which[k - 1]);
        start_next();
        std::lock_guard<std::mutex> hold(lock_);
        progress_.tick();
    }
    for (size_t i = 0; i < io_.size(); ++i) close_output(i);

    // Every instance has ended: let the reader drain the queue and stop.
    ending_.store(true);
    while (!ack_.load()) {
        // Breaks the reader out of a blocking msgrcv(), which returns EINTR after a handled signal
        // and is not restarted. Repeated every 5 ms because a signal that lands after the reader
        // looked at ending_ but before it blocks would have no effect.
        pthread_kill(reading.native_handle(), SIGUSR1);
        timespec pause{0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    reading.join();
    ::close(sfd);
    ::close(devnull_);

    std::lock_guard<std::mutex> hold(lock_);
    for (Instance& in : all_) finish_instance(in);
    progress_.finish();
    counts_.interrupted = stop_signal_ != 0;
    // SIGINT, for example, gives 128 + 2 = 130.
    int status = stop_signal_ != 0 ? 128 + stop_signal_ : sweep_status(all_);
    bool table_ok = write_all(1, verdict_table(all_, counts_));
    if (!table_ok) diag("cannot write the verdict table to standard output: %s", strerror(errno));
    // Written before the status is settled, so that a failed write here still counts; the summary
    // line then carries the final status.
    for (const Instance& in : all_) json_line(verdict_json(in));
    if (json_failed_.load() || !table_ok) status = exit_failure;
    json_line(summary_json(all_, counts_, status));
    return status;
}

}  // namespace

int run_sweep(const SweepOptions& options) {
    std::string error;
    // Program, processors and JSON file are settled before the kernel is opened, so a failure in
    // them returns with nothing to undo there.
    std::string program = find_program(options, error);
    if (program.empty()) {
        diag("%s", error.c_str());
        return exit_not_found;
    }
    std::vector<int> cpus;
    if (options.cpus)
        cpus = *options.cpus;
    else if (!online_cpus(cpus, error)) {
        diag("%s", error.c_str());
        return exit_failure;
    }
    int json = -1;
    if (options.json_path) {
        json = open(options.json_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (json < 0) {
            diag("cannot open %s for the JSON lines: %s", options.json_path->c_str(), strerror(errno));
            return exit_failure;
        }
    }
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) close(fd);
        }
    } closer{json};

    Kernel kernel;
    if (!kernel.open({options.force, false, false})) return exit_failure;
    // Checked after the kernel is open and before the first fork, so this early return must close
    // the kernel itself.
    if (int sig = take_stop_signal()) {
        diag("SIG%s arrived before the sweep began; nothing is started", sigabbrev_np(sig));
        kernel.close(0);
        return 128 + sig;
    }
    int status = Sweep(options, program, cpus, kernel, json).run();
    kernel.close(0);
    return status;
}

}  // namespace tolmk

/*
 * Runs a child program under a deadline and turns Slurm's text about a node into a state, a reason
 * and an owner for that reason. run_bounded puts both outputs of the child on pipes,
 * read_until_exit drains them and reaps it, and a child still running at the deadline is killed
 * with its group. Programs given to hold_program beforehand start from the descriptor kept in
 * held_programs, the state these calls share. parse_node and parse_sinfo_node each fill a
 * NodeInfo, which reason_owner then judges.
 */
#include "slurm.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/lines.h"
#include "session/spawn.h"
#include "sweep/cpu_list.h"
#include "trust.h"

namespace tolmk::healthcheck {

namespace {

// Tested before an append of up to 4096 bytes, so a stream's string can reach 65535 + 4096 = 69631
// bytes.
constexpr size_t max_output = 64 * 1024;

// Compares whole words between '+' signs, so "DRAIN" does not match "DRAINING". In "IDLE+DRAIN*"
// the second part loses its '*' and matches. Case counts: sinfo's lower-case states match only
// because parse_sinfo_node raises them.
bool has_flag(const std::string& state, std::string_view flag) {
    size_t at = 0;
    for (;;) {
        size_t plus = state.find('+', at);
        std::string_view part = std::string_view(state).substr(at, plus == std::string::npos ? std::string::npos : plus - at);
        // "IDLE*" marks a node not responding; the flag is the word.
        while (!part.empty() && (part.back() == '*' || part.back() == '~' || part.back() == '#' || part.back() == '$' ||
                                 part.back() == '@' || part.back() == '%' || part.back() == '!'))
            part.remove_suffix(1);
        if (part == flag) return true;
        if (plus == std::string::npos) return false;
        at = plus + 1;
    }
}

// Programs held by hold_program: path and descriptor.
std::vector<std::pair<std::string, int>> held_programs;

}  // namespace

// A path already held returns at once, so each has one entry. run_bounded finds it by the exact
// text of argv[0], and the descriptor has to stay open for that.
bool hold_program(const std::string& path, std::string& why) {
    for (const auto& [name, fd] : held_programs)
        if (name == path) return true;
    int fd = open_program(path, why);
    if (fd < 0) return false;
    held_programs.emplace_back(path, fd);
    return true;
}

// The program's output and errors into b until it exits and both pipes
// end, or until end (b.timed_out). fds_open: the pipes' read ends, -1 once
// closed. Returns whether it exited (reaped, b.status set).
static bool read_until_exit(Bounded& b, pid_t pid, int pidfd, int fds_open[2], double end) {
    bool exited = false;
    std::string* into[2] = {&b.out, &b.err};
    // Waiting for the pipes as well as the exit keeps output written just before the exit. A
    // descendant that holds a pipe open keeps the loop going until end.
    while (!exited || fds_open[0] >= 0 || fds_open[1] >= 0) {
        pollfd p[3];
        nfds_t n = 0;
        size_t which[2];
        for (size_t k = 0; k < 2; ++k)
            if (fds_open[k] >= 0) {
                // Closed pipes get no poll slot, so which maps a slot back to its stream: with out
                // closed, err is in slot 0 and which[0] is 1.
                which[n] = k;
                p[n++] = {fds_open[k], POLLIN, 0};
            }
        const nfds_t pid_at = n;
        if (!exited && pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
        double left = end - tolmk::seconds();
        if (left <= 0) {
            b.timed_out = true;
            break;
        }
        // The added 1 ms rounds up, so 0.4 ms left does not become a poll of 0 ms that spins. With
        // no pidfd and both pipes closed nothing would wake poll, hence a look every 10 ms.
        int ms = pidfd < 0 && !exited && fds_open[0] < 0 && fds_open[1] < 0 ? 10 : static_cast<int>(left * 1000) + 1;
        if (poll(p, n, ms) < 0 && errno != EINTR) break;
        for (nfds_t k = 0; k < pid_at; ++k) {
            if (p[k].revents == 0) continue;
            char buf[4096];
            ssize_t got = read(p[k].fd, buf, sizeof buf);
            // End of file or a read error ends this stream; the -1 also keeps run_bounded from
            // closing it twice.
            if (got <= 0) {
                close(fds_open[which[k]]);
                fds_open[which[k]] = -1;
            } else if (into[which[k]]->size() < max_output) {
                // Past max_output the bytes are still read but dropped, since a child facing a
                // full pipe would block and not exit.
                into[which[k]]->append(buf, static_cast<size_t>(got));
            }
        }
        if (!exited && (pidfd < 0 || (pid_at < n && p[pid_at].revents != 0))) {
            int st = 0;
            pid_t got = waitpid(pid, &st, WNOHANG);
            if (got == pid) {
                exited = true;
                b.status = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
            }
        }
    }
    return exited;
}

// ran stays false when no child started; only a failed spawn leaves a reason in err. limit is in
// seconds, counted from after the spawn.
Bounded run_bounded(const std::vector<std::string>& argv, double limit) {
    Bounded b;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return b;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return b;
    }
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    SpawnRequest rq;
    rq.argv = argv;
    rq.stdin_fd = devnull;
    rq.stdout_fd = out[1];
    rq.stderr_fd = err[1];
    rq.own_process_group = true;
    for (const auto& [name, fd] : held_programs)
        if (!argv.empty() && name == argv[0]) rq.exec_fd = fd;
    Spawned sp = spawn(rq);
    // While the parent holds these write ends the pipes cannot reach end of file, and every run
    // would last until the deadline.
    close(out[1]);
    close(err[1]);
    if (devnull >= 0) close(devnull);
    if (sp.pid <= 0) {
        close(out[0]);
        close(err[0]);
        b.err = sp.reason;
        return b;
    }
    b.ran = true;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, sp.pid, 0));
    const double end = tolmk::seconds() + limit;
    int fds_open[2] = {out[0], err[0]};
    const bool exited = read_until_exit(b, sp.pid, pidfd, fds_open, end);
    for (int fd : fds_open)
        if (fd >= 0) close(fd);
    if (!exited) {
        // The first kill reaches the child's group, the second the child itself should that group
        // not exist. The wait then reaps it, and status is -1 rather than 137.
        kill(-sp.pid, SIGKILL);
        kill(sp.pid, SIGKILL);
        int st = 0;
        while (waitpid(sp.pid, &st, 0) < 0 && errno == EINTR) {
        }
        b.status = -1;
    }
    if (pidfd >= 0) close(pidfd);
    return b;
}

bool NodeInfo::drained() const { return has_flag(state, "DRAIN") || has_flag(state, "DRAINED") || has_flag(state, "DRAINING"); }

bool NodeInfo::has_job() const {
    return has_flag(state, "ALLOCATED") || has_flag(state, "MIXED") || has_flag(state, "COMPLETING");
}

// Only a line that starts with the key counts, after its indent. The state ends at the first
// blank, as other pairs may follow it; the reason takes the rest of the line.
bool parse_node(std::string_view text, NodeInfo& out) {
    out = NodeInfo{};
    bool found = false;
    size_t at = 0;
    while (at < text.size()) {
        std::string_view line = next_line(text, at);
        size_t b = line.find_first_not_of(' ');
        if (b == std::string_view::npos) continue;
        line.remove_prefix(b);
        if (line.rfind("State=", 0) == 0) {
            std::string_view v = line.substr(6);
            out.state = std::string(v.substr(0, v.find(' ')));
            found = !out.state.empty();
        } else if (line.rfind("Reason=", 0) == 0) {
            std::string_view v = line.substr(7);
            // "text [user@time]": the setter and time are not the reason.
            if (!v.empty() && v.back() == ']') {
                size_t open = v.rfind(" [");
                if (open != std::string_view::npos) v = v.substr(0, open);
            }
            out.reason = v == "(null)" ? "" : std::string(v);
        }
    }
    return found;
}

std::vector<std::string> node_query(const std::string& sinfo, const std::string& node) {
    // No width: neither padded nor cut.
    return {sinfo, "--noheader", "--Node", "--nodes=" + node, "--Format=StateComplete:|,Reason:|"};
}

// Reads the first line only. "idle+drain|zarvel: cpu 3|" gives state "IDLE+DRAIN" and reason
// "zarvel: cpu 3"; the first '|' splits, so a later one inside the reason stays.
bool parse_sinfo_node(std::string_view text, NodeInfo& out) {
    out = NodeInfo{};
    std::string_view line = text.substr(0, text.find('\n'));
    size_t bar = line.find('|');
    if (bar == std::string_view::npos || bar == 0) return false;
    for (char c : line.substr(0, bar)) out.state += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    std::string_view reason = line.substr(bar + 1);
    if (!reason.empty() && reason.back() == '|') reason.remove_suffix(1);
    while (!reason.empty() && reason.back() == ' ') reason.remove_suffix(1);
    // sinfo writes "none" for no reason.
    out.reason = reason == "none" ? "" : std::string(reason);
    // A blank before the bar means the text is no state. out is already filled then, so the caller
    // must heed the result.
    return out.state.find(' ') == std::string::npos;
}

// The text alone does not make a reason Slurm's: "Not responding" on "DOWN+NOT_RESPONDING" is
// slurm, but on "IDLE+DRAIN" it is other.
ReasonOwner reason_owner(const NodeInfo& n) {
    if (n.reason.empty()) return ReasonOwner::none;
    if (n.reason.rfind("zarvel:", 0) == 0) return ReasonOwner::ours;
    // slurmctld's own texts, each with the state it sets along with it.
    struct Own {
        const char* text;
        const char* flags[2];
    };
    static const Own own[] = {
        {"Not responding", {"NOT_RESPONDING", "DOWN"}},
        {"Node unexpectedly rebooted", {"DOWN", "DOWN"}},
    };
    for (const Own& o : own)
        if (n.reason == o.text && (has_flag(n.state, o.flags[0]) || has_flag(n.state, o.flags[1]) ||
                                   n.state.find('*') != std::string::npos))
            return ReasonOwner::slurm;
    return ReasonOwner::other;
}

// The prefix takes 12 columns, leaving 8 for the list: "10,12,14" just fits, while "10,12,14,16"
// makes 23 and becomes "zarvel: 4 cpus". Each form starts with "zarvel:", which reason_owner looks
// for.
std::string drain_reason(const std::vector<int>& cpus, bool host) {
    if (host) return "zarvel: host fault";
    std::string listed = "zarvel: cpu " + format_cpu_list(cpus);
    if (listed.size() <= reason_columns) return listed;
    return "zarvel: " + std::to_string(cpus.size()) + " cpus";
}

// The first character rule keeps out a name that reads as an option; commas and brackets, which
// Slurm uses for node lists, are refused too.
bool plain_node_name(std::string_view name) {
    if (name.empty() || name.size() > 63) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(name[0])) return false;
    for (char c : name)
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// Splits at the last '_', since a node name may hold others: "gpu_a_123.0" gives "123.0".
bool step_socket_name(std::string_view name) {
    size_t under = name.rfind('_');
    if (under == std::string_view::npos || under == 0) return false;
    std::string_view ids = name.substr(under + 1);
    // JOB.STEP, or JOB.STEP.COMPONENT for a part of a heterogeneous job.
    size_t dot = ids.find('.');
    // Empty ids have no dot, so the first test returns before back() is called on an empty view.
    if (dot == std::string_view::npos || dot == 0 || ids.back() == '.') return false;
    for (char c : ids)
        if (c != '.' && (c < '0' || c > '9')) return false;
    return ids.find("..") == std::string_view::npos;
}

}  // namespace tolmk::healthcheck

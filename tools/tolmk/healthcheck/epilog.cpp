/*
 * Makes the decisions around the prolog, the epilog and --clear that work from values handed in: a
 * drain reason, slurm.conf text, a sweep result, the state record. The functions share no data and
 * do not call one another. defer_hangs rewrites its result in place, so the sweep calls it before
 * record_sweep; otherwise the state would record hangs that were never retested. clearer alone
 * reads its facts from the environment and the system.
 */
#include "epilog.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "common/lines.h"
#include "common/numbers.h"
#include "common/read_file.h"
#include "slurm_conf.h"

namespace tolmk::healthcheck {

bool slurm_prolog_reason(std::string_view reason) {
    // Measured on slurm-wlm 22.05: the text slurmctld drains with when a
    // node's prolog fails.
    return reason == "Prolog error" || reason == "Prolog failed" || reason.starts_with("Prolog error");
}

std::optional<unsigned long> prolog_epilog_timeout(std::string_view conf) {
    // Read as the gate reads slurm.conf (slurm_conf.h); the file named by
    // an Include is not followed here.
    SlurmConf c;
    parse_slurm_conf(conf, "slurm.conf", [](const std::string&, std::string&, std::string&) { return false; },
                     [](const std::string&) { return std::vector<std::string>{}; }, c);
    if (!c.has("PrologEpilogTimeout")) return std::nullopt;
    auto out = parse_number<unsigned long>(c.get("PrologEpilogTimeout"), 0, 1u << 30);
    // 65534 (and 0) is Slurm's "no limit".
    if (out && (*out == 0 || *out >= 65534)) out.reset();
    return out;
}

void defer_hangs(SweepResult& r) {
    for (Verdict& v : r.verdicts) {
        // Faults marked host stay faults even when their name starts with "hung" or "crashed".
        if (v.cls != Class::fault || v.host) continue;
        if (!v.name.starts_with("hung") && !v.name.starts_with("crashed")) continue;
        v.cls = Class::not_tested;
        v.reason = no_time_left;
        v.name = "not tested";
    }
    // A fault outranks an untested processor in either order: not_tested then fault goes 2, then
    // 1, and fault then not_tested stays 1.
    int status = 0;
    for (const Verdict& v : r.verdicts) {
        if (v.cls == Class::fault) status = 1;
        if (v.cls == Class::not_tested && status == 0) status = 2;
    }
    // Above 128 the status is 128 plus a signal number, and an interrupted sweep must still show
    // as one.
    if (r.status <= 128) r.status = status;
}

// One stale processor is enough; an empty list is never due. With every=3600, a verdict 3599 s old
// is fresh and one 3600 s old is due. A verdict later than now, as after the clock was set back,
// counts as due, or it could hold off sweeps for a long time.
bool epilog_due(const State& s, const std::vector<int>& cpus, double now, unsigned long every) {
    for (int cpu : cpus) {
        auto c = s.cpus.find(cpu);
        if (c == s.cpus.end()) return true;
        const double newest = std::max(c->second.good, c->second.fault);
        if (newest <= 0 || now < newest || now - newest >= static_cast<double>(every)) return true;
    }
    return false;
}

std::string clearer() {
    auto plain = [](std::string_view n) {
        if (n.empty() || n.size() > 32) return false;
        for (char c : n)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.'))
                return false;
        return true;
    };
    const char* sudo = getenv("SUDO_USER");
    if (sudo != nullptr && plain(sudo)) return std::string(sudo) + " (sudo)";
    std::string text;
    int fd = open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        read_up_to(fd, text, 64);
        close(fd);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    auto uid = parse_number<unsigned long>(text, 0, 4294967294UL);  // 4294967295: no login uid
    if (uid) {
        // /etc/passwd read directly: the program is linked statically,
        // without the name service's modules.
        std::string pw;
        int p = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
        if (p >= 0) {
            read_up_to(p, pw, 4u << 20);
            close(p);
        }
        for (size_t at = 0; at < pw.size();) {
            std::string_view line = next_line(pw, at);
            // A missing colon carries npos through to c3, so short lines are skipped. For
            // "ann:x:1000:1000:" the colons are at 3, 5 and 10, and the uid is the 4 characters
            // from 6.
            size_t c1 = line.find(':'), c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
            size_t c3 = c2 == std::string_view::npos ? c2 : line.find(':', c2 + 1);
            if (c3 == std::string_view::npos) continue;
            auto u = parse_number<unsigned long>(line.substr(c2 + 1, c3 - c2 - 1), 0, 4294967294UL);
            // An entry with the right uid but a name that is not plain is passed over; without a
            // better one the bare number is returned below.
            if (u && *u == *uid && plain(line.substr(0, c1)))
                return std::string(line.substr(0, c1)) + " (login uid " + std::to_string(*uid) + ")";
        }
        return "login uid " + std::to_string(*uid);
    }
    return "uid " + std::to_string(getuid()) + " (no login uid)";
}

}  // namespace tolmk::healthcheck

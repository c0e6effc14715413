#include "verdict.h"

#include <signal.h>
#include <string.h>

#include "host_evidence.h"
#include "zarvel/facts.h"

namespace tolmk {

namespace ec = zarvel::exit_code;
namespace ls = libtest_status;
namespace msg = zarvel::msg;

namespace {

// The functions below that interpret a round ask this first, so an exit code or signal is not read
// from a round that has yet to end.
bool ended(const Round& r) { return r.state == Round::State::ended; }

// Only these six signals count as hardware faults; FAULT_BASE plus SIGTERM, for one, does not
// match.
bool fault_exit(int code) {
    for (int sig : {SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV, SIGSYS})
        if (code == ls::FAULT_BASE + sig) return true;
    return false;
}

// The subtest whose data error the round reported first, or nullptr (none,
// or one zarvel's table lacks).
const zarvel::subtest_fact* data_subtest(const Round& r) { return zarvel::subtest_named(r.data_error_subtest); }

// What the round's data error means, when its exit code is that subtest's.
const char* data_failure(const Round& r) {
    const zarvel::subtest_fact* t = data_subtest(r);
    return t != nullptr && t->fail_exit == r.exit_code ? t->failure : nullptr;
}

// The meaning of an exit code of a round that exited.
std::string code_meaning(const Round& r) {
    const long fatal = r.first_fatal_id;
    const std::string& data = r.data_error_subtest;
    const int code = r.exit_code;
    switch (code) {
        case ec::GOOD:
            if (r.has_error_text) return "good by its exit code, yet it reported errors";
            return r.passes.empty() ? "exit 0, but no pass was run" : "good";
        case ec::DATA_ERROR:  // also the library's 1 (message file, superuser)
            if (const char* failure = data_failure(r)) return failure;
            if (!data.empty() && data_subtest(r) == nullptr) return "data error of an unknown subtest (" + data + ")";
            return "message file unreadable, or not the superuser";
        case ec::SUBTEST_FAILED:
            if (const char* failure = data_failure(r)) return failure;
            if (fatal == msg::BIND_FAILED) return "binding to the processor failed";
            if (fatal == msg::NO_TOOL_LIST) return "no tool list to check";
            return "CUC pass not completed (a tool runner failed)";
        case ec::SYSCALL:
            // The lock shares the work files' message, with its own path.
            if (fatal == msg::WORK_FILE && r.first_error.find(std::string(zarvel::LOCK_DIR) + "/") != std::string::npos)
                return std::string("lock cannot be made (") + zarvel::LOCK_DIR + ")";
            if (fatal == msg::PATTERN_OPEN || fatal == msg::PATTERN_ALLOC || fatal == msg::PATTERN_WRITE ||
                fatal == msg::WORK_FILE)
                return "work file cannot be made (/tmp)";
            if (fatal == msg::WORK_DIR_UNSAFE) return "/tmp is not safe for work files";
            return "a system call failed";
        case ec::TOOL: return "tool failure";
        case ec::REFUSED:
            if (fatal == msg::NOT_SUPERUSER) return "not the superuser";
            if (fatal == msg::BIND_FAILED) return "processor refused, or not bound";
            if (fatal == msg::TOOL_MISSING) return "tool missing";
            if (fatal == msg::UNDER_TEST) return "processor under test by another run";
            return "not root, processor refused, not bound, or tool missing";
        case ec::BAD_SUBOPTION: return "bad sub-option value";
        case ls::ERRORS: return data.empty() ? "errors counted" : "errors counted (" + data + " data error)";
        case ls::INVALID_ARGUMENT: return "invalid argument, or test mode not supported";
        case ls::UNDELIVERED: return "message line not delivered";
        case ls::SIGNALLED: return "stopped by SIGHUP or SIGINT";
        case ls::exit_byte(ls::NUMBER_TOO_LARGE): return "message file: number too large";
        case ls::exit_byte(ls::NO_MEMORY): return "out of memory";
        case ls::exit_byte(ls::REPLY_QUEUE_SETUP): return "reply queue set-up failed";
        case ls::exit_byte(ls::REPLY_QUEUE_STATUS): return "reply queue status failed";
        case ls::exit_byte(ls::MSGFILE_NO_MEMORY): return "out of memory reading the message file";
        case 126: return "zarvel cannot be run";
        case 127: return "zarvel not found";
        default: break;
    }
    if (fault_exit(code)) return "hardware fault signal " + signal_text(code - ls::FAULT_BASE);
    return "exit code not in the table";
}

// The exit codes that bear out a recorded data error. With another code, such as SYSCALL, the
// record alone does not make the round a data difference.
bool data_exit(int code) { return code == ec::DATA_ERROR || code == ec::SUBTEST_FAILED || code == ls::ERRORS; }

Evidence evidence_of(Outcome o) { return outcome_facts(o).evidence; }

bool is_fault(Outcome o) { return evidence_of(o) != Evidence::none; }

}  // namespace

const OutcomeFacts& outcome_facts(Outcome o) {
    for (const OutcomeFacts& f : outcomes)
        if (f.outcome == o) return f;
    for (const OutcomeFacts& f : outcomes)
        if (f.outcome == Outcome::not_run) return f;
    return outcomes[0];
}

const char* outcome_text(Outcome o) { return outcome_facts(o).text; }

// sigabbrev_np() is a GNU extension that gives the name without "SIG", or null for a number it has
// no name for: 9 becomes "SIGKILL", 200 becomes "signal 200".
std::string signal_text(int sig) {
    const char* name = sigabbrev_np(sig);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(sig);
}

namespace {

Outcome outcome_by_code(const Round& r) {
    if (r.hung) return Outcome::hung;
    // A record from another processor: this one was not the one tested.
    if (r.elsewhere > 0) return Outcome::cannot_test;
    if (r.term_signal != 0) return r.interrupted ? Outcome::cannot_test : Outcome::crashed;
    if (!r.data_error_subtest.empty() && data_exit(r.exit_code))
        return data_subtest(r) != nullptr && data_subtest(r)->kind == zarvel::subtest_kind::zero_register
                   ? Outcome::zero_register
                   : Outcome::data;
    if (r.exit_code == ec::GOOD && r.has_error_text) return Outcome::crashed;
    // A good end with no pass run has tested nothing.
    if (r.exit_code == ec::GOOD) return r.passes.empty() ? Outcome::cannot_test : Outcome::good;
    if (r.interrupted) return Outcome::cannot_test;
    switch (r.exit_code) {
        case ec::TOOL: return Outcome::crashed;
        case ec::SUBTEST_FAILED:
            return r.first_fatal_id == msg::BIND_FAILED || r.first_fatal_id == msg::NO_TOOL_LIST ? Outcome::cannot_test
                                                                                                 : Outcome::crashed;
        case ls::ERRORS: return Outcome::crashed;
        default: break;
    }
    if (fault_exit(r.exit_code)) return Outcome::crashed;
    return Outcome::cannot_test;
}

}  // namespace

Outcome outcome_of(const Round& r) {
    if (!ended(r)) return Outcome::not_run;
    // A retest ended by the limit, a job or a signal tells nothing either
    // way: it did not run.
    if (r.retest && (!r.cancelled.empty() || r.interrupted)) return Outcome::not_run;
    // Ended by the sweep's caller (a job started): tested nothing.
    if (!r.cancelled.empty()) return Outcome::cannot_test;
    if (r.starved) return Outcome::starved;
    const Outcome o = outcome_by_code(r);
    // A failure the host explains is the host's: a crash, a tool failure,
    // a work file or memory it could not have. A data difference stays
    // evidence.
    const bool host_can_explain =
        o == Outcome::crashed ||
        (o == Outcome::cannot_test && !r.interrupted && r.elsewhere == 0 &&
         (r.exit_code == ec::SYSCALL || r.exit_code == ls::exit_byte(ls::NO_MEMORY) ||
          r.exit_code == ls::exit_byte(ls::MSGFILE_NO_MEMORY)));
    if (host_can_explain && host_trouble_of(r) != HostTrouble::none) return Outcome::host;
    return o;
}

std::string exit_meaning(const Round& r, double timeout) {
    if (!ended(r)) return r.start_error.empty() ? "not started" : r.start_error;
    if (!r.cancelled.empty()) return r.cancelled;
    if (r.hung) {
        char buf[64];
        snprintf(buf, sizeof buf, "hung: no progress for %g s, ended", timeout);
        return buf;
    }
    if (r.starved) {
        char buf[128];
        snprintf(buf, sizeof buf, "starved: ended after %.1f s, %.1f s of them waiting for the processor", r.ended - r.started,
                 r.waited);
        return buf;
    }
    if (r.term_signal != 0) return "killed by " + signal_text(r.term_signal);
    std::string meaning = code_meaning(r);
    if (r.elsewhere > 0) meaning += ", but ran on processor " + std::to_string(r.other_processor);
    return meaning;
}

std::string exit_text(const Round& r) {
    if (!ended(r)) return "-";
    // The signal goes first, since the exit code describes only a round that exited by itself.
    if (r.term_signal != 0) return signal_text(r.term_signal);
    return std::to_string(r.exit_code);
}

bool round_passed(const Round& r) { return outcome_of(r) == Outcome::good; }

bool end_passed(const Round& r) {
    return ended(r) && !r.hung && !r.starved && r.term_signal == 0 && r.exit_code == ec::GOOD;
}

const ClassFacts& class_facts(Class c) {
    for (const ClassFacts& f : classes)
        if (f.cls == c) return f;
    for (const ClassFacts& f : classes)
        if (f.cls == Class::not_tested) return f;
    return classes[0];
}

const char* class_name(Class c) { return class_facts(c).word; }

const ClassFacts* class_by_word(std::string_view word) {
    for (const ClassFacts& f : classes)
        if (word == f.word) return &f;
    return nullptr;
}

size_t ClassCounts::operator[](Class c) const { return n[&class_facts(c) - classes]; }

ClassCounts count_classes(const std::vector<Verdict>& verdicts) {
    ClassCounts counts;
    for (const Verdict& v : verdicts) ++counts.n[&class_facts(v.cls) - classes];
    return counts;
}

namespace {

// A processor's deciding round: its first round of the sweep that did not
// pass (or its last), with what it showed.
struct Seen {
    Outcome outcome = Outcome::not_run;
    std::string meaning;
    size_t round = 0;
};

// What the processors tested showed, taken together.
struct Tally {
    size_t tested = 0, good = 0, data = 0, starved = 0;
    bool same_failure = false;  // every processor tested (two or more) hung or crashed alike
};

Seen deciding_round(const Processor& p, double timeout) {
    Seen s;
    s.round = p.rounds.size();
    for (size_t k = 0; k < p.rounds.size(); ++k) {
        if (p.rounds[k].retest) break;
        s.round = k;
        s.outcome = outcome_of(p.rounds[k]);
        if (s.outcome != Outcome::good) break;
    }
    s.meaning = s.round < p.rounds.size() ? exit_meaning(p.rounds[s.round], timeout) : "not started";
    return s;
}

Tally tally(const std::vector<Seen>& seen) {
    Tally t;
    for (const Seen& s : seen) {
        if (outcome_facts(s.outcome).tested) ++t.tested;
        if (s.outcome == Outcome::good) ++t.good;
        if (s.outcome == Outcome::starved) ++t.starved;
        if (evidence_of(s.outcome) == Evidence::data) ++t.data;
    }
    // Hangs and crashes that every processor tested shows alike.
    const size_t failed = t.tested - t.good - t.data;
    const std::string* first_failure = nullptr;
    t.same_failure = failed >= 2 && failed == t.tested;
    for (const Seen& s : seen) {
        if (evidence_of(s.outcome) != Evidence::failure) continue;
        if (first_failure == nullptr) first_failure = &s.meaning;
        t.same_failure = t.same_failure && s.meaning == *first_failure;
    }
    return t;
}

void not_tested(Verdict& v, std::string reason, bool host = false) {
    v.cls = Class::not_tested;
    v.name = class_name(Class::not_tested);
    v.reason = std::move(reason);
    v.host = host;
}

// The verdict by the deciding round alone, weighed against the others.
void first_verdict(Verdict& v, const Processor& p, const Seen& s, const Tally& t) {
    v.round = s.round;
    switch (evidence_of(s.outcome)) {
        case Evidence::data:
            v.cls = Class::fault;
            v.name = outcome_text(s.outcome);
            v.reason = s.meaning;
            if (t.tested >= 2 && t.data == t.tested) {
                v.host = true;
                v.name += " (host)";
                v.reason += "; a data difference on every processor tested points at the host (memory, "
                            "tools), not at this processor";
            }
            return;
        case Evidence::failure:
            // A processor starved by load still made progress, so the
            // host's tools work: beside it a hang is the processor's.
            if (t.good > 0 || (s.outcome == Outcome::hung && t.starved > 0)) {
                v.cls = Class::fault;
                v.name = outcome_text(s.outcome);
                v.reason = s.meaning + (t.good > 0 ? ", while other processors did fine"
                                                   : ", while other processors, starved by load, progressed");
            } else {
                not_tested(v,
                           t.same_failure ? s.meaning + ": the same failure on every processor tested, the host's"
                                          : s.meaning + "; no processor did fine, so it cannot be told from a "
                                                        "fault of the host",
                           t.same_failure);
            }
            return;
        case Evidence::none: break;
    }
    if (s.outcome == Outcome::good) {
        v.cls = Class::good;
        v.name = class_name(Class::good);
        v.reason = "every round passed";
        if (p.kernel_count > 0) {
            v.name = "good, but the kernel logged hardware errors";
            v.reason += "; the kernel logged " + std::to_string(p.kernel_count) + " hardware-error line" +
                        (p.kernel_count == 1 ? "" : "s") + " naming it";
        }
    } else if (s.outcome == Outcome::starved) {
        // At its cap while still progressing: starved when it waited for
        // its processor a good part of the time, else too slow.
        const Round& r = p.rounds[s.round];
        not_tested(v, r.waited * 4 >= r.ended - r.started ? "starved by other load on cpu " + std::to_string(p.cpu)
                                                          : "too slow: still progressing at its cap, not hung");
    } else if (s.outcome == Outcome::host) {
        not_tested(v, host_reason(p.rounds[s.round]), true);
    } else {
        // Not started for want of processes or memory: the host's.
        not_tested(v, s.meaning, s.round < p.rounds.size() && p.rounds[s.round].host_start);
    }
}

// A fault of the processor's own, weighed by its retests. Retests that
// told nothing (not started for lack of time, ended by the limit, a job or
// a signal, starved) count neither way.
void weigh_retests(Verdict& v, const Processor& p, const Seen& s, double timeout) {
    if (v.cls != Class::fault || v.host) return;
    const Round* cut = nullptr;
    bool no_time = false;
    for (const Round& r : p.rounds) {
        if (!r.retest) continue;
        ++v.retests;
        const Outcome o = outcome_of(r);
        if (is_fault(o)) ++v.repeated;
        if (outcome_facts(o).tested) continue;
        ++v.unsure;
        no_time = no_time || r.start_error == not_retested_text;
        if (cut == nullptr && ended(r)) cut = &r;
    }
    if (v.retests == 0) return;
    const unsigned told = v.retests - v.unsure;
    const bool data = evidence_of(s.outcome) == Evidence::data;
    if (told == 0 && !data) {
        // Found once and never retested: a suspicion, not yet a fault.
        not_tested(v, no_time || cut == nullptr
                          ? std::string(not_retested_text) + "; " + s.meaning
                          : "not run: its retest was ended (" + exit_meaning(*cut, timeout) + "); " + s.meaning);
        return;
    }
    if (told > 0 && v.repeated == 0 && !data) {
        // A hang or a crash that never came back is no evidence against
        // the processor; a data difference always is.
        not_tested(v, std::string(s.outcome == Outcome::hung ? "a hang" : "a crash") + " that did not come back in " +
                          std::to_string(told) + " retest" + (told == 1 ? "" : "s"));
        return;
    }
    if (told > 0)
        v.name += v.repeated == told ? ", confirmed"
                                     : ", intermittent (" + std::to_string(v.repeated) + " of " +
                                           std::to_string(told) + ")";
    if (v.unsure > 0)
        v.reason += "; " + std::to_string(v.unsure) + " of " + std::to_string(v.retests) + " retests " +
                    (no_time ? "not started: no time left" : "not run");
}

}  // namespace

std::vector<Verdict> decide(const std::vector<Processor>& all, double timeout) {
    std::vector<Seen> seen;
    seen.reserve(all.size());
    for (const Processor& p : all) seen.push_back(deciding_round(p, timeout));
    const Tally t = tally(seen);
    std::vector<Verdict> out(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        first_verdict(out[i], all[i], seen[i], t);
        weigh_retests(out[i], all[i], seen[i], timeout);
    }
    return out;
}

int sweep_status(const std::vector<Verdict>& verdicts, int stop_signal) {
    if (stop_signal != 0) return 128 + stop_signal;
    const ClassFacts* worst = &class_facts(Class::good);
    for (const Verdict& v : verdicts)
        if (const ClassFacts& f = class_facts(v.cls); f.rank > worst->rank) worst = &f;
    return worst->exit_status;
}

}  // namespace tolmk

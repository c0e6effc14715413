// What the health check knows of its node, kept between runs in
// /var/lib/zarvel/healthcheck.state (root only, replaced atomically): the
// newest verdict per processor with its time and evidence, the newest good
// and fault verdicts, the fault on record (a fault stays on record, however
// many clean sweeps follow, until an operator clears it: --clear), the
// clean sweeps since it (the evidence read before clearing), the clears,
// the last sweep that ran to its end, and the drain this check caused. Every sweep any mode runs
// records here, so the gate, a restarted slurmd and the metrics act on what
// is known. Parsing and formatting are pure; a line that cannot be read is
// left out, never guessed at.
#ifndef TOLMK_HEALTHCHECK_STATE_H
#define TOLMK_HEALTHCHECK_STATE_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/command.h"

namespace tolmk::healthcheck {

struct CpuRecord {
    double good = 0;          // time of its newest good verdict (Unix time; 0: none)
    double fault = 0;         // time of its newest fault
    std::string fault_text;   // that fault's verdict and evidence
    std::string last_class = "not tested";  // newest verdict: a class's word (verdict.h)
    double last = 0;
    std::string last_text;    // its verdict and reason
    unsigned long rounds = 0;  // of its newest sweep
    unsigned long kernel = 0;  // hardware-error lines naming it in its newest sweep
    std::map<std::string, long> passes;  // per subtest, in its newest sweep
    // The fault on record: its class ("data", "zero-register", "hang",
    // "crash"), when it was first found since the last clear, the newest
    // good verdict before it (the jobs since then may have been affected),
    // and the good verdicts since it.
    std::string fault_class;
    double since = 0;
    double good_before = 0;
    unsigned long clean = 0;
    double cleared = 0;  // the last --clear of this processor

    bool faulty() const { return fault > 0 && fault > cleared; }
};

// One --clear: when, by whom, which processors.
struct ClearRecord {
    double at = 0;
    std::string who;
    std::string cpus;
};
constexpr size_t max_clears = 20;

// The class of a fault from its verdict's text ("data error, confirmed:
// ...", "hung: ..."): "data", "zero-register", "hang" or "crash".
std::string fault_class_of(std::string_view verdict_text);

struct SweepRecord {
    double end = 0;       // 0: no sweep has run to its end
    double duration = 0;
    int status = 0;
    bool host_fault = false;
    ClassCounts counts;   // processors per class
    std::string sandbox;  // where it ran: "private" or "host"; empty: not known
};

struct State {
    std::map<int, CpuRecord> cpus;
    SweepRecord sweep;        // the last sweep that ran to its end
    double drained = 0;       // when this check drained the node (0: not drained by it)
    std::string drain_reason;
    std::string noted;        // the last note the gate made once (not at every call)
    double last_run = 0;      // the last run of the health check, any mode
    int last_exit = 0;
    std::vector<ClearRecord> clears;  // the newest max_clears, oldest first

    std::vector<int> faulty() const;
    // Newest conclusive verdict (good or fault) of any processor; 0 none.
    double newest_verdict() const;
};

std::string format_state(const State& s);
State parse_state(std::string_view text);

// Whether a sweep started by the gate or the timer (--when-due) is due at
// now: no sweep has run to its end yet, the last one ended every seconds
// ago or more (or in the future: a clock set back), or the node carries a
// drain of ours (a repaired node is re-tested).
bool sweep_due(const State& s, double now, unsigned long every, bool our_drain);

// A data error found while the sweep runs (SweepHooks): on record at once,
// at t; before keeps the processor's record as it was, for record_sweep.
void record_found(State& s, const FoundFault& f, double t, std::map<int, CpuRecord>& before);

// Takes a sweep's verdicts into the record: every processor swept gets its
// newest verdict; good and fault times move only forward. A sweep that
// ran to its end (not cancelled, not interrupted) becomes the last sweep.
// A processor found mid-sweep (found_before) whose verdict is no fault
// after all (a later record showed it ran elsewhere) keeps only the fault
// it had on record before.
void record_sweep(State& s, const SweepResult& r, const std::map<int, CpuRecord>& found_before = {});

// Takes the faults of the given processors off the record at t (an
// operator's --clear, by who); the processors that had none are left out
// of the clear and returned in skipped.
void clear_faults(State& s, const std::vector<int>& cpus, double t, const std::string& who, std::vector<int>& skipped);

constexpr const char* state_file = "healthcheck.state";

// The state file in dir: read (an absent file is an empty state; a file
// that is not root's alone is refused). The directory made 0700 when
// missing and checked to be root's alone. The file written atomically at
// file (the caller's held directory, trust.h). False with the reason.
bool load_state(const std::string& dir, State& s, std::string& error);
// A number read back from one of the check's records (a time, a count):
// decimal, not negative, nothing else in t. False when it is not one.
bool record_number(const std::string& t, double& out);
bool state_directory(const std::string& dir, std::string& error);
bool save_state(const std::string& file, const State& s, std::string& error);

}  // namespace tolmk::healthcheck

#endif

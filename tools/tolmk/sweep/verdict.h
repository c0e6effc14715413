// The verdict rules: what one round shows (its outcome), and what the
// sweep makes of a processor from its rounds, the other processors'
// rounds and its retests. Pure functions over the facts of round.h.
//
// A processor ends in one of three classes:
//   good        every round passed;
//   fault       a data difference or a zero-register error; or a hang or a
//               crash on it while some other processor did fine;
//   not tested  the instance could not test it (not root, tool missing,
//               work-file or /tmp problem, processor refused or absent,
//               interrupted); the host failed it (no space, no memory, a
//               limit: host_evidence.h); other load starved it to its cap
//               (deadline.h); it hung or crashed like every other
//               processor tested, which points at the host; its hang or
//               crash did not come back in any retest; or it was found
//               once and could not be retested (not retested: no time
//               left; not run: its retest was ended by the limit, a job or
//               a signal); or its instance could not be started for want
//               of processes or memory (host: no more processes; host:
//               not enough memory for size=...).
// A data difference on every processor tested (two or more) is still a
// fault, but the verdict names the host, not each processor.
#ifndef TOLMK_SWEEP_VERDICT_H
#define TOLMK_SWEEP_VERDICT_H

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

#include "round.h"

namespace tolmk {

// What one round shows.
enum class Outcome {
    good,
    data,           // CUC data difference
    zero_register,  // g0 read non-zero
    hung,           // outlived its timeout
    crashed,        // ended by a signal, a fault signal, a tool or runner failure
    starved,        // ended at its cap, waiting for a processor busy with other work
    host,           // failed by host trouble (host_evidence.h)
    cannot_test,    // could not test the processor
    not_run,        // never ran (or not yet)
};

// What an outcome is evidence of: nothing against the processor, a data
// difference (always evidence), or a failure (a hang or a crash, evidence
// only while other processors did fine).
enum class Evidence { none, data, failure };

struct OutcomeFacts {
    Outcome outcome;
    const char* text;   // the verdict's name and the table's words
    bool tested;        // the round tested the processor (passed or showed a fault)
    Evidence evidence;
};

// Every outcome, once.
inline constexpr OutcomeFacts outcomes[] = {
    {Outcome::good, "good", true, Evidence::none},
    {Outcome::data, "data error", true, Evidence::data},
    {Outcome::zero_register, "zero-register error", true, Evidence::data},
    {Outcome::hung, "hung", true, Evidence::failure},
    {Outcome::crashed, "crashed", true, Evidence::failure},
    {Outcome::starved, "starved", false, Evidence::none},
    {Outcome::host, "host trouble", false, Evidence::none},
    {Outcome::cannot_test, "cannot test", false, Evidence::none},
    {Outcome::not_run, "not run", false, Evidence::none},
};

// The row of an outcome; an outcome missing from the table is "not run".
const OutcomeFacts& outcome_facts(Outcome o);

Outcome outcome_of(const Round& r);
// Why a retest did not start: it could not have ended within the time the
// sweep has (SweepOptions::limit, SweepHooks::limit_at).
constexpr const char* not_retested_text = "not retested: no time left";
// The outcome's text (outcomes).
const char* outcome_text(Outcome o);
// A round passed: it tested the processor and showed nothing against it
// (its outcome is good). Needs all its records.
bool round_passed(const Round& r);
// What the round's end alone says: it exited 0, not hung, starved or
// killed. All the sweep knows when it reaps the round (its last records may
// come later), so whether the next round starts goes by this; round_passed
// implies it.
bool end_passed(const Round& r);
// The round's exit code (or end) in words, made more precise by its records
// where the code alone has several meanings.
std::string exit_meaning(const Round& r, double timeout);
// "0", "SIGKILL" or "-".
std::string exit_text(const Round& r);
std::string signal_text(int sig);

enum class Class { good, fault, not_tested };

struct ClassFacts {
    Class cls;
    const char* word;  // the table, the processor's JSON "class", the state file: "not tested"
    const char* key;   // the JSON summary's count, the metric's class label: "not_tested"
    bool tested;       // zarvel_cpu_tested 1
    int exit_status;   // the sweep's exit status when this is the worst class
    int rank;          // which class's exit status wins: the highest present
};

// Every verdict class, once, in the order the outputs list them.
inline constexpr ClassFacts classes[] = {
    {Class::good, "good", "good", true, 0, 0},
    {Class::fault, "fault", "fault", true, 1, 2},
    {Class::not_tested, "not tested", "not_tested", false, 2, 1},
};
inline constexpr size_t class_count = sizeof classes / sizeof classes[0];

// Why a processor is not tested, in the words of the sweep's help (one row
// per cause; a new way to end not tested adds its row).
inline constexpr const char* not_tested_causes[] = {
    "the instance could not test it (not root, tool missing, work-file or /tmp problem, processor refused or "
    "absent, interrupted, or a job started)",
    "the host failed it (no space, no memory, a limit)",
    "other load starved it to its cap, or it was too slow (still progressing at its cap, not hung)",
    "it hung or crashed like every other processor tested, which is the host's failure",
    "it hung or crashed and no processor did fine, so it cannot be told from a fault of the host",
    "its hang or crash did not come back in any retest",
    "a retest could not end within the time left (\"not retested: no time left\")",
    "a retest was cut short by the limit, a job or a signal (\"not run\")",
    "no process or thread could be made for it (\"host: no more processes\")",
    "the memory could not hold its instance (\"host: not enough memory for size=...\")",
};

// The row of a class (a class missing from the table is a programming
// error; it gets the row of "not tested").
const ClassFacts& class_facts(Class c);
const char* class_name(Class c);  // its word
// The class of a word read back (a state file, a record), or none: a word
// the table lacks is unknown, never guessed at.
const ClassFacts* class_by_word(std::string_view word);

// Processors per class, in the table's order.
struct ClassCounts {
    size_t n[class_count] = {};
    size_t operator[](Class c) const;
};

struct Verdict {
    Class cls = Class::not_tested;
    std::string name;      // "good", "data error", "hung", "not tested", ... with retest and host notes
    std::string reason;    // why, in words
    bool host = false;     // the evidence points at the host, not this processor
    size_t round = 0;      // index of the deciding round (the first that did not pass); rounds.size() for none
    unsigned retests = 0;  // retest rounds run
    unsigned repeated = 0; // of those, the ones that showed a fault again
    unsigned unsure = 0;   // of those, the ones that told nothing (not started, not run, starved)
};

// The verdicts of all processors, in order. The rounds of a processor stop
// at its first failure, so its deciding round is its first that did not
// pass, or its last.
std::vector<Verdict> decide(const std::vector<Processor>& all, double timeout);

ClassCounts count_classes(const std::vector<Verdict>& verdicts);

// The exit status: 128 + signal when interrupted; else that of the
// highest-ranked class present (classes): 1 with a fault, 2 with a
// processor not tested, 0 when every processor is good.
int sweep_status(const std::vector<Verdict>& verdicts, int stop_signal);

}  // namespace tolmk

#endif

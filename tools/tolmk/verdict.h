// What the sweep knows of one instance, what it makes of it, and how it
// shows it: the progress line, the verdict, the exit code's meaning, the
// table row and the JSON objects. Plain data and pure functions; the
// sweep (sweep.cpp) fills the facts in as records arrive and instances end.
#ifndef TOLMK_VERDICT_H
#define TOLMK_VERDICT_H

#include <stdint.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "headed.h"
#include "listing.h"

namespace tolmk {

struct Passes {
    std::string subtest;
    long asked = -1;  // -1: not known
    long done = 0;
};

struct Instance {
    int processor = -1;
    int number = 0;  // the -w value, from 1

    enum class State { waiting, running, ended, not_started };
    State state = State::waiting;
    pid_t pid = -1;
    int exit_code = -1;    // when it exited
    int term_signal = 0;   // when a signal ended it
    std::string start_error;  // why it was not started (not for an interrupted sweep)

    // From its records.
    uint64_t records = 0;
    uint64_t elsewhere = 0;       // records whose line shows another processor
    int other_processor = -1;     // the last such processor
    std::vector<Passes> passes;   // in the order the subtests began
    bool fatal_record = false;
    long first_fatal_id = -1;
    std::string data_error_subtest;  // subtest of the first data error (message 6001), or empty
    std::string first_error;         // text of the first ERROR or FATAL record
    bool has_error_text = false;
    std::string first_output;        // its first line of standard output or error

    // After it ended.
    std::optional<Miscompare> miscompare;
    std::string listing;            // path of the comparison listing read
    std::string miscompare_note;    // why there is no summary, or what else is off
    std::vector<std::string> kept;  // work files left in place
};

enum class Verdict { good, data_error, fatal, not_run };

// Message ids of zarvel that the sweep reads.
constexpr long msg_subtest_start = 3;  // "Running %d passes of subtest %s %s."
constexpr long msg_pass_good = 13;
constexpr long msg_pass_failed = 14;
constexpr long msg_data_error = 6001;  // ERROR: the data read back differs

// Takes one record of the instance (type word and its parsed line).
void note_record(Instance& in, int64_t type, const Headed& line);

Verdict verdict_of(const Instance& in);
const char* verdict_name(Verdict v);
// The exit code's meaning, made more precise by the records where the code
// alone has several.
std::string exit_meaning(const Instance& in);
// "0", "SIGKILL" or "-".
std::string exit_text(const Instance& in);
// "CUC 2/10 g0 0/10", "-" before any subtest began.
std::string passes_text(const Instance& in);
// The progress line: "cpu 3: CUC 2/10", "cpu 3: waiting", ...
std::string progress_text(const Instance& in);

// The verdict table with its detail lines, and the last line naming the
// failing processors (or saying that every processor passed).
struct SweepCounts {
    uint64_t records = 0;
    uint64_t unattributed = 0;
    bool interrupted = false;
};
std::string verdict_table(const std::vector<Instance>& all, const SweepCounts& counts);

// The JSON verdict object of the instance, and the closing summary object.
std::string verdict_json(const Instance& in);
std::string summary_json(const std::vector<Instance>& all, const SweepCounts& counts, int exit_status);

// The exit status of the sweep: 0 all good, 1 data errors only, 2 any fatal
// or not run (an interrupted sweep ends with 128 + signal instead).
int sweep_status(const std::vector<Instance>& all);

}  // namespace tolmk

#endif

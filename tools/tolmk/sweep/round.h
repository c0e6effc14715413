// What the sweep knows of each processor and of each zarvel run on it (a
// round): plain data, filled in by the record attribution (attribution.h)
// as records arrive and by the orchestration (orchestration.h) as rounds start and
// end; read by the verdict rules, the table, the JSON objects and the
// metrics.
#ifndef TOLMK_SWEEP_ROUND_H
#define TOLMK_SWEEP_ROUND_H

#include <stdint.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "listing.h"

namespace tolmk {

// Trouble of the host that a round showed (host_evidence.h).
enum class HostTrouble { none, no_space, quota, no_memory, files, processes, file_size };

struct Passes {
    std::string subtest;
    long asked = -1;  // -1: not known
    long done = 0;
};

// One run of zarvel on one processor.
struct Round {
    int number = 0;        // its instance number (-w), from 1
    size_t index = 0;      // its place among its processor's rounds, from 0
    bool retest = false;   // run alone, after the sweep found a fault

    // starting: handed to a starter, its pid not known yet.
    enum class State { waiting, starting, running, ended, not_started };
    State state = State::waiting;
    pid_t pid = -1;
    int exit_code = -1;        // when it exited
    int term_signal = 0;       // when a signal ended it
    bool hung = false;         // the sweep ended it at its timeout
    bool starved = false;      // the sweep ended it at the cap, starved by other load (deadline.h)
    double waited = 0;         // seconds its deadline was moved for waiting on a busy processor
    double stalled = 0;        // seconds it waited while its processor ran nothing else
    bool interrupted = false;  // the sweep passed a stop signal on to it
    std::string cancelled;     // why the sweep's caller ended it (SweepHooks), or empty
    std::string start_error;   // why it was not started
    bool host_start = false;   // not started for want of the host's processes or memory
    double started = 0;        // seconds from the start of the sweep
    double ended = 0;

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
    std::string last_record;         // text of its last record
    std::string first_output;        // its first line of standard output or error

    // What its output, its records or the work directory right after it
    // told of the host, and the line that told it.
    HostTrouble host = HostTrouble::none;
    std::string host_told;
};

// A line of the kernel log that names a hardware error.
struct KernelLine {
    int cpu = -1;  // the processor it names, -1 for none
    std::string text;
};

// A file as the sweep saw it: one that was replaced or written since is
// another.
struct FileId {
    char letter = 0;  // of the work file
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t ctime_ns = 0;
};

struct Processor {
    int cpu = -1;
    // The rounds held in full, in the order they ran, retests last: the
    // failures (the first few and the last), the latest rounds, the
    // retests. A round of the sweep that ended, once its records are all
    // in, is folded into the counts below (a passed one) or kept as a
    // failure, so that a long --duration holds a few rounds, not all.
    std::vector<Round> rounds;
    int first_instance = 0;         // the instance number of its first round, 0 for none
    size_t next_index = 0;          // the index its next round gets
    size_t settled = 0;             // rounds at the front of rounds that are kept failures
    size_t folded = 0;              // rounds that passed, folded and no longer held
    size_t failures_dropped = 0;    // failed rounds beyond max_failed_rounds, counted only
    uint64_t folded_records = 0;    // the records of the rounds folded
    std::vector<Passes> folded_passes;  // their passes, per subtest
    static constexpr size_t max_failed_rounds = 8;
    // The work files its last instance left, as they were when it ended:
    // the only ones the sweep reads, keeps or removes (work_files.h).
    std::vector<FileId> left;

    // Its work files, read after its rounds (work_files.h).
    std::optional<Miscompare> miscompare;
    std::string listing;            // path of the comparison listing read
    std::string note;               // why there is no summary, or what else is off
    std::vector<std::string> kept;  // work files left in place

    // Hardware-error lines of the kernel log naming it: the first few kept,
    // all counted.
    std::vector<KernelLine> kernel;
    uint64_t kernel_count = 0;
    static constexpr size_t max_kernel_lines = 5;

    // The instance number of its first round, 0 when it has none.
    int instance() const { return first_instance > 0 ? first_instance : rounds.empty() ? 0 : rounds.front().number; }

    // Rounds of the sweep (not retests) that ran to their end.
    size_t rounds_ended() const {
        size_t n = folded + failures_dropped;
        for (const Round& r : rounds)
            if (!r.retest && r.state == Round::State::ended) ++n;
        return n;
    }
};

}  // namespace tolmk

#endif

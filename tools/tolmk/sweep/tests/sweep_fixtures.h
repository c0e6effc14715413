// Rounds and processors for the sweep's unit tests, built from records as
// the attribution would take them.
#ifndef TOLMK_SWEEP_TESTS_FIXTURES_H
#define TOLMK_SWEEP_TESTS_FIXTURES_H

#include <stdint.h>

#include <vector>

#include "attribution.h"
#include "libtest/testinfo.h"
#include "round.h"

namespace sweep_fixtures {

struct Rec {
    int64_t type;
    const char* subtest;
    long id;
    const char* text;
    int processor = 3;
};

inline const Rec cuc_start = {VERBOSE, "CUC", 3, "\"Running 2 passes of subtest CUC (pass 1).\""};
inline const Rec cuc_pass = {VERBOSE, "CUC", 13, "\"Pass 1 good (pass 1).\""};
inline const Rec cuc_fail = {VERBOSE, "CUC", 14, "\"Pass 2 FAILED (pass 1).\""};
inline const Rec cuc_error = {ERROR, "CUC", 6001, "\"Data error in pass 2 on cpu-unit3.\""};
inline const Rec g0_error = {ERROR, "g0", 6001, "\"Data error in pass 1 on cpu-unit3.\""};

// A round on processor 3 that took the records and ended with code, or
// with signal sig.
inline tolmk::Round ended(std::vector<Rec> records, int code, int sig = 0) {
    tolmk::Round r;
    r.number = 1;
    r.state = tolmk::Round::State::ended;
    for (const Rec& rec : records) {
        tolmk::Headed h;
        h.subtest = rec.subtest;
        h.id = rec.id;
        h.text = rec.text;
        h.instance = 1;
        h.processor = rec.processor;
        tolmk::note_record(r, 3, rec.type, h);
    }
    if (sig != 0)
        r.term_signal = sig;
    else
        r.exit_code = code;
    return r;
}

// A processor with these rounds (the records above name processor 3, so
// the rounds are moved to whichever cpu is asked without counting them as
// elsewhere).
inline tolmk::Processor processor(int cpu, std::vector<tolmk::Round> rounds) {
    tolmk::Processor p;
    p.cpu = cpu;
    p.rounds = std::move(rounds);
    return p;
}

}  // namespace sweep_fixtures

#endif

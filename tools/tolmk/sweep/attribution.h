// Record attribution: which round of which processor a record of the
// kernel queue belongs to, and what it tells of that round.
//
// Every round has an instance number of its own, and zarvel writes it into
// the headed line ("zarvel.<k>" or "zarvel.<k>(P<n>)"), so a record finds
// its round whatever order the rounds end in. A record that is not a headed
// line of the test, or names a number the sweep did not give, is
// unattributed. Pure; not thread-safe (the sweep calls it under its lock).
#ifndef TOLMK_SWEEP_ATTRIBUTION_H
#define TOLMK_SWEEP_ATTRIBUTION_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libtest/kernel_protocol.h"
#include "round.h"

namespace tolmk {

using Headed = kernel_protocol::headed_line;

class Attribution {
public:
    explicit Attribution(std::string test) : test_(std::move(test)) {}

    // Gives the next instance number to round `round` of processor
    // `processor` (indexes into the sweep's processors and their rounds).
    int assign(size_t processor, size_t round);
    // The number of a round that was dropped before it started, or folded
    // into its processor's counts, names no round any more (the numbers
    // kept are those of the rounds the sweep still holds).
    void forget(int number);

    struct Where {
        bool found = false;
        size_t processor = 0;
        size_t round = 0;
        Headed line;  // the parsed line when headed
        bool headed = false;
    };
    // Where a record's text belongs.
    Where find(std::string_view text) const;

private:
    std::string test_;
    int last_ = 0;  // the last number given
    std::unordered_map<int, std::pair<size_t, size_t>> numbers_;  // instance number -> (processor, round)
};

// Takes one record of a round on processor cpu (type word and its parsed
// line).
void note_record(Round& round, int cpu, int64_t type, const Headed& line);
// The passes a record adds to a count of passes (a subtest starting: its
// passes asked; a pass ending: one done).
void count_passes(std::vector<Passes>& passes, const Headed& line);

// "CUC 2/10 g0 0/10" over the rounds given, "-" before any subtest began.
std::string passes_text(const std::vector<Passes>& passes);
// The passes of a processor's rounds added up per subtest, in the order
// the subtests first began (retests left out), the folded rounds' too.
std::vector<Passes> total_passes(const Processor& p);

// Folds the ended rounds of the sweep (not retests) before round index
// `before`, whose records are all in: one that passed into the
// processor's counts, one that failed kept in full (the first
// max_failed_rounds - 1 and the latest; those between are counted only).
// The rounds after them stay as they are. Returns the instance numbers
// of the rounds no longer held.
std::vector<int> fold_rounds(Processor& p, size_t before);

}  // namespace tolmk

#endif

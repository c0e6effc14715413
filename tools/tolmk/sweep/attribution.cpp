/*
 * Ties a kernel record to its round by the instance number in the headed line, then adds what the
 * record says to that round. assign() gives the number, find() looks it up and note_record()
 * updates counts and first errors. fold_rounds() later moves totals of ended rounds into the
 * processor, where total_passes() joins them with the rounds still held.
 */
#include "attribution.h"

#include <stdint.h>

#include <charconv>
#include <cstddef>

#include "host_evidence.h"
#include "verdict.h"
#include "libtest/testinfo.h"
#include "zarvel/facts.h"

namespace tolmk {

namespace {

// The first decimal number in a text, or -1.
long first_number(std::string_view text) {
    size_t at = text.find_first_of("0123456789");
    if (at == std::string_view::npos) return -1;
    long v = -1;
    std::from_chars_result r = std::from_chars(text.data() + at, text.data() + text.size(), v);
    // A number too large for long fails in from_chars; that and anything above 1000000000 count as
    // no number.
    return r.ec == std::errc() && v <= 1000000000L ? v : -1;
}

// Adding an entry may move the others, so a returned reference holds only until the next call that
// adds one.
Passes& passes_of(std::vector<Passes>& all, const std::string& subtest) {
    for (Passes& p : all)
        if (p.subtest == subtest) return p;
    all.push_back({subtest, -1, 0});
    return all.back();
}

}  // namespace

int Attribution::assign(size_t processor, size_t round) {
    // Numbers start at 1 and are not reused, so a late record of a forgotten round finds nothing
    // instead of another round.
    numbers_[++last_] = {processor, round};
    return last_;
}

void Attribution::forget(int number) { numbers_.erase(number); }

Attribution::Where Attribution::find(std::string_view text) const {
    Where w;
    w.headed = kernel_protocol::parse_headed_line(text, test_, w.line);
    if (!w.headed || w.line.instance < 1) return w;
    auto it = numbers_.find(static_cast<int>(w.line.instance));
    if (it == numbers_.end()) return w;
    w.found = true;
    w.processor = it->second.first;
    w.round = it->second.second;
    return w;
}

void note_record(Round& in, int cpu, int64_t type, const Headed& line) {
    ++in.records;
    in.last_record = line.text;
    if (line.processor >= 0 && line.processor != cpu) {
        ++in.elsewhere;
        in.other_processor = line.processor;
    }
    count_passes(in.passes, line);
    if (type == FATAL) {
        if (!in.fatal_record) in.first_fatal_id = line.id;
        in.fatal_record = true;
    }
    // The "?" keeps the field non-empty, so a later data error cannot replace the first.
    if (type == ERROR && line.id == zarvel::msg::DATA_ERROR && in.data_error_subtest.empty())
        in.data_error_subtest = line.subtest.empty() ? "?" : line.subtest;
    if ((type == FATAL || type == ERROR) && !in.has_error_text) {
        in.first_error = line.text;
        in.has_error_text = true;
    }
    // zarvel's failures give their errno's text.
    if (type == FATAL || type == ERROR) note_host_line(in, line.text);
}

void count_passes(std::vector<Passes>& passes, const Headed& line) {
    if (line.subtest.empty()) return;
    if (line.id == zarvel::msg::RUNNING) {
        Passes& p = passes_of(passes, line.subtest);
        long asked = first_number(line.text);
        // -1 means nothing asked yet and must not enter the sum: a first 10 gives 10, not 9, and a
        // second 10 gives 20.
        if (asked >= 0) p.asked = (p.asked < 0 ? 0 : p.asked) + asked;
    }
    if (line.id == zarvel::msg::PASS_GOOD || line.id == zarvel::msg::PASS_FAILED) ++passes_of(passes, line.subtest).done;
}

std::string passes_text(const std::vector<Passes>& passes) {
    std::string s;
    for (const Passes& p : passes) {
        if (!s.empty()) s += ' ';
        s += p.subtest + ' ' + std::to_string(p.done) + '/' + (p.asked >= 0 ? std::to_string(p.asked) : "?");
    }
    return s.empty() ? "-" : s;
}

namespace {

void add_passes(std::vector<Passes>& all, const std::vector<Passes>& more) {
    for (const Passes& one : more) {
        Passes& sum = passes_of(all, one.subtest);
        sum.done += one.done;
        if (one.asked >= 0) sum.asked = (sum.asked < 0 ? 0 : sum.asked) + one.asked;
    }
}

}  // namespace

std::vector<Passes> total_passes(const Processor& p) {
    std::vector<Passes> all = p.folded_passes;
    for (const Round& r : p.rounds)
        if (!r.retest) add_passes(all, r.passes);
    return all;
}

std::vector<int> fold_rounds(Processor& p, size_t before) {
    std::vector<int> gone;
    auto drop = [&](size_t at) {
        const Round& r = p.rounds[at];
        p.folded_records += r.records;
        add_passes(p.folded_passes, r.passes);
        gone.push_back(r.number);
        p.rounds.erase(p.rounds.begin() + static_cast<std::ptrdiff_t>(at));
    };
    while (p.settled < p.rounds.size()) {
        const Round& r = p.rounds[p.settled];
        // Stops at the first round that cannot be folded, even if later ones have ended, so rounds
        // are settled in order.
        if (r.retest || r.state != Round::State::ended || r.index >= before) break;
        if (outcome_of(r) == Outcome::good) {
            ++p.folded;
            drop(p.settled);
        } else if (p.settled < Processor::max_failed_rounds) {
            ++p.settled;
        } else {
            // The latest failure takes the place of the one kept before it,
            // which is counted only.
            ++p.failures_dropped;
            // With a limit of 2 and failures A, B, C: A and B raise settled to 2, then C drops B
            // at position 1 and slides into its place. settled stays 2 and already points past C.
            drop(p.settled - 1);
        }
    }
    return gone;
}

}  // namespace tolmk

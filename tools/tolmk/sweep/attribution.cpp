/*
 * Ties kernel records to the sweep's rounds and keeps the tallies that the progress and verdicts
 * can draw on. Attribution hands out instance numbers through assign(), and find() looks up the
 * number parsed from a record's text, so a number must be assigned before its records are looked
 * up. The parsed line then feeds note_record(), which updates the round's state and its pass
 * counts. total_passes() and passes_text() turn those counts into sums and text.
 */
#include "attribution.h"

#include <stdint.h>

#include <charconv>

#include "host_evidence.h"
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
    // A number too large for long leaves v at -1, and one above 1000000000 is refused as well.
    return r.ec == std::errc() && v <= 1000000000L ? v : -1;
}

// The reference holds only until the next call that adds a subtest, since push_back may move the
// elements.
Passes& passes_of(std::vector<Passes>& all, const std::string& subtest) {
    for (Passes& p : all)
        if (p.subtest == subtest) return p;
    all.push_back({subtest, -1, 0});
    return all.back();
}

}  // namespace

int Attribution::assign(size_t processor, size_t round) {
    numbers_.emplace_back(processor, round);
    return static_cast<int>(numbers_.size());
}

// The slot is blanked, not erased: erasing would shift the later numbers onto wrong rounds.
void Attribution::forget(int number) {
    if (number >= 1 && static_cast<size_t>(number) <= numbers_.size())
        numbers_[static_cast<size_t>(number) - 1] = {SIZE_MAX, SIZE_MAX};
}

Attribution::Where Attribution::find(std::string_view text) const {
    Where w;
    w.headed = kernel_protocol::parse_headed_line(text, test_, w.line);
    if (w.headed && w.line.instance >= 1 && static_cast<size_t>(w.line.instance) <= numbers_.size() &&
        numbers_[static_cast<size_t>(w.line.instance) - 1].first != SIZE_MAX) {
        w.found = true;
        w.processor = numbers_[static_cast<size_t>(w.line.instance) - 1].first;
        w.round = numbers_[static_cast<size_t>(w.line.instance) - 1].second;
    }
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
    // The "?" keeps the field non-empty, so a later data error can't replace the first.
    if (type == ERROR && line.id == zarvel::msg::DATA_ERROR && in.data_error_subtest.empty())
        in.data_error_subtest = line.subtest.empty() ? "?" : line.subtest;
    // A flag of its own marks the first error, because its text may be empty.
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
        // Starts add up: -1 (unknown), then 10, then 10 again gives 20.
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

std::vector<Passes> total_passes(const Processor& p) {
    std::vector<Passes> all;
    for (const Round& r : p.rounds) {
        if (r.retest) continue;
        for (const Passes& one : r.passes) {
            Passes& sum = passes_of(all, one.subtest);
            sum.done += one.done;
            // An unknown count leaves a known sum alone: 10 and -1 stay 10.
            if (one.asked >= 0) sum.asked = (sum.asked < 0 ? 0 : sum.asked) + one.asked;
        }
    }
    return all;
}

}  // namespace tolmk

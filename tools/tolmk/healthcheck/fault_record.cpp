/*
 * Keeps the faulty processors of a State as text, one line each, and brings them back into a
 * State. Saving formats the state and replaces the file whole; loading only parses the file into a
 * list, which takes effect once merge_fault_record applies it. Writer and parser must agree on the
 * words cpu=, class= and since=.
 */
#include "fault_record.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/lines.h"
#include "common/numbers.h"
#include "common/read_file.h"
#include "common/safe_path.h"
#include "sweep/json.h"
#include "trust.h"

namespace tolmk::healthcheck {

namespace {

bool known_class(std::string_view c) { return c == "data" || c == "zero-register" || c == "hang" || c == "crash"; }

}  // namespace

std::string format_fault_record(const State& s) {
    std::string out;
    for (const auto& [cpu, r] : s.cpus) {
        if (!r.faulty()) continue;
        // A class the parser would not know is written as "data", since its line would otherwise
        // be dropped on reading and the fault lost.
        const std::string cls = known_class(r.fault_class) ? r.fault_class : "data";
        out += "cpu=" + std::to_string(cpu) + " class=" + cls + " since=" + decimal_text(r.since > 0 ? r.since : r.fault) +
               "\n";
    }
    return out;
}

std::vector<RecordedFault> parse_fault_record(std::string_view text) {
    std::vector<RecordedFault> out;
    size_t at = 0;
    while (at < text.size()) {
        std::string_view line = next_line(text, at);
        RecordedFault f;
        bool cpu = false, since = false;
        size_t w = 0;
        // Words may come in any order and unknown ones are ignored. In "cpu=3 class=hang
        // since=100" w takes the values 0, 6 and 17.
        while (w <= line.size()) {
            size_t sp = line.find(' ', w);
            std::string_view word = line.substr(w, sp == std::string_view::npos ? std::string_view::npos : sp - w);
            if (word.starts_with("cpu=")) {
                auto n = parse_number<int>(word.substr(4), 0, 65535);
                if (n) f.cpu = *n;
                cpu = n.has_value();
            } else if (word.starts_with("class=")) {
                f.cls = std::string(word.substr(6));
            } else if (word.starts_with("since=")) {
                since = record_number(std::string(word.substr(6)), f.since);
            }
            if (sp == std::string_view::npos) break;
            w = sp + 1;
        }
        if (cpu && since && known_class(f.cls)) out.push_back(f);
    }
    return out;
}

size_t merge_fault_record(State& s, const std::vector<RecordedFault>& faults) {
    size_t added = 0;
    for (const RecordedFault& f : faults) {
        CpuRecord& c = s.cpus[f.cpu];
        // A fault already in the state keeps its own details, and one that began at or before the
        // last clear does not come back.
        if (c.faulty() || f.since <= c.cleared) continue;
        // The fault time lands at least 0.001 past the clear: cleared=500 and since=500.0004 give
        // 500.001 when no later fault is held.
        c.fault = std::max({c.fault, f.since, c.cleared + 0.001});
        c.since = f.since;
        // A good verdict counts as earlier only if it precedes the fault: for since=450, good=400
        // is kept and good=460 gives 0.
        c.good_before = c.good < f.since ? c.good : 0;
        c.clean = 0;
        c.fault_class = f.cls;
        c.fault_text = f.cls + " (from " + std::string(run_dir) + "/" + fault_record_file + ")";
        ++added;
    }
    return added;
}

// With no faulty processor the text is empty and still written, so faults from an earlier save do
// not linger.
bool save_fault_record(const std::string& dir, const State& s, std::string& error) {
    if (!state_directory(dir, error)) return false;
    return write_file_atomically(dir + "/" + fault_record_file, format_fault_record(s), 0600, error);
}

bool load_fault_record(const std::string& dir, std::vector<RecordedFault>& faults, std::string& error) {
    // Cleared first, so a failed read leaves no old entries with the caller.
    faults.clear();
    const std::string path = dir + "/" + fault_record_file;
    std::string text;
    if (!read_own_record(path, 1u << 20, text, error)) return false;
    faults = parse_fault_record(text);
    return true;
}

}  // namespace tolmk::healthcheck

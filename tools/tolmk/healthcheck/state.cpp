/*
 * Turns a State into tab-separated lines and back, and changes it as sweeps, faults found while
 * one runs, and clears come in. load_state passes the file's text to parse_state, the record and
 * clear functions change the State in memory, and save_state writes what format_state makes of it.
 * A fault is on record while its time is later than the processor's cleared time, so a clear moves
 * that time and erases nothing. The map record_found fills has to reach record_sweep for the same
 * sweep, or a withdrawn find stays on record.
 */
#include "state.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/atomic_file.h"
#include "common/lines.h"
#include "common/read_file.h"
#include "common/safe_path.h"
#include "sweep/attribution.h"
#include "sweep/cpu_list.h"
#include "sweep/json.h"
#include "trust.h"

namespace tolmk::healthcheck {

// strtod must consume the whole text, so "12x" is refused. errno is zeroed first because strtod
// sets it only on failure, and a stale value would refuse a good number. On failure out keeps its
// old value.
bool record_number(const std::string& t, double& out) {
    if (t.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(t.c_str(), &end);
    if (errno != 0 || end != t.c_str() + t.size() || v < 0) return false;
    out = v;
    return true;
}

namespace {

// Version 2 keeps faults on record until cleared; a version 1 file (newest
// verdict won) still reads, its faults kept on record.
constexpr const char* magic = "zarvel-healthcheck state 2";
// Accepted by parse_state only; format_state writes the newer first line, so an older file is
// converted by the next save.
constexpr const char* magic_1 = "zarvel-healthcheck state 1";
// In bytes, applied when a text is written: a longer one stays whole in memory but comes back cut.
constexpr size_t max_text = 600;

// One field: tabs and line ends would split the line.
std::string field(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, max_text)) out += c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
    return out;
}

// Empty fields are kept, as the readers go by position: "a\t\tb" gives "a", "", "b". An empty line
// gives one empty field, so f[0] exists for every line.
std::vector<std::string> split_tabs(std::string_view line) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t tab = line.find('\t', at);
        out.emplace_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
        if (tab == std::string_view::npos) return out;
        at = tab + 1;
    }
}

// "name:count" items joined by commas. No passes give "-", which parse_passes turns back into an
// empty map.
std::string passes_text(const std::map<std::string, long>& passes) {
    std::string out;
    for (const auto& [subtest, done] : passes) out += (out.empty() ? "" : ",") + field(subtest) + ":" + std::to_string(done);
    return out.empty() ? "-" : out;
}

std::map<std::string, long> parse_passes(const std::string& t) {
    std::map<std::string, long> out;
    if (t == "-") return out;
    size_t at = 0;
    while (at < t.size()) {
        size_t comma = t.find(',', at);
        std::string item = t.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        // The last colon splits, so a subtest named "a:b" with 3 passes reads back from "a:b:3".
        // An item without a colon or a readable count is skipped and the rest still read.
        size_t colon = item.rfind(':');
        double n = 0;
        if (colon != std::string::npos && record_number(item.substr(colon + 1), n)) out[item.substr(0, colon)] = static_cast<long>(n);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

// Puts a fault at t on record: a processor without one starts a new record.
void note_fault(CpuRecord& c, double t, const std::string& text) {
    // Has to be asked before c.fault moves below, or the processor would already look faulty and
    // since and good_before would never be set. A further fault on a faulty processor changes only
    // the time, text and class, so the window of suspect jobs still starts at the last good
    // verdict before the first one.
    if (!c.faulty()) {
        c.since = t;
        c.good_before = c.good;
        c.clean = 0;
    }
    // Found now, it is on record whatever the clock did since the clear.
    c.fault = std::max({c.fault, t, c.cleared + 0.001});
    c.fault_text = text;
    c.fault_class = fault_class_of(text);
}

// "sweep", end, duration, status, host fault, the count of each class in
// the table's order, sandbox. A state written before the sandbox was
// noted lacks the last field. A line whose counts do not match the table
// (another set of classes) is left out: no last sweep on record.
void parse_sweep_line(const std::vector<std::string>& f, SweepRecord& out) {
    const size_t fixed = 5;
    if (f.size() != fixed + class_count && f.size() != fixed + class_count + 1) return;
    // Filled apart and copied at the end, so an unreadable number halfway leaves out as it was.
    SweepRecord w;
    double status = 0, n = 0;
    if (!record_number(f[1], w.end) || !record_number(f[2], w.duration) || !record_number(f[3], status)) return;
    w.status = static_cast<int>(status);
    w.host_fault = f[4] == "1";
    // Counts go back by position, in the order format_state took them from classes. Reordering
    // that table would change the meaning of lines already written without changing their length.
    for (size_t i = 0; i < class_count; ++i) {
        if (!record_number(f[fixed + i], n)) return;
        w.counts.n[i] = static_cast<size_t>(n);
    }
    if (f.size() == fixed + class_count + 1) w.sandbox = f.back();
    out = w;
}

}  // namespace

// Only the start of the text counts, so the verdict's name has to come first, as record_sweep and
// record_found build it. Any other start, an empty text included, is "data".
std::string fault_class_of(std::string_view text) {
    if (text.starts_with("zero-register")) return "zero-register";
    if (text.starts_with("hung")) return "hang";
    if (text.starts_with("crashed")) return "crash";
    return "data";
}

std::vector<int> State::faulty() const {
    std::vector<int> out;
    for (const auto& [cpu, r] : cpus)
        if (r.faulty()) out.push_back(cpu);
    return out;
}

// Inconclusive verdicts move only last, so they do not count here. A cleared fault still does:
// good 50 and fault 120 give 120, cleared or not.
double State::newest_verdict() const {
    double t = 0;
    for (const auto& [cpu, r] : cpus) t = std::max({t, r.good, r.fault});
    return t;
}

// The first line must be the version, as parse_state gives up on anything else. Free texts go
// through field so that none can add a column or a line.
std::string format_state(const State& s) {
    std::string out = std::string(magic) + "\n";
    const SweepRecord& w = s.sweep;
    out += "sweep\t" + decimal_text(w.end) + "\t" + decimal_text(w.duration) + "\t" + std::to_string(w.status) + "\t" +
           (w.host_fault ? "1" : "0") + "\t";
    // Each count brings its own tab, so an unknown sandbox still leaves an empty last field and
    // the field count stays the same.
    for (const ClassFacts& c : classes) out += std::to_string(w.counts[c.cls]) + "\t";
    out += field(w.sandbox) + "\n";
    out += "run\t" + decimal_text(s.last_run) + "\t" + std::to_string(s.last_exit) + "\n";
    if (s.drained > 0) out += "drain\t" + decimal_text(s.drained) + "\t" + field(s.drain_reason) + "\n";
    if (!s.noted.empty()) out += "noted\t" + field(s.noted) + "\n";
    for (const ClearRecord& c : s.clears)
        out += "clear\t" + decimal_text(c.at) + "\t" + field(c.who) + "\t" + field(c.cpus) + "\n";
    // Sixteen fields with the tag, read back by index in parse_cpu_line. Adding or moving one
    // means changing both, and the field count checked there.
    for (const auto& [cpu, r] : s.cpus)
        out += "cpu\t" + std::to_string(cpu) + "\t" + decimal_text(r.good) + "\t" + decimal_text(r.fault) + "\t" +
               field(r.last_class) + "\t" + decimal_text(r.last) + "\t" + std::to_string(r.rounds) + "\t" +
               std::to_string(r.kernel) + "\t" + passes_text(r.passes) + "\t" + field(r.last_text) + "\t" +
               field(r.fault_text) + "\t" + field(r.fault_class) + "\t" + decimal_text(r.since) + "\t" +
               decimal_text(r.good_before) + "\t" + std::to_string(r.clean) + "\t" + decimal_text(r.cleared) + "\n";
    return out;
}

// A cpu line of the state (f: its fields; version_1: the older form, 11
// fields) into s.cpus; lines with unreadable numbers are skipped.
static void parse_cpu_line(const std::vector<std::string>& f, bool version_1, State& s) {
    // The bound on the processor number keeps the cast to int in range.
    double a = 0, b = 0, c = 0, d = 0, e = 0, k = 0;
    if (!(f[0] == "cpu" && f.size() == (version_1 ? 11u : 16u) && record_number(f[1], a) && a <= 65535 &&
          record_number(f[2], b) &&
          record_number(f[3], c) && record_number(f[5], d) && record_number(f[6], e) && record_number(f[7], k))) return;
    // The entry is created only once the line has passed the checks, so a bad line leaves no blank
    // processor behind. A second line for the same processor overwrites the first.
    CpuRecord& r = s.cpus[static_cast<int>(a)];
    r.good = b;
    r.fault = c;
    r.last_class = f[4];
    r.last = d;
    r.rounds = static_cast<unsigned long>(e);
    r.kernel = static_cast<unsigned long>(k);
    r.passes = parse_passes(f[8]);
    r.last_text = f[9];
    r.fault_text = f[10];
    double since = 0, before = 0, clean = 0, cleared = 0;
    // For example, good 80 and fault 100 give good_before 80 and clean 0. Good 200 and fault 100
    // give clean 1 and good_before 0, since the earlier good time was not kept. Zero makes
    // affected_jobs take in every finished job, the cautious side.
    if (version_1) {
        // Its newest verdict won; a fault now stays on record, with
        // a good verdict after it as evidence.
        r.fault_class = r.fault > 0 ? fault_class_of(r.fault_text) : "";
        r.since = r.fault;
        r.good_before = r.good < r.fault ? r.good : 0;
        r.clean = r.fault > 0 && r.good > r.fault ? 1 : 0;
    } else if (record_number(f[12], since) && record_number(f[13], before) && record_number(f[14], clean) &&
               record_number(f[15], cleared)) {
        r.fault_class = f[11];
        r.since = since;
        r.good_before = before;
        r.clean = static_cast<unsigned long>(clean);
        r.cleared = cleared;
    } else {
        // Unreadable fields of a fault: kept on record.
        r.fault_class = r.fault > 0 ? fault_class_of(r.fault_text) : "";
        // cleared and good_before stay 0, so the fault counts as not cleared and its window of
        // jobs is the widest.
        r.since = r.fault;
    }
}

// An unknown first line gives an empty State, as an empty text does. Later lines stand alone: one
// with an unknown tag or a wrong field count is passed over and the others still count.
State parse_state(std::string_view text) {
    State s;
    size_t at = 0;
    bool first = true, version_1 = false;
    while (at < text.size()) {
        std::string_view line = next_line(text, at);
        if (first) {
            version_1 = line == magic_1;
            if (line != magic && !version_1) return State{};
            first = false;
            continue;
        }
        std::vector<std::string> f = split_tabs(line);
        double a = 0, b = 0;
        if (f[0] == "sweep") {
            parse_sweep_line(f, s.sweep);
        } else if (f[0] == "run" && f.size() == 3 && record_number(f[1], a) && record_number(f[2], b)) {
            s.last_run = a;
            s.last_exit = static_cast<int>(b);
        } else if (f[0] == "drain" && f.size() == 3 && record_number(f[1], a)) {
            s.drained = a;
            s.drain_reason = f[2];
        } else if (f[0] == "noted" && f.size() == 2) {
            s.noted = f[1];
        } else if (f[0] == "clear" && f.size() == 4 && record_number(f[1], a)) {
            s.clears.push_back({a, f[2], f[3]});
            // Lines are written oldest first, so dropping from the front keeps the newest.
            if (s.clears.size() > max_clears) s.clears.erase(s.clears.begin());
        } else if (f[0] == "cpu") {
            parse_cpu_line(f, version_1, s);
        }
    }
    return s;
}

void record_found(State& s, const FoundFault& f, double t, std::map<int, CpuRecord>& before) {
    CpuRecord& c = s.cpus[f.cpu];
    // Copied before note_fault changes the record. emplace keeps the first copy, so a second find
    // on the same processor cannot replace its state from before the sweep.
    before.emplace(f.cpu, c);
    note_fault(c, t, f.what + ": found while the sweep ran");
    c.last_class = class_name(Class::fault);
    c.last = t;
    c.last_text = c.fault_text;
}

void record_sweep(State& s, const SweepResult& r, const std::map<int, CpuRecord>& found_before) {
    const double t = r.end_time;
    for (size_t i = 0; i < r.processors.size() && i < r.verdicts.size(); ++i) {
        const Processor& p = r.processors[i];
        const Verdict& v = r.verdicts[i];
        CpuRecord& c = s.cpus[p.cpu];
        // Undoes record_found, and has to come before the good branch below, which asks faulty().
        // With a fault since 100 and two clean sweeps, a find at 500 that ends in a good verdict
        // goes back to since 100, and clean becomes 3.
        if (auto b = found_before.find(p.cpu); b != found_before.end() && v.cls != Class::fault) {
            const CpuRecord& o = b->second;
            c.fault = o.fault;
            c.fault_text = o.fault_text;
            c.fault_class = o.fault_class;
            c.since = o.since;
            c.good_before = o.good_before;
            c.clean = o.clean;
        }
        c.last_class = class_name(v.cls);
        c.last = t;
        c.last_text = v.name + ": " + v.reason;
        // A good verdict never takes a fault off the record; it only adds to the evidence for a
        // clear.
        if (v.cls == Class::good) {
            c.good = std::max(c.good, t);
            if (c.faulty()) ++c.clean;
        }
        // After a find in this sweep the processor is already faulty, so since stays at the time
        // of the find while the text becomes the final verdict's.
        if (v.cls == Class::fault) note_fault(c, t, c.last_text);
        c.rounds = p.rounds_ended();
        c.kernel = p.kernel_count;
        c.passes.clear();
        for (const Passes& ps : total_passes(p)) c.passes[ps.subtest] = ps.done;
    }
    // By the shell's convention a status above 128 is 128 plus a signal number, such as 130 for
    // SIGINT.
    const bool interrupted = r.status > 128;
    // The processors' verdicts above are kept even from a sweep that was cut short. Only s.sweep
    // waits for a complete one, so sweep_due goes on counting from the last that finished.
    if (!r.processors.empty() && r.cancelled.empty() && !interrupted) {
        SweepRecord w;
        w.end = t;
        w.duration = r.duration;
        w.status = r.status;
        w.sandbox = r.sandbox;
        for (const Verdict& v : r.verdicts) w.host_fault = w.host_fault || v.host;
        w.counts = count_classes(r.verdicts);
        s.sweep = w;
    }
}

void clear_faults(State& s, const std::vector<int>& cpus, double t, const std::string& who, std::vector<int>& skipped) {
    std::vector<int> done;
    for (int cpu : cpus) {
        auto c = s.cpus.find(cpu);
        // A processor given twice is cleared the first time and lands in skipped the second, as it
        // is no longer faulty by then.
        if (c == s.cpus.end() || !c->second.faulty()) {
            skipped.push_back(cpu);
            continue;
        }
        // Cleared at t, or just after the fault should the clock be behind it.
        c->second.cleared = std::max(t, c->second.fault);
        done.push_back(cpu);
    }
    // A request that cleared nothing leaves no entry, so it cannot push an older clear out of the
    // limited list.
    if (done.empty()) return;
    s.clears.push_back({t, who, format_cpu_list(done)});
    if (s.clears.size() > max_clears) s.clears.erase(s.clears.begin());
}

bool sweep_due(const State& s, double now, unsigned long every, bool our_drain) {
    // An end of 0 also covers a sweep line parse_sweep_line refused, so an unreadable record leads
    // to a new sweep.
    if (our_drain || s.sweep.end <= 0 || now < s.sweep.end) return true;
    return now - s.sweep.end >= static_cast<double>(every);
}

bool load_state(const std::string& dir, State& s, std::string& error) {
    // Emptied first, so a failed read does not leave the caller with older contents.
    s = State{};
    const std::string path = dir + "/" + state_file;
    std::string text;
    if (!read_own_record(path, 8u << 20, text, error)) return false;
    s = parse_state(text);
    return true;
}

bool state_directory(const std::string& dir, std::string& error) {
    std::string why;
    // An existing directory is fine here, but 0700 applies only to a new one, hence the check of
    // the mode below.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + dir + ": " + strerror(errno);
        return false;
    }
    int fd = open_safe_directory(dir, WalkRule{false, false}, why);
    struct stat st;
    // fstat looks at the directory that was opened, not at the path a second time. Write
    // permission for group or others fails it: 0755 passes, 0775 does not.
    const bool sound = fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & 022) == 0;
    if (fd >= 0) close(fd);
    if (!sound) {
        error = dir + " is not a directory of root's alone: the state is not written";
        return false;
    }
    return true;
}

bool save_state(const std::string& file, const State& s, std::string& error) {
    return write_file_atomically(file, format_state(s), 0600, error);
}

}  // namespace tolmk::healthcheck

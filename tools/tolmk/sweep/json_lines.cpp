/*
 * Turns the sweep's results into JSON text, one object for each header, record, verdict and
 * summary. Each builder fills a JsonObject in a fixed order and returns its text; nothing is
 * written out or remembered between calls. Values that are already JSON, such as arrays, nested
 * objects and the result of string_or_null, must go in through add_raw, since add would quote them
 * as strings. A fact that does not apply is mostly written as null under its usual key, so readers
 * find the same keys in every object of a kind.
 */
#include "json_lines.h"

#include <stdio.h>

#include "attribution.h"
#include "format.h"
#include "json.h"

namespace tolmk {

namespace {

// The result is finished JSON, either the bare word null or a quoted string, so it belongs in
// add_raw.
std::string string_or_null(const std::string& s) { return s.empty() ? "null" : json_string(s); }

std::string passes_json(const std::vector<Passes>& passes) {
    return json_array(passes, [](const Passes& p) {
        JsonObject po;
        po.add("subtest", p.subtest).add("done", static_cast<int64_t>(p.done));
        // A negative asked means that no number is known, and becomes null; 0 is a real value and
        // is written.
        if (p.asked >= 0)
            po.add("asked", static_cast<int64_t>(p.asked));
        else
            po.add_null("asked");
        return po.str();
    });
}

std::string kernel_json(const std::vector<KernelLine>& lines) {
    return json_array(lines, [](const KernelLine& k) { return json_string(k.text); });
}

std::string ints_json(const std::vector<int>& v) {
    return json_array(v, [](int n) { return std::to_string(n); });
}

std::string strings_json(const std::vector<std::string>& v) {
    return json_array(v, [](const std::string& s) { return json_string(s); });
}

}  // namespace

std::string rfc3339(const timespec& t) {
    tm utc{};
    time_t s = t.tv_sec;
    if (gmtime_r(&s, &utc) == nullptr) return "";
    char buf[128];
    // Milliseconds are cut, not rounded: 999999999 ns gives .999, so the fraction can never carry
    // into the seconds.
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(t.tv_nsec / 1000000));
    return buf;
}

std::string stamp_utc(std::string_view stamp) {
    int mon, day, year, hour, min, sec;
    char tail;
    // sscanf needs a terminated string, which a string_view does not promise. The cut at 64
    // characters bounds the copy and still leaves ample length for a valid stamp.
    std::string s(stamp.substr(0, 64));
    // Exactly six conversions are wanted. The %c catches a character after the seconds, so
    // "12/22/26 06:32:43x" converts seven and is refused.
    if (sscanf(s.c_str(), "%2d/%2d/%2d %2d:%2d:%2d%c", &mon, &day, &year, &hour, &min, &sec, &tail) != 6) return "";
    // A second of 60 is let through for a leap second.
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60 || year < 0) return "";
    tm local{};
    // tm_year counts from 1900: 26 becomes 126, the year 2026, while 69 stays 69, the year 1969.
    local.tm_year = (year < 69 ? year + 100 : year);  // POSIX %y
    local.tm_mon = mon - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = min;
    local.tm_sec = sec;
    // Leaves it to mktime to find out whether daylight saving time held on that date; a fixed 0
    // would shift summer stamps by an hour in zones that have it.
    local.tm_isdst = -1;
    // mktime reads the fields in the process's own time zone. In a zone one hour ahead of UTC,
    // "12/22/26 06:32:43" becomes "2026-12-22T05:32:43Z".
    time_t t = mktime(&local);
    if (t == static_cast<time_t>(-1)) return "";
    tm utc{};
    if (gmtime_r(&t, &utc) == nullptr) return "";
    char buf[96];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
             utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buf;
}

std::string header_json(const HeaderFacts& h) {
    JsonObject o;
    o.add("kind", "header").add("schema_version", json_schema_version);
    o.add_raw("host", string_or_null(h.host.host)).add_raw("machine_id", string_or_null(h.host.machine_id));
    o.add_raw("kernel", string_or_null(h.host.kernel));
    o.add_raw("cpu_model", string_or_null(h.host.cpu_model)).add_raw("microcode", string_or_null(h.host.microcode));
    o.add("zarvel_version", h.zarvel_version).add("tolmk_version", h.tolmk_version);
    o.add("program", h.program).add_raw("cpus", ints_json(h.cpus));
    // Zero stands for a single round without a time budget, and is told apart from a real budget
    // by null.
    if (h.duration > 0)
        o.add("duration_budget", h.duration);
    else
        o.add_null("duration_budget");
    o.add("timeout", h.timeout).add("retest", static_cast<uint64_t>(h.retest));
    o.add_raw("kmsg", string_or_null(h.kmsg));
    o.add_raw("zarvel_args", strings_json(h.zarvel_args));
    o.add("sandbox", h.sandbox);
    o.add("start_time", rfc3339(h.start));
    return o.str();
}

std::string record_json(const RecordFacts& r) {
    JsonObject o;
    o.add("kind", "record").add("record", r.record);
    // A record that could not be tied to a round still carries these keys, as null, so that
    // default values such as processor -1 do not pass for real ones.
    if (r.attributed)
        o.add("processor", r.processor).add("instance", r.instance).add("round", r.round).add("retest", r.retest);
    else
        o.add_null("processor").add_null("instance").add_null("round").add_null("retest");
    o.add("type", r.type).add("type_name", type_name(r.type));
    if (r.attributed) {
        // The cast picks one overload of add: where int64_t is long long, a plain long would match
        // several equally well.
        o.add("id", static_cast<int64_t>(r.id));
        o.add_raw("subtest", string_or_null(r.subtest));
        // The stamp is kept as it came, and time_utc is null when stamp_utc cannot read it.
        o.add("time", r.stamp).add_raw("time_utc", string_or_null(stamp_utc(r.stamp)));
    } else {
        o.add_null("id").add_null("subtest").add_null("time").add_null("time_utc");
    }
    o.add("received", rfc3339(r.received)).add("text", r.text);
    return o.str();
}

std::string verdict_json(const Processor& p, const Verdict& v, double timeout) {
    // v.round may lie past the rounds held, for instance when there are none. r is then null, and
    // the fields below that describe this round fall back to null, false or "not started".
    const Round* r = v.round < p.rounds.size() ? &p.rounds[v.round] : nullptr;
    JsonObject o;
    o.add("kind", "verdict").add("processor", p.cpu);
    if (p.instance() > 0)
        o.add("instance", p.instance());
    else
        o.add_null("instance");
    o.add("class", class_name(v.cls)).add("verdict", v.name).add("reason", v.reason).add("host", v.host);
    // Exit and signal exclude each other: a round ended by a signal has no exit code to report,
    // and one that has not ended has neither.
    if (r != nullptr && r->state == Round::State::ended && r->term_signal == 0)
        o.add("exit", r->exit_code);
    else
        o.add_null("exit");
    if (r != nullptr && r->term_signal != 0)
        o.add("signal", signal_text(r->term_signal));
    else
        o.add_null("signal");
    o.add("meaning", r != nullptr ? exit_meaning(*r, timeout) : "not started");
    o.add("hung", r != nullptr && r->hung);
    o.add_raw("passes", passes_json(total_passes(p)));
    // Starts from the records of rounds no longer held one by one, then adds those of each held
    // round, so the total covers both.
    uint64_t records = p.folded_records;
    std::string each = "[";
    for (const Round& one : p.rounds) {
        records += one.records;
        JsonObject ro;
        ro.add("instance", one.number).add("retest", one.retest).add("outcome", outcome_text(outcome_of(one)));
        if (one.state == Round::State::ended && one.term_signal == 0)
            ro.add("exit", one.exit_code);
        else
            ro.add_null("exit");
        ro.add("meaning", exit_meaning(one, timeout)).add("start", one.started);
        ro.add("starved", one.starved).add("waited_seconds", one.waited).add("stalled_seconds", one.stalled);
        ro.add("seconds", one.ended > one.started ? one.ended - one.started : 0.0);
        ro.add_raw("passes", passes_json(one.passes)).add("records", one.records);
        // Beyond size 1 the text holds more than the opening bracket, so a comma is due. The
        // closing bracket is added where round_list is written.
        each += (each.size() > 1 ? "," : "") + ro.str();
    }
    // The rounds held in full (round.h); the others are in the counts.
    o.add("rounds", static_cast<uint64_t>(p.rounds_ended())).add_raw("round_list", each + "]");
    o.add("rounds_folded", static_cast<uint64_t>(p.folded + p.failures_dropped));
    o.add("records", records);
    if (r != nullptr && r->has_error_text)
        o.add("first_error", r->first_error);
    else
        o.add_null("first_error");
    if (r != nullptr && !r->first_output.empty())
        o.add("output", r->first_output);
    else
        o.add_null("output");
    if (r != nullptr && r->records > 0)
        o.add("last_record", r->last_record);
    else
        o.add_null("last_record");
    // listing comes from the processor, the rest from its miscompare; only the differences kept in
    // first are listed, while bytes and flipped are totals.
    if (p.miscompare) {
        const Miscompare& m = *p.miscompare;
        JsonObject mo;
        mo.add("listing", p.listing).add("bytes", m.bytes).add("flipped", m.flipped);
        mo.add_raw("first", json_array(m.first, [](const Difference& d) {
            JsonObject dobj;
            dobj.add("offset", d.offset).add("expected", d.expected).add("actual", d.actual);
            return dobj.str();
        }));
        mo.add("malformed", m.malformed);
        o.add_raw("miscompare", mo.str());
    } else {
        o.add_null("miscompare");
    }
    o.add_raw("note", string_or_null(p.note));
    if (v.retests > 0) {
        JsonObject ro;
        ro.add("runs", static_cast<uint64_t>(v.retests)).add("faults", static_cast<uint64_t>(v.repeated));
        // Only retests with a clear answer count. unsure must not exceed retests, as the
        // subtraction is unsigned.
        const unsigned told = v.retests - v.unsure;
        // The order of the tests matters: no clear answer comes before the class, and the class
        // before the comparison. For a fault with 5 retests and 1 unsure, told is 4: 4 repeated
        // gives "confirmed", 2 gives "intermittent".
        ro.add("result", told == 0                   ? "not run"
                         : v.cls != Class::fault     ? "not repeated"
                         : v.repeated == told        ? "confirmed"
                                                     : "intermittent");
        o.add_raw("retest", ro.str());
    } else {
        o.add_null("retest");
    }
    o.add_raw("kernel", kernel_json(p.kernel)).add("kernel_count", p.kernel_count);
    o.add_raw("kept_files", strings_json(p.kept));
    return o.str();
}

// all and verdicts run in parallel: verdicts[i] belongs to all[i], so verdicts needs at least as
// many entries.
std::string summary_json(const std::vector<Processor>& all, const std::vector<Verdict>& verdicts,
                         const SweepCounts& counts, const SummaryFacts& s) {
    const ClassCounts by_class = count_classes(verdicts);
    uint64_t data = 0, other = 0;
    std::vector<int> failing, faulty, untested;
    for (size_t i = 0; i < all.size(); ++i) {
        const Verdict& v = verdicts[i];
        // failing takes in every class but good, so a faulty or untested processor is listed there
        // and in its own list as well.
        if (v.cls != Class::good) failing.push_back(all[i].cpu);
        if (v.cls == Class::fault) faulty.push_back(all[i].cpu);
        if (v.cls == Class::not_tested) untested.push_back(all[i].cpu);
        if (v.cls == Class::fault) {
            // A fault verdict must name a round that is still held, because its outcome decides
            // between data and other. Each fault adds to exactly one of the two.
            const Outcome o = outcome_of(all[i].rounds[v.round]);
            (outcome_facts(o).evidence == Evidence::data ? data : other) += 1;
        }
    }
    JsonObject o;
    o.add("kind", "summary").add("processors", static_cast<uint64_t>(all.size()));
    // One count for each entry of classes, under that entry's own key, so a class added to the
    // table appears here without a change.
    for (const ClassFacts& c : classes) o.add(c.key, static_cast<uint64_t>(by_class[c.cls]));
    // The counts by the former verdict names: data differences, other
    // faults, processors not tested.
    o.add("data_error", data).add("fatal", other).add("not_run", static_cast<uint64_t>(by_class[Class::not_tested]));
    o.add("records", counts.records).add("unattributed", counts.unattributed);
    o.add("interrupted", counts.stop_signal != 0);
    if (counts.stop_signal != 0)
        o.add("signal", signal_text(counts.stop_signal));
    else
        o.add_null("signal");
    o.add("exit", s.exit_status).add_raw("failing", ints_json(failing));
    o.add_raw("faulty", ints_json(faulty)).add_raw("not_tested_processors", ints_json(untested));
    o.add_raw("host_kernel", kernel_json(counts.host_kernel)).add("host_kernel_count", counts.host_kernel_count);
    o.add("start_time", rfc3339(s.start)).add("end_time", rfc3339(s.end)).add("duration_seconds", s.duration);
    return o.str();
}

}  // namespace tolmk

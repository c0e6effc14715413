/*
 * Renders a State and the recorded jobs as a table for people or as JSON. Both forms take the
 * suspect jobs from affected_jobs, which compares each job's end and processors with the faults on
 * record. The caller passes the current time, so the same input gives the same output. Nothing
 * here changes the State.
 */
#include "status.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <set>

#include "sweep/json.h"

namespace tolmk::healthcheck {

namespace {

// Each unit lasts until two of the next are full, and division rounds down: 119 gives "119 s", 120
// "2 min", 7199 "119 min" and 7200 "2 h". A negative age, from a clock set back, shows as "0 s".
std::string age_text(double seconds) {
    const long s = seconds > 0 ? static_cast<long>(seconds) : 0;
    if (s < 120) return std::to_string(s) + " s";
    if (s < 7200) return std::to_string(s / 60) + " min";
    if (s < 172800) return std::to_string(s / 3600) + " h";
    return std::to_string(s / 86400) + " d";
}

// width is a minimum: longer text is not cut, and the two spaces after it still part it from the
// next column.
std::string pad(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text + "  ";
}

}  // namespace

std::string utc_text(double t) {
    if (t <= 0) return "-";
    char out[32];
    time_t w = static_cast<time_t>(t);
    tm utc{};
    gmtime_r(&w, &utc);
    strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return out;
}

std::vector<std::string> affected_jobs(const State& s, const std::vector<JobRecord>& jobs, size_t limit,
                                       size_t& more) {
    std::vector<const JobRecord*> hit;
    for (const JobRecord& j : jobs) {
        for (const auto& [cpu, r] : s.cpus) {
            if (!r.faulty()) continue;
            // An empty list means the job's processors are not known, so it counts as having been
            // on every one.
            const bool on_it = j.cpus.empty() || std::find(j.cpus.begin(), j.cpus.end(), cpu) != j.cpus.end();
            // An end of 0 is a job still running. With good_before 1000, a job that ended at 1000
            // is left out and one that ended at 1001 is taken; with 0, every finished job is.
            if (on_it && (j.end == 0 || j.end > r.good_before)) {
                hit.push_back(&j);
                break;
            }
        }
    }
    // Sorted before the limit applies, so the jobs cut off are the oldest. Equal starts keep their
    // order in jobs.
    std::stable_sort(hit.begin(), hit.end(), [](const JobRecord* a, const JobRecord* b) { return a->start > b->start; });
    std::vector<std::string> out;
    std::set<std::string> seen;
    size_t total = 0;
    for (const JobRecord* j : hit) {
        // A job may have several records but is listed and counted once. Ids 7, 7, 6, 5 with a
        // limit of 2 give 7 and 6, and more is 1.
        if (!seen.insert(j->job).second) continue;
        ++total;
        if (out.size() < limit) out.push_back(j->job);
    }
    more = total - out.size();
    return out;
}

std::string status_text(const State& s, const std::vector<JobRecord>& jobs, double now) {
    // These widths are repeated in the rows below and have to change together.
    std::string out = pad("cpu", 4) + pad("newest verdict", 40) + pad("age", 7) + pad("fault on record", 34) +
                      "clean sweeps since\n";
    for (const auto& [cpu, r] : s.cpus) {
        // Cut to the column's 40 characters. A processor with no verdict text shows its class
        // word, at first "not tested".
        const std::string verdict = r.last_text.empty() ? r.last_class : r.last_text.substr(0, 40);
        const std::string age = r.last > 0 ? age_text(now - r.last) : "-";
        const std::string fault = r.faulty() ? r.fault_class + " since " + utc_text(r.since) : "-";
        out += pad(std::to_string(cpu), 4) + pad(verdict, 40) + pad(age, 7) + pad(fault, 34) +
               (r.faulty() ? std::to_string(r.clean) : "-") + "\n";
    }
    if (s.cpus.empty()) out += "(no processor on record: no sweep has run here)\n";
    // The evidence gets lines of its own after the table, uncut, as it would not fit a column.
    for (const auto& [cpu, r] : s.cpus)
        if (r.faulty()) out += "cpu " + std::to_string(cpu) + ": " + r.fault_text + "\n";
    if (s.drained > 0)
        out += "node: drained by zarvel since " + utc_text(s.drained) + " (\"" + s.drain_reason + "\")\n";
    else
        out += "node: not drained by zarvel\n";
    for (const ClearRecord& c : s.clears) out += "cleared: cpu " + c.cpus + " by " + c.who + " at " + utc_text(c.at) + "\n";
    // Without a fault on record no job is suspect, so the line is left out rather than saying
    // "none recorded".
    if (!s.faulty().empty()) {
        size_t more = 0;
        std::vector<std::string> ids = affected_jobs(s, jobs, max_jobs, more);
        std::string list;
        for (const std::string& id : ids) list += (list.empty() ? "" : " ") + id;
        if (list.empty()) list = "none recorded";
        if (more > 0) list += " and " + std::to_string(more) + " more";
        out += "jobs that may have been affected: " + list + "\n";
    }
    return out;
}

std::string status_json(const State& s, const std::vector<JobRecord>& jobs, double now) {
    std::string cpus = "[";
    for (const auto& [cpu, r] : s.cpus) {
        JsonObject o;
        o.add("cpu", cpu).add("verdict", r.last_class).add("verdict_text", r.last_text);
        // null means never tested, while 0 can also mean that the clock is behind the verdict.
        if (r.last > 0)
            o.add("age_seconds", now > r.last ? now - r.last : 0.0);
        else
            o.add_null("age_seconds");
        if (r.faulty()) {
            JsonObject f;
            f.add("class", r.fault_class).add("since", r.since).add("text", r.fault_text).add("clean_sweeps_since",
                                                                                              static_cast<uint64_t>(r.clean));
            o.add_raw("fault", f.str());
        } else {
            // The key is written either way, so a script can test for null instead of a missing
            // key.
            o.add_null("fault");
        }
        // The opening bracket alone has size 1, so the comma comes only from the second entry on.
        cpus += (cpus.size() > 1 ? "," : "") + o.str();
    }
    cpus += "]";
    std::string clears = "[";
    for (const ClearRecord& c : s.clears) {
        JsonObject o;
        o.add("at", c.at).add("who", c.who).add("cpus", c.cpus);
        clears += (clears.size() > 1 ? "," : "") + o.str();
    }
    clears += "]";
    // Needs no check for faults first: without any, the list is empty and more is 0.
    size_t more = 0;
    std::vector<std::string> ids = affected_jobs(s, jobs, max_jobs, more);
    std::string list = "[";
    for (const std::string& id : ids) list += (list.size() > 1 ? "," : "") + json_string(id);
    list += "]";
    JsonObject top;
    top.add_raw("cpus", cpus).add("drained_by_zarvel", s.drained > 0).add("drain_reason", s.drain_reason);
    if (s.drained > 0)
        top.add("drained_at", s.drained);
    else
        top.add_null("drained_at");
    top.add_raw("clears", clears).add_raw("affected_jobs", list).add("affected_jobs_more", static_cast<uint64_t>(more));
    return top.str() + "\n";
}

}  // namespace tolmk::healthcheck

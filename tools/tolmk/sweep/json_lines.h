// The JSON objects of the sweep's --json output, one per line, in order:
//   {"kind":"header",...}   schema version, host, versions, settings, start
//   {"kind":"record",...}   every record as it arrives
//   {"kind":"verdict",...}  one per processor
//   {"kind":"summary",...}  the counts, the exit status and the duration
// Times are UTC in RFC 3339; a record keeps its own time-stamp text as
// "time" too. The schema is sweep.schema.json beside this file. Pure.
#ifndef TOLMK_SWEEP_JSON_LINES_H
#define TOLMK_SWEEP_JSON_LINES_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "round.h"
#include "table.h"
#include "verdict.h"

namespace tolmk {

// When it changes: sweep.schema.md beside the schema.
constexpr int json_schema_version = 2;

// "2026-12-22T06:32:43.250Z"
std::string rfc3339(const timespec& t);
// A record's time stamp ("12/22/26 06:32:43", the C locale's date and
// time, local) as RFC 3339 UTC, or empty when it is not of that form.
std::string stamp_utc(std::string_view stamp);

struct HeaderFacts {
    HostFacts host;
    std::string zarvel_version;
    std::string tolmk_version;
    std::string program;        // the zarvel run
    std::vector<int> cpus;
    double duration = 0;        // 0: one round
    double timeout = 0;
    unsigned retest = 0;
    std::string kmsg;           // the watched file, empty for none
    std::vector<std::string> zarvel_args;
    std::string sandbox = "host";  // "private": the sweep's own namespaces (sandbox.h)
    timespec start{};
};
std::string header_json(const HeaderFacts& h);

struct RecordFacts {
    uint64_t record = 0;  // from 1, in arrival order
    int64_t type = 0;
    bool attributed = false;
    int processor = -1;
    int instance = 0;
    int round = 0;        // the processor's round, from 1
    bool retest = false;
    long id = 0;
    std::string subtest;
    std::string stamp;
    std::string text;     // the line's text, or the whole record when unattributed
    timespec received{};
};
std::string record_json(const RecordFacts& r);

std::string verdict_json(const Processor& p, const Verdict& v, double timeout);

struct SummaryFacts {
    timespec start{};
    timespec end{};
    double duration = 0;  // seconds the sweep took
    int exit_status = 0;
};
std::string summary_json(const std::vector<Processor>& all, const std::vector<Verdict>& verdicts,
                         const SweepCounts& counts, const SummaryFacts& s);

}  // namespace tolmk

#endif

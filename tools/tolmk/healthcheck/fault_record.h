// The second record of the faults on record, on /run/zarvel/faults (root's,
// 0600, a tmpfs): one line per processor with a fault on record,
//   cpu=<n> class=<data|zero-register|hang|crash> since=<unix seconds>
// written with the state at every change of it, so that the gate and the
// prolog still refuse the node when /var/lib is full (the state file could
// not be written) or the state cannot be read. Formatting and parsing are
// pure; a line that cannot be read is left out.
#ifndef TOLMK_HEALTHCHECK_FAULT_RECORD_H
#define TOLMK_HEALTHCHECK_FAULT_RECORD_H

#include <string>
#include <string_view>
#include <vector>

#include "state.h"

namespace tolmk::healthcheck {

constexpr const char* run_dir = "/run/zarvel";
constexpr const char* fault_record_file = "faults";

struct RecordedFault {
    int cpu = -1;
    std::string cls;
    double since = 0;
};

std::string format_fault_record(const State& s);
std::vector<RecordedFault> parse_fault_record(std::string_view text);

// Puts the recorded faults into s where the state has none on record and
// no clear of the processor after the fault was found (the state file
// could not be written since). Returns how many it added.
size_t merge_fault_record(State& s, const std::vector<RecordedFault>& faults);

// The record in dir (run_dir): written atomically (the directory made 0700
// when missing and checked to be root's alone); read, an absent file being
// no faults. False with the reason.
bool save_fault_record(const std::string& dir, const State& s, std::string& error);
bool load_fault_record(const std::string& dir, std::vector<RecordedFault>& faults, std::string& error);

}  // namespace tolmk::healthcheck

#endif

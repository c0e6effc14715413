// The command line of "tolmk sweep": parsed into a plain record without
// side effects, so that a unit test can call it directly.
//
//   tolmk sweep [options] [-- zarvel options]
//
// The zarvel options are passed on to every instance after the ones the
// sweep sets itself (-s -v -i N -w K -o dev=cpu-unit<n>); those that would
// contradict them, or make an instance do no test at all, are refused here.
#ifndef TOLMK_SWEEP_OPTIONS_H
#define TOLMK_SWEEP_OPTIONS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolmk {

// Highest processor number --cpus accepts.
constexpr int max_cpu = 65535;

// What zarvel does with its work files, from the retain= sub-options the
// user passed on (the last one counts, as in zarvel).
enum class Retain { on_error, save, purge };

struct SweepOptions {
    bool help = false;
    bool force = false;
    bool keep = false;                     // keep the work files of the instances
    unsigned jobs = 0;                     // instances at once; 0: all
    std::optional<std::vector<int>> cpus;  // ascending, no repeats; none: every online processor
    std::optional<std::string> json_path;
    std::optional<std::string> zarvel;     // the program to run; none: next to tolmk
    std::vector<std::string> zarvel_args;  // passed on to every instance
    Retain retain = Retain::on_error;
};

// Parses the arguments after "sweep". Returns false with a one-line reason
// in error when they are not usable.
bool parse_sweep_options(const std::vector<std::string>& args, SweepOptions& out, std::string& error);

// A processor list in the usual form: numbers and ranges joined by commas
// ("0-3,8"), each from 0 to max_cpu; overlaps merge. A trailing newline is
// allowed (the form of /sys/devices/system/cpu/online). The result is
// ascending without repeats.
bool parse_cpu_list(std::string_view text, std::vector<int>& out, std::string& error);

// The same list written back in its shortest form ("0-3,8").
std::string format_cpu_list(const std::vector<int>& cpus);

// Checks the options meant for zarvel and finds the retain mode in them.
bool check_zarvel_args(const std::vector<std::string>& args, Retain& retain, std::string& error);

// The text of "tolmk sweep -h".
const char* sweep_usage_text();

}  // namespace tolmk

#endif

// The command line of "tolmk sweep": one option table (getopt_long reads
// it, and the usage text lists it), parsed into a plain record without side
// effects, so that a unit test can call it directly.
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
#include <vector>

#include "cpu_list.h"

namespace tolmk {

// What zarvel does with its work files, from the retain= sub-options the
// user passed on (the last one counts, as in zarvel).
enum class Retain { on_error, save, purge };

struct SweepOptions {
    bool help = false;
    bool force = false;
    bool keep = false;                     // keep the work files of the instances
    bool quiet = false;                    // no progress, only the table
    unsigned jobs = 0;                     // instances at once; 0: all
    std::optional<std::vector<int>> cpus;  // ascending, no repeats; none: every online processor
    std::optional<double> duration;        // seconds of rounds; none: one round
    std::optional<double> timeout;         // seconds an instance may run; none: default_timeout()
    unsigned retest = 0;                   // extra runs of a processor with a fault
    std::optional<double> limit;           // seconds the whole sweep may take; none: no limit
    std::optional<std::string> json_path;  // "-": standard output
    std::optional<std::string> prom_path;
    std::optional<std::string> kmsg_path;  // none: /dev/kmsg when readable
    std::optional<std::string> zarvel;     // the program to run; none: next to tolmk
    std::vector<std::string> zarvel_args;  // passed on to every instance

    // From the zarvel options (the last value counts; 0: zarvel's default).
    Retain retain = Retain::on_error;
    unsigned long count = 0;    // passes of each subtest
    unsigned long size_kb = 0;  // pattern size

    // Set by the command from the memory it may use (host.h): instances
    // the memory holds at once (0: none, every processor is then not
    // tested with memory_short), none: no bound known.
    std::optional<size_t> memory_jobs;
    std::string memory_short;
};

// Parses the arguments after "sweep". Returns false with a one-line reason
// in error when they are not usable.
bool parse_sweep_options(const std::vector<std::string>& args, SweepOptions& out, std::string& error);

// Checks the options meant for zarvel and takes the retain mode, the pass
// count and the size from them.
bool check_zarvel_args(const std::vector<std::string>& args, SweepOptions& out, std::string& error);

// The time an instance may run when --timeout is not given: a minute and a
// half plus a tenth of a second per pass of each subtest per 128 KB of
// pattern, at zarvel's largest default pass count when none is given. That
// is far above what a healthy processor needs even on a loaded machine.
double default_timeout(const SweepOptions& o);

// The text of "tolmk sweep -h".
std::string sweep_usage_text();

}  // namespace tolmk

#endif

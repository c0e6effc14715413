// tolmk: a stand-in for the suite kernel, for test engineers and the
// project's own tests. See options.cpp (usage_text) for what it does.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child.h"
#include "diag.h"
#include "options.h"
#include "run.h"
#include "sweep/sweep.h"

namespace {

// Descriptors opened later must not land on 0 to 2, where the test's
// output and the exec report would mix with them.
bool standard_descriptors() {
    if (fcntl(1, F_GETFD) < 0) {
        tolmk::diag("standard output is closed: there is nowhere to print the records");
        return false;
    }
    for (int fd : {0, 2})
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) return false;
    return true;
}

// Before the sweep runs.
bool sweep_ready() {
    if (!standard_descriptors()) return false;
    tolmk::prepare_signals();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "sweep") return tolmk::sweep_command(std::vector<std::string>(args.begin() + 1, args.end()), sweep_ready);
    tolmk::Options options;
    std::string error;
    if (!tolmk::parse_options(args, options, error)) {
        tolmk::diag("%s", error.c_str());
        fputs(tolmk::usage_text(), stderr);
        return tolmk::exit_usage;
    }
    if (options.help) {
        fputs(tolmk::usage_text(), stdout);
        return fflush(stdout) == 0 ? 0 : tolmk::exit_failure;
    }
    if (!standard_descriptors()) return tolmk::exit_failure;
    tolmk::prepare_signals();
    return tolmk::run_test(options);
}

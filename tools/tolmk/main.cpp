// tolmk: a stand-in for the suite kernel, for test engineers and the
// project's own tests. See run/options.cpp (usage_text) for what it does.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/diag.h"
#include "common/exit_codes.h"
#include "common/paths.h"
#include "healthcheck/healthcheck.h"
#include "run/options.h"
#include "run/run.h"
#include "session/stop_signals.h"
#include "sweep/command.h"
#include "zarvel_version.h"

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

int print_and_exit_code(const std::string& text) {
    fputs(text.c_str(), stdout);
    return fflush(stdout) == 0 ? 0 : tolmk::EXIT_TOLMK_FAILED;
}

// Before a test or the sweep is started.
bool ready_to_start() {
    if (!standard_descriptors()) return false;
    tolmk::block_session_signals();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Installed as zarvel-healthcheck too: a link to tolmk.
    std::string name = argc > 0 ? argv[0] : "";
    if (tolmk::base_name(name) == "zarvel-healthcheck") return tolmk::healthcheck_command(args, ready_to_start);
    if (!args.empty() && args[0] == "healthcheck")
        return tolmk::healthcheck_command(std::vector<std::string>(args.begin() + 1, args.end()), ready_to_start);
    if (!args.empty() && args[0] == "sweep")
        return tolmk::sweep_command(std::vector<std::string>(args.begin() + 1, args.end()), ready_to_start);
    tolmk::Options options;
    std::string error;
    if (!tolmk::parse_options(args, options, error)) {
        tolmk::diag("%s", error.c_str());
        fputs(tolmk::short_usage(), stderr);
        return tolmk::EXIT_USAGE;
    }
    if (options.help) return print_and_exit_code(tolmk::usage_text());
    if (options.version) return print_and_exit_code("tolmk " ZARVEL_VERSION " (zarvel " ZARVEL_VERSION ")\n");
    if (!ready_to_start()) return tolmk::EXIT_TOLMK_FAILED;
    return tolmk::run_test(options);
}

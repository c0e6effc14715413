// End-to-end harness: runs a shell script in a private namespace (sandbox.sh)
// and returns its exit status and output. Every case gets a private /tmp and
// IPC namespace and its own process table: whatever it leaves running is
// killed when it ends.
#ifndef TESTS_SUPPORT_SANDBOX_H
#define TESTS_SUPPORT_SANDBOX_H

#include <string>
#include <vector>

#include "text.h"

namespace e2e {

struct Run {
    int code = -1;       // support::exit_code of the script (128 + signal when killed)
    bool timed_out = false;
    std::string out;     // its standard output
    std::string err;     // its standard error
    std::string outdir;  // host path of $OUT
    std::string file(const std::string& name) const;  // content of $OUT/name
};

struct Options {
    int timeout_seconds = 120;
};

// Runs script under bash in the sandbox. Fails the current test if the run
// timed out or a sanitizer reported anything.
Run sandbox(const std::string& script, const Options& options = {});

using support::lines;

// The build tree, the staged install tree and the source tree on the host.
const std::string& build_dir();
const std::string& stage_dir();
const std::string& source_dir();

// Number of online processors, and the highest online one.
int online_count();
int last_online_cpu();

}  // namespace e2e

#endif

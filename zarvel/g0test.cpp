// The G0 subtest: the register probe, once per pass, in the test process
// (bound to the processor under test by the driver).
#include <stdio.h>

#include "g0asm.h"
#include "zarvel.h"

// After a failed probe this still holds the value read back, which the DEBUG line prints.
uint64_t g0var;
int (*g0_probe)(uint64_t* word) = g0_asm;

int g0test(cpu_opts* opts) {
    int count = opts->count;
    set_func_name("g0test");
    char tag[DEV_BUF + 16];
    format_pass_tag(tag, sizeof tag, opts->dev);

    tolm_message(0, VERBOSE, subtest_name, zarvel::msg::RUNNING, count, subtest_name, tag);
    int result = 0;
    // Sign extension turns a negative count into a huge unsigned one: -1 gives 2^64-1 passes, so
    // only a failure ends the loop in practice. A count of 0 runs none and returns 0.
    const uint64_t passes = static_cast<uint64_t>(static_cast<int64_t>(count));
    for (uint64_t pass = 1; pass <= passes && result == 0; ++pass) {
        // The messages take an int, so the pass number shown wraps on very long runs.
        int n = static_cast<int>(pass);
        int r = g0_probe(&g0var);
        if (r == 0) {
            tolm_message(0, VERBOSE, subtest_name, zarvel::msg::PASS_GOOD, n, tag);
        } else {
            // The count printed is r, the failing iteration within this pass, not opts->count.
            tolm_message(0, DEBUG, subtest_name, 0, "pattern=%llx count=%d", static_cast<unsigned long long>(g0var),
                         r);
            tolm_message(0, VERBOSE, subtest_name, zarvel::msg::PASS_FAILED, n, tag);
            tolm_message(0, ERROR, subtest_name, zarvel::msg::DATA_ERROR, n, opts->dev);
            result = zarvel::exit_code::SUBTEST_FAILED;
        }
    }
    return result;
}

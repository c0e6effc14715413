// zarvel: checks the data paths of one processor. See zarvel(1).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "zarvel.h"
#include "zarvel_version.h"

int main(int argc, char** argv) {
    pid_t mypid = getpid();

    set_func_name("main");
    snprintf(versionid_buf, sizeof versionid_buf, "%s", ZARVEL_VERSION);
    versionid = versionid_buf;
    snprintf(test_name_buf, sizeof test_name_buf, "zarvel");
    test_name = test_name_buf;
    snprintf(subtest_name, sizeof subtest_name, "main");
    snprintf(device_name_buf, sizeof device_name_buf, "cpu-unit0");
    device_name = device_name_buf;
    test_modes = 7;
    init_options();

    test_init(argc, argv, process_args, routine_usage, test_options_msg);

    if (getuid() != 0) tolm_message(5, FATAL, nullptr, 8013);
    tolm_message(0, VERBOSE, nullptr, 1);
    errno = 0;

    bind_to_processor(mypid);
    apply_defaults();
    report_settings();
    int result = run_subtests();

    tolm_message(0, VERBOSE, nullptr, 4);
    // A failed subtest ends the test with its result, without a summary.
    if (result != 0) exit(result);
    test_end();
}

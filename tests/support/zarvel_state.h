// zarvel's state as its main() leaves it before test_init, for its unit
// tests and the fuzz targets, which run its code in their own process.
#ifndef TESTS_SUPPORT_ZARVEL_STATE_H
#define TESTS_SUPPORT_ZARVEL_STATE_H

#include <stdio.h>

#include "library_state.h"
#include "zarvel.h"
#include "zarvel_version.h"

namespace support {

inline void reset_zarvel_state() {
    reset_library_state();
    set_func_name("main");
    snprintf(versionid_buf, sizeof versionid_buf, "%s", ZARVEL_VERSION);
    versionid = versionid_buf;
    snprintf(subtest_name, sizeof subtest_name, "main");
    init_options();
}

}  // namespace support

#endif

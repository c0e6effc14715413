// The two functions every test program provides, for the unit tests.
#include "libtest/testinfo.h"

// How often the library called clean_up (read by the tests of the exit
// policy).
int clean_up_calls = 0;

void clean_up() { ++clean_up_calls; }
int msg_callback(int64_t, char*) { return 0; }

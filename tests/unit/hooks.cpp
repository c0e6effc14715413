// The two functions every test program provides, for the unit tests.
#include "libtest/testinfo.h"

void clean_up() {}
int msg_callback(int64_t, char*) { return 0; }

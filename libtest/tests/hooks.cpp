// The two functions every test program provides, for the unit tests.
#include "libtest/testinfo.h"

// How often the library called clean_up (read by the tests of the exit
// policy).
int clean_up_calls = 0;

// A test that wants to see the replies handed to the test's callback sets
// this.
int (*msg_callback_hook)(int64_t type, char* text) = nullptr;

void clean_up() { ++clean_up_calls; }
int msg_callback(int64_t type, char* text) { return msg_callback_hook != nullptr ? msg_callback_hook(type, text) : 0; }

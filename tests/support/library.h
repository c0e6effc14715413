// The library's unit tests: a fixture that puts the library's state back
// around each test, on top of library_state.h.
#ifndef TESTS_SUPPORT_LIBRARY_H
#define TESTS_SUPPORT_LIBRARY_H

#include <gtest/gtest.h>

#include "library_state.h"

// Calls of clean_up() in this process (libtest/tests/hooks.cpp).
extern int clean_up_calls;

namespace support {

class StateTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_library_state(); }
    void TearDown() override { reset_library_state(); }
};

}  // namespace support

#endif

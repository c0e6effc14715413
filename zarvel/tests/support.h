// Shared by the test's unit tests: a fresh option record and test state for
// each case, the test's message texts loaded from zarvel.msg (so that lines
// read as they do in a run), a private work directory, and the processor
// the tests run on.
#ifndef ZARVEL_TESTS_SUPPORT_H
#define ZARVEL_TESTS_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "text.h"
#include "zarvel.h"
#include "zarvel_state.h"

namespace zt {

inline void load_texts() {
    static bool loaded = false;
    if (loaded) return;
    FILE* f = fopen(ZARVEL_MSG_FILE, "r");
    ASSERT_NE(nullptr, f) << ZARVEL_MSG_FILE;
    read_msgfile(f);
    fclose(f);
    loaded = true;
}

// A processor this process may run on.
inline int some_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) return i;
    return 0;
}

using support::slurp;
using support::spit;

class Fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        load_texts();
        support::reset_zarvel_state();
        char tmpl[] = "/tmp/zarvel-unit.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

}  // namespace zt

#endif

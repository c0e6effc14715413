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
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "zarvel.h"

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

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

class Fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        load_texts();
        reset_state();
        char tmpl[] = "/tmp/zarvel-unit.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The option record and the test state as main leaves them before
    // test_init.
    static void reset_state() {
        init_options();
        snprintf(test_name_buf, sizeof test_name_buf, "zarvel");
        test_name = test_name_buf;
        snprintf(device_name_buf, sizeof device_name_buf, "cpu-unit0");
        device_name = device_name_buf;
        verbose = 0;
        debug = 0;
        exec_by_tolm = 0;
        pass_count = 1;
        online = -1;
        offline = 0;
        connectivity = 0;
        snprintf(subtest_name, sizeof subtest_name, "main");
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

}  // namespace zt

#endif

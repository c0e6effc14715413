// The driver's defaults and settings report, and the G0 subtest.
#include "g0asm.h"
#include "support.h"

namespace {

class Driver : public zt::Fixture {
  protected:
    void TearDown() override {
        // Tests point g0_probe at faulty models; without this the next test would run against the
        // last one.
        g0_probe = g0_asm;
        zt::Fixture::TearDown();
    }
};

TEST_F(Driver, CountDefaultsByMode) {
    struct Case {
        const char* what;
        int online, offline, connectivity, count, expected;
    };
    // A count of 0 stands for "not given" and takes the default of the mode whose flag is -1: 10,
    // 200 or 50. Any other count is kept, even -5.
    const Case cases[] = {
        {"online", -1, 0, 0, 0, 10},     {"offline (-f)", 0, -1, 0, 0, 200},
        {"connectivity (-n)", 0, 0, -1, 0, 50}, {"given", -1, 0, 0, 3, 3},
        {"given and negative", 0, 0, -1, -5, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        init_options();
        online = c.online;
        offline = c.offline;
        connectivity = c.connectivity;
        cpuopts.count = c.count;
        apply_defaults();
        EXPECT_EQ(c.expected, cpuopts.count);
    }
}

TEST_F(Driver, SizeRetainAndPatternDefaults) {
    apply_defaults();
    // The option holds kilobytes until apply_defaults turns it into bytes, so the default of 128
    // KB appears here as 131072.
    EXPECT_EQ(128 * 1024, cpuopts.size);
    EXPECT_EQ(RETAIN_ONERROR, cpuopts.retain);
    EXPECT_EQ(0, cpuopts.pat);

    init_options();
    cpuopts.size = 2097151;  // the largest the parser lets through
    cpuopts.retain = RETAIN_PURGE;
    cpuopts.pat = 1;
    apply_defaults();
    // 2097151 * 1024 = 2147482624, just under the int limit of 2147483647; one kilobyte more would
    // overflow.
    EXPECT_EQ(2097151 * 1024, cpuopts.size);
    EXPECT_EQ(RETAIN_PURGE, cpuopts.retain);
    EXPECT_EQ(1, cpuopts.pat);
}

TEST_F(Driver, SettingsReport) {
    struct Case {
        int64_t cuc, g0;
        const char* selected;
    };
    // Only a value of exactly 1 selects a subtest, and when neither is selected both run: {0, 0}
    // and {2, 0} therefore report the same as {1, 1}.
    const Case cases[] = {{0, 0, "CUC+g0"}, {1, 0, "CUC"}, {0, 1, "g0"}, {1, 1, "CUC+g0"}, {2, 0, "CUC+g0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selected);
        // apply_defaults changes the options in place, so each row has to start from fresh ones.
        init_options();
        cpuopts.test[0] = c.cuc;
        cpuopts.test[1] = c.g0;
        apply_defaults();
        verbose = -1;
        testing::internal::CaptureStderr();
        report_settings();
        std::string err = testing::internal::GetCapturedStderr();
        // The whole output is compared, so the order of the lines counts too. The size is shown in
        // kilobytes although the option holds bytes by now.
        EXPECT_EQ(std::string("\"Passes per subtest: 10.\"\n\"Pattern file size: 128 KB.\"\n") +
                      "\"Work files retained: OnError (Purge: always deleted, Save: always kept, OnError: kept "
                      "after a data error).\"\n\"Subtests selected: " +
                      c.selected + ".\"\n",
                  err);
    }
}

TEST_F(Driver, OnlyG0Runs) {
    cpuopts.test[SUBTEST_G0] = 1;
    apply_defaults();
    cpuopts.count = 2;
    EXPECT_EQ(0, run_subtests());
    // The name left behind shows which subtest was the last to be set up.
    EXPECT_STREQ("g0", subtest_name);
}

TEST_F(Driver, SoundG0Passes) {
    snprintf(cpuopts.dev, sizeof cpuopts.dev, "cpu-unit0");
    cpuopts.count = 4;
    snprintf(subtest_name, sizeof subtest_name, "g0");
    verbose = -1;
    // A nonzero start value, so that the 0 expected at the end can only come from g0test having
    // written the variable.
    g0var = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, g0test(&cpuopts));
    EXPECT_EQ("\"Running 4 passes of subtest g0 (cpu-unit0).\"\n"
              "\"Pass 1 good (cpu-unit0).\"\n\"Pass 2 good (cpu-unit0).\"\n"
              "\"Pass 3 good (cpu-unit0).\"\n\"Pass 4 good (cpu-unit0).\"\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(0u, g0var);
}

// Faulty registers through the probe model.
int stuck_register(uint64_t* word) {
    // Ignores what the register held before and always gives back G0_WRITTEN.
    return g0_model(word, [](int, uint64_t) -> uint64_t { return G0_WRITTEN; }, nullptr);
}
int lost_store(uint64_t* word) {
    // Gives back the earlier value, as if the store had never taken place.
    return g0_model(word, [](int, uint64_t before) { return before; }, nullptr);
}
int late_fault(uint64_t*) {
    // Counts calls over the life of the process and is never reset, so the fault comes once only.
    // A second row using this probe would start at call 4 and see no failure.
    static int calls = 0;
    ++calls;
    return calls == 3 ? 200 : 0;  // the third pass fails in iteration 200
}

TEST_F(Driver, FaultyG0StopsAtTheFailingPass) {
    struct Case {
        const char* what;
        int (*probe)(uint64_t*);
        const char* debug_line;
        int failing_pass;
    };
    // A probe returns 0 for a good pass, otherwise the iteration that failed, which the debug line
    // shows as count=: late_fault's 200 becomes "count=200".
    const Case cases[] = {
        {"register keeps the value", stuck_register, "pattern=eaf count=1", 1},
        {"store does not arrive", lost_store, "pattern=351 count=1", 1},
        {"third pass", late_fault, "count=200", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        snprintf(cpuopts.dev, sizeof cpuopts.dev, "cpu-unit3");
        cpuopts.count = 5;
        snprintf(subtest_name, sizeof subtest_name, "g0");
        g0_probe = c.probe;
        verbose = -1;
        debug = -1;
        // The error counter runs on from row to row, so the test checks that it grows by one, not
        // its absolute value.
        int errors = test_error;
        testing::internal::CaptureStderr();
        EXPECT_EQ(2, g0test(&cpuopts));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(errors + 1, test_error);
        EXPECT_NE(std::string::npos, err.find(c.debug_line)) << err;
        std::string failed = "\"Pass " + std::to_string(c.failing_pass) + " FAILED (cpu-unit3).\"";
        EXPECT_NE(std::string::npos, err.find(failed)) << err;
        EXPECT_NE(std::string::npos,
                  err.find("ERROR: \"Data error in pass " + std::to_string(c.failing_pass) + " on cpu-unit3"))
            << err;
        // Five passes were asked for, but the first failure ends the subtest: after a failure in
        // pass 3 there must be no line for pass 4.
        EXPECT_EQ(std::string::npos, err.find("Pass " + std::to_string(c.failing_pass + 1))) << err;
    }
}

TEST_F(Driver, PassTag) {
    char tag[96];
    format_pass_tag(tag, sizeof tag, "cpu-unit0");
    EXPECT_STREQ("(cpu-unit0)", tag);
    // With exec_by_tolm set, the tag carries the current pass number and the device name passed in
    // is not used.
    exec_by_tolm = -1;
    pass_count = 7;
    format_pass_tag(tag, sizeof tag, "cpu-unit0");
    EXPECT_STREQ("(pass 7)", tag);
}

}  // namespace

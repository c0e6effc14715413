/*
 * Checks the lines that trace_before and trace_after write to standard error, and how the two
 * calls move trace_level and func_name. A null or empty text stands for entering or leaving a
 * function, any other text for a step inside it. The fixture puts the shared globals into a known
 * state and captures standard error; a test then sets func_name, makes its calls and compares
 * texts() with the lines it expects. texts() ends the capture, so a test calls it once, after its
 * last traced call.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libtest/testinfo.h"

namespace {

// Stand-alone TRACE lines are "@<test> <device>: <text>\n" on standard
// error; the fixture captures them and gives back the texts.
class Trace : public testing::Test {
  protected:
    void SetUp() override {
        // Tracing is on from here; NothingWhileTraceIsClear clears it again itself.
        trace = -1;
        trace_level = 0;
        exec_by_tolm = 0;
        xgrab_call = 0;
        func_name = func_name_buf;
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // GoogleTest holds one standard error capture at a time, so a test that ended before
        // texts() has its capture closed here, ahead of the next SetUp.
        if (capturing_) testing::internal::GetCapturedStderr();
        trace = 0;
        trace_level = 0;
        func_name = func_name_buf;
    }

    std::vector<std::string> texts() {
        capturing_ = false;
        std::string out = testing::internal::GetCapturedStderr();
        std::vector<std::string> result;
        const std::string prefix = std::string("@") + test_name + " " + device_name + ": ";
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            // Without a final newline end is npos and the count is huge; substr stops at the end
            // of out, so the rest is taken whole.
            std::string line = out.substr(pos, end - pos);
            EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
            result.push_back(line.substr(prefix.size()));
            if (end == std::string::npos) break;
            pos = end + 1;
        }
        return result;
    }

    void enter(const char* name) {
        func_name = const_cast<char*>(name);
        trace_before(nullptr);
    }

    bool capturing_ = true;
};

using Lines = std::vector<std::string>;

TEST_F(Trace, NothingWhileTraceIsClear) {
    trace = 0;
    enter("main");
    trace_before("step");
    trace_after(nullptr);
    trace_after("done");
    EXPECT_EQ(texts(), Lines{});
    EXPECT_EQ(trace_level, 0);
    EXPECT_STREQ(func_name, "main");
}

TEST_F(Trace, EnterAndLeave) {
    enter("main");
    EXPECT_EQ(trace_level, 1);
    trace_before("step one");
    trace_after("step one");
    EXPECT_EQ(trace_level, 1);
    trace_after(nullptr);
    EXPECT_EQ(trace_level, 0);
    EXPECT_STREQ(func_name, "unknown_function");
    EXPECT_EQ(texts(), (Lines{"L1 main(Enter)", "L1 main (before) step one",
                              "L1 main (after) step one", "L1 main(Leave)"}));
}

TEST_F(Trace, EmptyTextCountsAsNoText) {
    func_name = const_cast<char*>("f");
    trace_before("");
    trace_after("");
    EXPECT_EQ(texts(), (Lines{"L1 f(Enter)", "L1 f(Leave)"}));
}

// With no function to leave, a null text gives an after line with nothing behind the space, and
// the level stays at 0 instead of going to -1.
TEST_F(Trace, AfterAtLevelZeroIsAnAfterLine) {
    trace_after(nullptr);
    trace_after("note");
    EXPECT_EQ(trace_level, 0);
    EXPECT_EQ(texts(),
              (Lines{"L0 unknown_function (after) ", "L0 unknown_function (after) note"}));
}

TEST_F(Trace, NullFuncNameIsUnknownFunction) {
    func_name = nullptr;
    trace_before(nullptr);
    ASSERT_NE(func_name, nullptr);
    EXPECT_STREQ(func_name, "unknown_function");
    EXPECT_EQ(texts(), Lines{"L1 unknown_function(Enter)"});
}

// 41 nested entries: the first 40 raise the level to 40; the 41st is a
// before line at level 40 that does not move the level.
TEST_F(Trace, FortyLevelsAtMost) {
    // Filled completely before the first enter(): func_name points into these strings, and a
    // vector that grows could move them.
    std::vector<std::string> names;
    for (int i = 1; i <= 41; ++i) names.push_back("f" + std::to_string(i));
    Lines expect;
    for (int i = 1; i <= 41; ++i) {
        enter(names[i - 1].c_str());
        if (i <= 40) expect.push_back("L" + std::to_string(i) + " f" + std::to_string(i) + "(Enter)");
    }
    // f41 gets no level of its own, so its line carries f40, the name kept for level 40.
    expect.push_back("L40 f40 (before) ");
    EXPECT_EQ(trace_level, 40);
    for (int i = 40; i >= 1; --i) {
        trace_after(nullptr);
        expect.push_back("L" + std::to_string(i) + " f" + std::to_string(i) + "(Leave)");
    }
    trace_after(nullptr);
    expect.push_back("L0 unknown_function (after) ");
    EXPECT_EQ(trace_level, 0);
    EXPECT_EQ(texts(), expect);
}

TEST_F(Trace, SlotKeepsItsNameUntilTheNextEnter) {
    enter("outer");
    enter("inner");
    trace_after(nullptr);
    // func_name is unknown_function again, but level 1 still belongs to outer
    trace_before("back in outer");
    // The level is back at 1 once inner has left, so second goes to level 2 and replaces inner
    // there.
    enter("second");
    EXPECT_EQ(texts(), (Lines{"L1 outer(Enter)", "L2 inner(Enter)", "L2 inner(Leave)",
                              "L1 outer (before) back in outer", "L2 second(Enter)"}));
}

TEST_F(Trace, LongNameIsCutToFitItsSlot) {
    std::string name(100, 'n');
    enter(name.c_str());
    trace_after(nullptr);
    // Enter prints func_name in full; Leave prints the name kept for the level, which holds 79 of
    // the 100 characters.
    EXPECT_EQ(texts(), (Lines{"L1 " + name + "(Enter)", "L1 " + name.substr(0, 79) + "(Leave)"}));
}

TEST_F(Trace, LevelOutsideTheTableIsBroughtBack) {
    trace_level = 57;
    func_name = const_cast<char*>("g");
    trace_before(nullptr);
    EXPECT_EQ(trace_level, 40);
    trace_level = -3;
    trace_after(nullptr);
    EXPECT_EQ(trace_level, 0);
    Lines got = texts();
    ASSERT_EQ(got.size(), 2u);
    // SetUp does not reset the names kept per level, so only the level of this line is compared.
    EXPECT_EQ(got[0].rfind("L40 ", 0), 0u) << got[0];
    EXPECT_EQ(got[1], "L0 unknown_function (after) ");
}

}  // namespace

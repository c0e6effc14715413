/*
 * Checks the numbered lists that err_causes and err_actions build behind their headers from
 * arguments that end with a null pointer. The usual path is err_causes first, then its result
 * handed to err_actions, which joins the actions behind it. Both return text in storage they use
 * again, so the tests compare pointers where reuse matters and std::string copies where the words
 * matter. The last two tests fix the length limits.
 */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "libtest/testinfo.h"

namespace {

const std::string causes_hdr = " ->Probable Cause(s):";
const std::string actions_hdr = " =>Recommended Action(s):";

TEST(ErrCauses, NoCauseGivesNull) { EXPECT_EQ(err_causes(nullptr), nullptr); }

TEST(ErrCauses, NumbersEachItemDirectlyInFrontOfIt) {
    // An empty string is an item and gets its number, so the text ends in a bare (3). Only the
    // null pointer ends the list.
    const char* r = err_causes("A", "B", "", nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), causes_hdr + " (1)A (2)B (3)");
}

TEST(ErrCauses, ReusesItsBufferBetweenCalls) {
    const char* first = err_causes("A", nullptr);
    // This call overwrites the text behind first; a caller that needs both results must copy the
    // earlier one.
    const char* second = err_causes("B", nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::string(second), causes_hdr + " (1)B");
}

TEST(ErrActions, WithoutActionsReturnsTheCausesTextItself) {
    const char* causes = "some causes";
    // Compares addresses, not characters: without actions the causes pointer comes back as it was
    // passed.
    EXPECT_EQ(err_actions(causes, nullptr), causes);
    EXPECT_EQ(err_actions(nullptr, nullptr), nullptr);
}

TEST(ErrActions, JoinsActionsBehindTheCauses) {
    EXPECT_EQ(std::string(err_actions(nullptr, "X", nullptr)), actions_hdr + " (1)X");
    const char* causes = err_causes("A", nullptr);
    EXPECT_EQ(std::string(err_actions(causes, "X", "Y", nullptr)),
              causes_hdr + " (1)A" + actions_hdr + " (1)X (2)Y");
}

TEST(ErrActions, SecondCallHoldsOnlyItsOwnActions) {
    const char* first = err_actions(nullptr, "X", nullptr);
    const char* second = err_actions(nullptr, "Y", nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::string(second), actions_hdr + " (1)Y");
}

TEST(ErrActions, AcceptsItsOwnEarlierResultAsCauses) {
    // first points into the buffer the next call fills, so its text has to survive the joining.
    char* first = err_actions(nullptr, "X", nullptr);
    EXPECT_EQ(std::string(err_actions(first, "Y", nullptr)),
              actions_hdr + " (1)X" + actions_hdr + " (1)Y");
}

TEST(ErrActions, OverlongCausesTextIsCutSoTheActionsFit) {
    std::string causes(5000, 'c');
    // The limit is 533 + 537 = 1070 characters. The actions part takes 25 + 5 = 30, which leaves
    // 1040 of the 5000 c's.
    std::string r = err_actions(causes.c_str(), "X", nullptr);
    std::string actions = actions_hdr + " (1)X";
    ASSERT_GT(r.size(), actions.size());
    EXPECT_EQ(r.substr(r.size() - actions.size()), actions);
    EXPECT_EQ(r.find_first_not_of('c'), r.size() - actions.size());
    // the longest causes text err_causes makes plus the longest actions text
    EXPECT_EQ(r.size(), (21u + 512u) + (25u + 512u));
}

// The list keeps at most 512 characters: the item that passes the limit is
// cut, later items are not taken.
TEST(CauseList, CutAt512Characters) {
    struct Row {
        const char* what;
        std::string a, b, c, d;
        std::string list;
    };
    // Each " (n)" costs 4 characters. 204 + 204 + 4 leaves 100 for the third item; 4 + 506 leaves
    // 2, too few for a number; 4 + 503 + 4 leaves room for one Z.
    const std::string s200(200, 'a'), s508(508, 'b'), s506(506, 'e');
    const Row rows[] = {
        {"third item cut, fourth missing", s200, s200, s200, "D",
         " (1)" + s200 + " (2)" + s200 + " (3)" + s200.substr(0, 100)},
        {"list full exactly, next item adds nothing", s508, "Z", "", "",
         " (1)" + s508},
        {"no room for the whole next number: left out", s506, "Z", "", "", " (1)" + s506},
        {"room for the number but not its item: left out", std::string(504, 'g'), "Z", "", "",
         " (1)" + std::string(504, 'g')},
        {"room for the number and one character", std::string(503, 'h'), "ZZ", "", "",
         " (1)" + std::string(503, 'h') + " (2)Z"},
        {"first item alone too long", std::string(600, 'f'), "Z", "", "",
         " (1)" + std::string(508, 'f')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // An empty c or d stands for the end of the list; passed on as "" it would be numbered as
        // an item.
        const char* r = err_causes(row.a.c_str(), row.b.c_str(),
                                   row.c.empty() ? nullptr : row.c.c_str(),
                                   row.d.empty() ? nullptr : row.d.c_str(), nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r), causes_hdr + row.list);
        EXPECT_LE(strlen(r) - causes_hdr.size(), 512u);
        const char* a = err_actions(nullptr, row.a.c_str(), row.b.c_str(),
                                    row.c.empty() ? nullptr : row.c.c_str(),
                                    row.d.empty() ? nullptr : row.d.c_str(), nullptr);
        EXPECT_EQ(std::string(a), actions_hdr + row.list);
    }
}

}  // namespace

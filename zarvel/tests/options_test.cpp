// Sub-options that do not end the test (those that do are checked end to
// end: the rejection message ends the process).
#include <string.h>

#include <vector>

#include "support.h"

namespace {

// The texts of one row go to process_args in order, like repeated -o options on a command line;
// the other fields are the state expected after the last of them.
struct Row {
    std::vector<const char*> args;  // one -o text each
    // -1 means the text was read to its end without an error, 0 that an error was counted on the
    // way.
    int result;                     // of the last process_args call
    // -1 both when no processor was named and when the number itself is -1; dev tells the two
    // apart, being empty in the first case and "cpu-unit-1" in the second.
    int cpuid;
    const char* dev;
    // Falls back to cpu-unit0 as long as dev is empty.
    const char* device;             // device_name afterwards
    int count;
    // Still in kilobytes, as given: apply_defaults, which converts it, is not called in this
    // table.
    int size;
    // -1 when not given; the rows below show 0 for purge, 1 for save and 2 for onerror.
    int retain;
    int64_t cuc, g0, pat;
};

constexpr int64_t U = 0;  // selection flag not set

// Some rows pin down less obvious rules. dev= replaces a processor set by cpuid=, but cpuid= never
// replaces one already named, so "cpuid=7,dev=cpu-unit2" and the reverse order both end with 2.
// 4294967295 is 2^32 - 1 and becomes -1 in an int. Sub-option names are case-sensitive ("DEV=" is
// an error), while the values of test, pat and retain are not. In "count=3,,size=4" the empty item
// counts as an error, yet size is still read; the trailing comma of "count=3," adds no item.
const Row rows[] = {
    // args                                  result cpuid dev            device       count size retain cuc g0 pat
    {{""},                                     -1, -1, "",             "cpu-unit0",  0, 0, -1, U, U, -1},
    {{"dev=cpu-unit5"},                        -1,  5, "cpu-unit5",    "cpu-unit5",  0, 0, -1, U, U, -1},
    {{"cpuid=7"},                              -1,  7, "cpu-unit7",    "cpu-unit7",  0, 0, -1, U, U, -1},
    {{"cpuid=12"},                             -1, 12, "cpu-unit12",   "cpu-unit12", 0, 0, -1, U, U, -1},
    {{"cpuid=007"},                            -1,  7, "cpu-unit7",    "cpu-unit7",  0, 0, -1, U, U, -1},
    {{"dev=cpu-unit2,cpuid=7"},                -1,  2, "cpu-unit2",    "cpu-unit2",  0, 0, -1, U, U, -1},
    {{"cpuid=7,dev=cpu-unit2"},                -1,  2, "cpu-unit2",    "cpu-unit2",  0, 0, -1, U, U, -1},
    {{"cpuid=7", "cpuid=9"},                   -1,  7, "cpu-unit7",    "cpu-unit7",  0, 0, -1, U, U, -1},
    // A processor named -1 stays named: cpuid= after it does not replace it.
    {{"dev=cpu-unit-1,cpuid=5"},               -1, -1, "cpu-unit-1",   "cpu-unit-1", 0, 0, -1, U, U, -1},
    {{"cpuid=4294967295", "cpuid=5"},          -1, -1, "cpu-unit-1",   "cpu-unit-1", 0, 0, -1, U, U, -1},
    {{"dev=disk0"},                            -1, -1, "",             "cpu-unit0",  0, 0, -1, U, U, -1},
    {{"dev=cpu-unit5x"},                       -1,  5, "cpu-unit5x",   "cpu-unit5x", 0, 0, -1, U, U, -1},
    {{"count=12"},                             -1, -1, "",             "cpu-unit0", 12, 0, -1, U, U, -1},
    {{"count="},                                0, -1, "",             "cpu-unit0",  0, 0, -1, U, U, -1},
    {{"count"},                                 0, -1, "",             "cpu-unit0",  0, 0, -1, U, U, -1},
    {{"count=4294967295"},                     -1, -1, "",             "cpu-unit0", -1, 0, -1, U, U, -1},
    {{"size=2097151"},                         -1, -1, "",             "cpu-unit0",  0, 2097151, -1, U, U, -1},
    {{"size="},                                 0, -1, "",             "cpu-unit0",  0, 0, -1, U, U, -1},
    {{"cpuid="},                                0, -1, "",             "cpu-unit0",  0, 0, -1, U, U, -1},
    {{"retain="},                               0, -1, "",             "cpu-unit0",  0, 0, -1, U, U, -1},
    {{"retain=S"},                             -1, -1, "",             "cpu-unit0",  0, 0,  1, U, U, -1},
    {{"retain=Sometimes"},                     -1, -1, "",             "cpu-unit0",  0, 0,  1, U, U, -1},
    {{"retain=purge"},                         -1, -1, "",             "cpu-unit0",  0, 0,  0, U, U, -1},
    {{"retain=ONERROR"},                       -1, -1, "",             "cpu-unit0",  0, 0,  2, U, U, -1},
    {{"test=c+g"},                             -1, -1, "",             "cpu-unit0",  0, 0, -1, 1, 1, -1},
    {{"test=ALL"},                             -1, -1, "",             "cpu-unit0",  0, 0, -1, 1, 1, -1},
    {{"test=CUC"},                             -1, -1, "",             "cpu-unit0",  0, 0, -1, 1, U, -1},
    {{"test=g0"},                              -1, -1, "",             "cpu-unit0",  0, 0, -1, U, 1, -1},
    {{"test"},                                 -1, -1, "",             "cpu-unit0",  0, 0, -1, 1, 1, -1},
    {{"test=CUC", "test=G0"},                  -1, -1, "",             "cpu-unit0",  0, 0, -1, 1, 1, -1},
    {{"pat=base"},                             -1, -1, "",             "cpu-unit0",  0, 0, -1, U, U, 1},
    {{"pat=b+B"},                              -1, -1, "",             "cpu-unit0",  0, 0, -1, U, U, 1},
    {{"pat"},                                  -1, -1, "",             "cpu-unit0",  0, 0, -1, U, U, 1},
    {{"DEV=cpu-unit1"},                         0, -1, "",             "cpu-unit0",  0, 0, -1, U, U, -1},
    {{"bogus=1"},                               0, -1, "",             "cpu-unit0",  0, 0, -1, U, U, -1},
    {{"count=3,,size=4"},                       0, -1, "",             "cpu-unit0",  3, 4, -1, U, U, -1},
    {{"count=3,"},                             -1, -1, "",             "cpu-unit0",  3, 0, -1, U, U, -1},
    {{"dev=cpu-unit1,count=20,test=CUC+G0"},   -1,  1, "cpu-unit1",    "cpu-unit1", 20, 0, -1, 1, 1, -1},
};

class Options : public zt::Fixture {};

TEST_F(Options, Table) {
    for (const Row& row : rows) {
        std::string shown;
        for (const char* a : row.args) shown += std::string(" -o ") + a;
        SCOPED_TRACE(shown);
        // The fixture is set up once for the whole table, so the state left by one row has to be
        // cleared here before the next.
        support::reset_zarvel_state();
        int result = 0;
        // There is no reset between the texts of one row, so their effects add up: "test=CUC"
        // followed by "test=G0" selects both. Only the last result is kept.
        for (const char* a : row.args) {
            // Parsing cuts the text apart in place, so it needs a writable copy; the + 1 takes the
            // terminating null byte along.
            std::vector<char> text(a, a + strlen(a) + 1);
            result = process_args(text.data());
        }
        EXPECT_EQ(row.result, result);
        EXPECT_EQ(row.cpuid, cpuopts.cpuid);
        EXPECT_STREQ(row.dev, cpuopts.dev);
        EXPECT_STREQ(row.device, device_name);
        EXPECT_EQ(row.count, cpuopts.count);
        EXPECT_EQ(row.size, cpuopts.size);
        EXPECT_EQ(row.retain, cpuopts.retain);
        EXPECT_EQ(row.cuc, cpuopts.test[SUBTEST_CUC]);
        EXPECT_EQ(row.g0, cpuopts.test[SUBTEST_G0]);
        EXPECT_EQ(row.pat, cpuopts.pat);
    }
}

TEST_F(Options, LongListsSelectEverything) {
    // As a list this would be rejected, since no name matches it. One character over the limit, it
    // is never split and selects everything instead.
    std::string list(81, 'x');
    int64_t flags[2] = {0, 0};
    EXPECT_EQ(0, set_test(list.c_str(), flags));
    EXPECT_EQ(1, flags[0]);
    EXPECT_EQ(1, flags[1]);
    // Starts at the "not given" value, so the 1 below must come from set_pat.
    int64_t pat = -1;
    EXPECT_EQ(0, set_pat(list.c_str(), &pat));
    EXPECT_EQ(1, pat);
    // 80 characters are still parsed as a list.
    std::string eighty(80, 'x');
    // A single piece of 80 characters that matches no name, hence -1.
    EXPECT_EQ(-1, set_test(eighty.c_str(), flags));
}

TEST_F(Options, RejectedListsKeepWhatEarlierPiecesSet) {
    struct Case {
        const char* list;
        int result;
        int64_t cuc, g0;
    };
    // Pieces take effect from left to right until one is rejected. "CUC+" sets the first flag and
    // then fails on the empty piece after the '+'; "+G" fails on the empty piece in front, so G is
    // never reached. An entirely empty list is not split at all and selects both.
    const Case cases[] = {
        {"CUC+", -1, 1, 0}, {"x", -1, 0, 0}, {"+G", -1, 0, 0}, {"g+bogus", -1, 0, 1}, {"A", 0, 1, 1}, {"", 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        // set_test never clears a flag, so each case needs its own zeroed pair.
        int64_t flags[2] = {0, 0};
        EXPECT_EQ(c.result, set_test(c.list, flags));
        EXPECT_EQ(c.cuc, flags[0]);
        EXPECT_EQ(c.g0, flags[1]);
    }
    int64_t pat = -1;
    EXPECT_EQ(-1, set_pat("x", &pat));
    // The only piece was rejected, so the value is untouched.
    EXPECT_EQ(-1, pat);
    EXPECT_EQ(-1, set_pat("B+x", &pat));
    // B was accepted and stored before x ended the list.
    EXPECT_EQ(1, pat);
    // Null is what "pat" without '=' passes on, and it is accepted like an empty list.
    EXPECT_EQ(0, set_pat(nullptr, &pat));
}

// dev= comes first and names processor 5, so cpuid=8 changes nothing. The CPUID line prints the
// values in force after that step, which is why it shows 5 and not 8.
TEST_F(Options, DebugLinesOfDevAndCpuid) {
    debug = -1;
    // An array and not a pointer to the literal, because the parser writes into the text.
    char text[] = "dev=cpu-unit5,cpuid=8";
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, process_args(text));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("DEV: cpuid=5,dev=cpu-unit5\n")) << err;
    EXPECT_NE(std::string::npos, err.find("CPUID: cpuid=5,dev=cpu-unit5\n")) << err;
}

}  // namespace

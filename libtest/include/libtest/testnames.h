// The names of the suite's tests. A test's number (test_id) is the index of
// its name in testname_list; test_init grabs the display for the three
// display tests, whose lines must not reach a console they have taken over.
#ifndef LIBTEST_TESTNAMES_H
#define LIBTEST_TESTNAMES_H

// 34 names, in suite order.
#define TOLM_TESTNAMES                                                                      \
    "ramscan", "cachewalk", "fpucheck", "mmuwalk", "tlbprobe", "eccscrub", "nvramchk",      \
        "eepromrd", "clockchk", "intrchk", "dmachan", "iobuschk", "scsibus", "diskread",    \
        "diskwrite", "tapedrv", "cdromrd", "floppychk", "netloop", "serialchk", "parportchk", \
        "kbdchk", "mousechk", "audiochk", "fanspeed", "thermchk", "powerchk", "fbscan",     \
        "colormap", "videoram", "smpsync", "lockstep", "membar", "bustrace"

// The display tests: they grab the display while they run.
#define TOLM_DISPLAY_TESTS "fbscan", "colormap", "videoram"

inline constexpr const char* display_test_names[] = {TOLM_DISPLAY_TESTS};
inline constexpr int display_test_count = sizeof display_test_names / sizeof display_test_names[0];

#endif

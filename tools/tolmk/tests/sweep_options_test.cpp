/*
 * Checks the three parsers behind a sweep: CPU lists and their written form, the sweep's own
 * options, and the arguments passed on to zarvel after "--". Each parser returns false with a
 * non-empty error when it refuses its input. The zarvel arguments are also read for the retain
 * mode they ask for, and those that contradict the sweep are refused.
 */
#include "sweep_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tolmk::Retain;
using tolmk::SweepOptions;

TEST(SweepCpuList, NumbersAndRangesMergeInOrder) {
    struct Row {
        const char* text;
        // Ascending and without repeats, whatever the order in the text: "8,0-1,1,0" gives 0, 1,
        // 8.
        std::vector<int> cpus;
    } rows[] = {
        {"0-3,8", {0, 1, 2, 3, 8}},
        {"8,0-1,1,0", {0, 1, 8}},
        {"5\n", {5}},  // the form of /sys/devices/system/cpu/online
        {"2-2", {2}},
        {"65535", {65535}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        std::vector<int> cpus;
        std::string error;
        ASSERT_TRUE(tolmk::parse_cpu_list(r.text, cpus, error)) << error;
        EXPECT_EQ(r.cpus, cpus);
    }
}

// 65535 is the highest number taken, also as the end of a range. One newline may follow a list,
// but a newline alone, spaces, empty items and falling ranges are refused.
TEST(SweepCpuList, RefusesWhatIsNotAList) {
    for (const char* text : {"", "\n", "3-1", "1,,2", "1,", ",1", "1-", "-1", " 1", "1 ", "65536", "0-65536", "a",
                             "1-2-3", "99999999999"}) {
        SCOPED_TRACE(std::string("'") + text + "'");
        std::vector<int> cpus;
        std::string error;
        EXPECT_FALSE(tolmk::parse_cpu_list(text, cpus, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(SweepCpuList, WrittenBackShortest) {
    EXPECT_EQ("0-3,8", tolmk::format_cpu_list({0, 1, 2, 3, 8}));
    // A run of two stays as two numbers; a range is used from three on, as in "4-6" below.
    EXPECT_EQ("1,2", tolmk::format_cpu_list({1, 2}));
    EXPECT_EQ("0,2,4-6", tolmk::format_cpu_list({0, 2, 4, 5, 6}));
    EXPECT_EQ("", tolmk::format_cpu_list({}));
}

TEST(SweepOptions, ConcurrencyAndFiles) {
    struct Row {
        std::vector<std::string> args;
        // 0 means that neither --serial nor --jobs was given. --serial is the same as one job, so
        // it agrees with "--jobs 1" but is refused with "--jobs 2".
        unsigned jobs;
    } rows[] = {
        {{}, 0},
        {{"--serial"}, 1},
        {{"--jobs", "4"}, 4},
        {{"--jobs=2"}, 2},
        {{"--serial", "--jobs", "1"}, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args.empty() ? "(none)" : r.args[0]);
        SweepOptions o;
        std::string error;
        ASSERT_TRUE(tolmk::parse_sweep_options(r.args, o, error)) << error;
        EXPECT_EQ(r.jobs, o.jobs);
    }
    SweepOptions o;
    std::string error;
    // Everything after "--" must reach zarvel_args untouched, though "-d" before it would be
    // refused.
    ASSERT_TRUE(tolmk::parse_sweep_options({"--cpus=1-2", "--json", "j", "--zarvel", "z", "--keep", "--force", "--",
                                            "-d", "-o", "count=2"},
                                           o, error))
        << error;
    EXPECT_EQ((std::vector<int>{1, 2}), o.cpus.value_or(std::vector<int>{}));
    EXPECT_EQ("j", o.json_path.value_or("-"));
    EXPECT_EQ("z", o.zarvel.value_or("-"));
    EXPECT_TRUE(o.keep);
    EXPECT_TRUE(o.force);
    EXPECT_EQ((std::vector<std::string>{"-d", "-o", "count=2"}), o.zarvel_args);
}

TEST(SweepOptions, RefusesUnusableLines) {
    const std::vector<std::vector<std::string>> rows = {
        {"--jobs", "0"}, {"--jobs=x"}, {"--jobs"}, {"--serial", "--jobs", "2"}, {"--cpus", "x"},
        {"--json="}, {"--zarvel", ""}, {"--keep=1"}, {"--bogus"}, {"-d"},  // zarvel's options go after --
    };
    // Empty values are refused in both forms, "--json=" and "--zarvel" with an empty string, and
    // so is a value given to a flag, "--keep=1".
    for (const auto& args : rows) {
        SCOPED_TRACE(args[0]);
        SweepOptions o;
        std::string error;
        EXPECT_FALSE(tolmk::parse_sweep_options(args, o, error));
        EXPECT_FALSE(error.empty());
    }
}

// Letters may be grouped ("-vr") and a value may be attached ("-ocount=3"). The retain value may
// be shortened and its case does not matter: "p" is purge and "Save" is save.
TEST(SweepZarvelArgs, AcceptedAndTheirRetainMode) {
    struct Row {
        std::vector<std::string> args;
        Retain retain;
    } rows[] = {
        {{"-d", "-o", "count=2,size=16"}, Retain::on_error},
        {{"-vr", "-p5", "-ocount=3"}, Retain::on_error},
        {{"-p", "-u"}, Retain::on_error},  // the value of -p, not an option
        {{"-o", "retain=Save"}, Retain::save},
        {{"-o", "count=1,retain=p"}, Retain::purge},
        {{"-o", "retain=purge", "-o", "retain=o"}, Retain::on_error},  // the last one counts
        {{"-o", "retain=keep"}, Retain::on_error},                     // zarvel refuses it itself
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args.back());
        // Also the expected result when no retain option is given or its value is unknown.
        Retain retain = Retain::on_error;
        std::string error;
        EXPECT_TRUE(tolmk::check_zarvel_args(r.args, retain, error)) << error;
        EXPECT_EQ(r.retain, retain);
    }
}

// "-u" is found inside a group such as "-vu" too, and dev= or cpuid= anywhere in an -o list.
// Missing values, operands, "-", "--" and unknown letters are refused as well.
TEST(SweepZarvelArgs, RefusesWhatContradictsTheSweep) {
    const std::vector<std::vector<std::string>> rows = {
        {"-u"}, {"-vu"}, {"-i", "3"}, {"-w2"}, {"-o", "dev=cpu-unit1"}, {"-o", "count=1,cpuid=2"},
        {"-ocpuid=2"}, {"-o"}, {"-p"}, {"x"}, {"--"}, {"-"}, {"-x"},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(args[0]);
        Retain retain = Retain::on_error;
        std::string error;
        EXPECT_FALSE(tolmk::check_zarvel_args(args, retain, error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace

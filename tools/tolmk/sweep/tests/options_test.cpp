/*
 * Checks how the sweep's command line is read, from the processor list to the options handed on to
 * zarvel. Text goes in as argument vectors, and the tests look at the filled SweepOptions or at
 * the error message. The sweep's own options come before "--" and zarvel's after it; the latter
 * are also checked directly, since their retain mode, count and size are kept in the same struct.
 * The last tests cover the default timeout worked out from count and size, and the usage text.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "verdict.h"

namespace {

using tolmk::Retain;
using tolmk::SweepOptions;

// The result is sorted and without duplicates whatever the order given: "8,0-1,1,0" becomes 0, 1,
// 8. One trailing newline is allowed, and 65535 is the highest number.
TEST(SweepCpuList, NumbersAndRangesMergeInOrder) {
    struct Row {
        const char* text;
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

// A newline alone is still an empty list, though "5\n" is accepted. Spaces are refused on either
// side, and the limit holds for the end of a range as well as for a single number.
TEST(SweepCpuList, RefusesWhatIsNotAList) {
    for (const char* text : {"", "\n", "3-1", "1,,2", "1,", ",1", "1-", "-1", " 1", "1 ", "65536", "0-65536", "a",
                             "1-2-3", "99999999999"}) {
        // The quotes make the empty text and stray spaces visible in a failure message.
        SCOPED_TRACE(std::string("'") + text + "'");
        std::vector<int> cpus;
        std::string error;
        EXPECT_FALSE(tolmk::parse_cpu_list(text, cpus, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(SweepCpuList, WrittenBackShortest) {
    // A dash is used from three neighbours on; two stay "1,2", which is no longer than "1-2".
    EXPECT_EQ("0-3,8", tolmk::format_cpu_list({0, 1, 2, 3, 8}));
    EXPECT_EQ("1,2", tolmk::format_cpu_list({1, 2}));
    EXPECT_EQ("0,2,4-6", tolmk::format_cpu_list({0, 2, 4, 5, 6}));
    EXPECT_EQ("", tolmk::format_cpu_list({}));
}

TEST(SweepOptions, ConcurrencyAndFiles) {
    struct Row {
        std::vector<std::string> args;
        // 0 stands for no choice made on the command line; --serial is the same as one job.
        unsigned jobs;
    } rows[] = {
        {{}, 0},
        {{"--serial"}, 1},
        {{"--jobs", "4"}, 4},
        {{"--jobs=2"}, 2},
        {{"--serial", "--jobs", "1"}, 1},
    };
    for (const Row& r : rows) {
        // The first row has no arguments, so args[0] would read outside an empty vector.
        SCOPED_TRACE(r.args.empty() ? "(none)" : r.args[0]);
        SweepOptions o;
        std::string error;
        ASSERT_TRUE(tolmk::parse_sweep_options(r.args, o, error)) << error;
        EXPECT_EQ(r.jobs, o.jobs);
    }
    SweepOptions o;
    std::string error;
    ASSERT_TRUE(tolmk::parse_sweep_options({"--cpus=1-2", "--json", "j", "--zarvel", "z", "--keep", "--force",
                                            "--prom", "m.prom", "--kmsg", "none", "-q", "--duration", "2.5",
                                            "--timeout=7", "--retest", "3", "--", "-d", "-o", "count=2"},
                                           o, error))
        << error;
    // The fallbacks given to value_or differ from the expected values, so an option that was not
    // stored fails here instead of passing by chance.
    EXPECT_EQ("m.prom", o.prom_path.value_or("-"));
    EXPECT_EQ("none", o.kmsg_path.value_or("-"));
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(2.5, o.duration.value_or(0));
    EXPECT_EQ(7, o.timeout.value_or(0));
    EXPECT_EQ(3u, o.retest);
    // This comes from "count=2" after the separator: parsing the sweep's line also reads the count
    // out of zarvel's arguments.
    EXPECT_EQ(2u, o.count);
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ((std::vector<int>{1, 2}), o.cpus.value_or(std::vector<int>{}));
    EXPECT_EQ("j", o.json_path.value_or("-"));
    EXPECT_EQ("z", o.zarvel.value_or("-"));
    EXPECT_TRUE(o.keep);
    EXPECT_TRUE(o.force);
    EXPECT_EQ((std::vector<std::string>{"-d", "-o", "count=2"}), o.zarvel_args);
}

TEST(SweepOptions, RefusesUnusableLines) {
    // Each row is a whole command line that must fail by itself. Some are refused for a
    // combination: --serial with two jobs, or --prom and --json naming the same file. A duration
    // takes plain decimals such as 2.5, but no exponent and no "inf".
    const std::vector<std::vector<std::string>> rows = {
        {"--jobs", "0"}, {"--jobs=x"}, {"--jobs"}, {"--serial", "--jobs", "2"}, {"--cpus", "x"},
        {"--json="}, {"--zarvel", ""}, {"--keep=1"}, {"--bogus"}, {"-d"},  // zarvel's options go after --
        {"x"}, {"--duration", "0"}, {"--duration", "-1"}, {"--duration", "1e3"}, {"--duration", "inf"},
        {"--timeout", "x"}, {"--timeout"}, {"--retest", "1001"}, {"--retest", "-1"}, {"--prom", "f", "--json", "f"},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(args[0]);
        SweepOptions o;
        std::string error;
        EXPECT_FALSE(tolmk::parse_sweep_options(args, o, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(SweepOptions, ZarvelsOptionsBeforeTheSeparatorSayWhereTheyGo) {
    // The hint is added only for letters that zarvel knows. A long option is named without its
    // value, so "--count=5" is reported as --count.
    struct Row {
        std::vector<std::string> args;
        const char* error;
    } rows[] = {
        {{"-o", "count=5"}, "unknown option -o (zarvel's options go after --)"},
        {{"-v"}, "unknown option -v (zarvel's options go after --)"},
        {{"-x"}, "unknown option -x"},  // zarvel has no -x either
        {{"--count=5"}, "unknown option --count"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args[0]);
        SweepOptions o;
        std::string error;
        EXPECT_FALSE(tolmk::parse_sweep_options(r.args, o, error));
        EXPECT_EQ(r.error, error);
    }
}

TEST(SweepZarvelArgs, AcceptedWithTheirRetainModeCountAndSize) {
    // Retain::on_error and zeros are what remains when nothing is given. Retain values may be
    // shortened and in any case ("p", "Save"), and letters may be grouped, as in "-vr". A count
    // too large is accepted but kept as 0, while the size beside it is still stored.
    struct Row {
        std::vector<std::string> args;
        Retain retain;
        unsigned long count, size;
    } rows[] = {
        {{"-d", "-o", "count=2,size=16"}, Retain::on_error, 2, 16},
        {{"-vr", "-p5", "-ocount=3"}, Retain::on_error, 3, 0},
        {{"-p", "-u"}, Retain::on_error, 0, 0},  // the value of -p, not an option
        {{"-o", "retain=Save"}, Retain::save, 0, 0},
        {{"-o", "count=1,retain=p"}, Retain::purge, 1, 0},
        {{"-o", "retain=purge", "-o", "retain=o"}, Retain::on_error, 0, 0},  // the last one counts
        {{"-o", "count=99999999999,size=2097151"}, Retain::on_error, 0, 2097151},  // too many for the sum
        {{"-o", "test=c+g,pat=B,test"}, Retain::on_error, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args.back());
        SweepOptions o;
        std::string error;
        EXPECT_TRUE(tolmk::check_zarvel_args(r.args, o, error)) << error;
        EXPECT_EQ(r.retain, o.retain);
        EXPECT_EQ(r.count, o.count);
        EXPECT_EQ(r.size, o.size_kb);
    }
}

// What zarvel's own parser would refuse is said before any instance starts,
// naming the sub-option and why, zarvel's words for a value it rejects.
TEST(SweepZarvelArgs, RefusesWhatZarvelsParserRefuses) {
    // Sub-option names are case-sensitive, unlike retain's values. The size limit lies between
    // 2097151, accepted above, and 2097152 here; that row also shows that a good first -o does not
    // end the checking.
    struct Row {
        std::vector<std::string> args;
        const char* error;
    } rows[] = {
        {{"-o", "cont=5"}, "unknown sub-option \"cont\" (zarvel's are dev, count, size, retain, cpuid, pat, test)"},
        {{"-o", "count=2,Count=3"}, "unknown sub-option \"Count\" (zarvel's are dev, count, size, retain, cpuid, pat, test)"},
        {{"-o", "count=abc"}, "Invalid sub-option value: count=abc."},
        {{"-ocount=1", "-o", "size=2097152"}, "Invalid sub-option value: size=2097152."},
        {{"-o", "retain=keep"}, "Invalid sub-option value: retain=keep."},
        {{"-o", "test=CUC+"}, "Invalid sub-option value: test=CUC+."},
        {{"-o", "pat=x"}, "Invalid sub-option value: pat=x."},
        {{"-o", "count="}, "sub-option count= needs a value"},
        {{"-o", "retain"}, "sub-option retain= needs a value"},
        {{"-o", "count=1,,size=2"}, "zarvel's -o count=1,,size=2 has an empty sub-option"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args.back());
        SweepOptions o;
        std::string error;
        EXPECT_FALSE(tolmk::check_zarvel_args(r.args, o, error));
        EXPECT_EQ(r.error, error);
    }
}

TEST(SweepZarvelArgs, RefusesWhatContradictsTheSweep) {
    // An option is found inside a group ("-vu") and after a good sub-option ("count=1,cpuid=2").
    // "-u" is refused here but passes as the value of -p; a -p or -o with nothing after it is
    // refused.
    const std::vector<std::vector<std::string>> rows = {
        {"-u"}, {"-vu"}, {"-i", "3"}, {"-w2"}, {"-o", "dev=cpu-unit1"}, {"-o", "count=1,cpuid=2"},
        {"-ocpuid=2"}, {"-o"}, {"-p"}, {"x"}, {"--"}, {"-"}, {"-x"},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(args[0]);
        SweepOptions o;
        std::string error;
        EXPECT_FALSE(tolmk::check_zarvel_args(args, o, error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace

namespace {

TEST(SweepOptions, AValueThatLooksLikeTheSeparatorIsAValue) {
    SweepOptions o;
    std::string error;
    // The first "--" is the file name for --json; only the second one separates.
    ASSERT_TRUE(tolmk::parse_sweep_options({"--json", "--", "--", "-d"}, o, error)) << error;
    EXPECT_EQ("--", o.json_path.value_or(""));
    EXPECT_EQ((std::vector<std::string>{"-d"}), o.zarvel_args);
    // A fresh scan every time.
    ASSERT_TRUE(tolmk::parse_sweep_options({"--quiet"}, o, error)) << error;
    EXPECT_TRUE(o.quiet);
    // The same struct is filled again, so the "-d" of the first call must be gone.
    EXPECT_TRUE(o.zarvel_args.empty());
}

TEST(SweepOptions, DefaultTimeoutGrowsWithPassesAndSize) {
    SweepOptions o;
    // The three results fit 90 s plus 0.1 s for each pass of each 128 KB block: 200 passes give
    // 110, 10 give 91, and 10 passes of 3 blocks give 93. With count and size unset, the largest
    // default is assumed.
    EXPECT_DOUBLE_EQ(110, tolmk::default_timeout(o));  // zarvel's largest default: 200 passes of 128 KB
    o.count = 10;
    EXPECT_DOUBLE_EQ(91, tolmk::default_timeout(o));
    o.size_kb = 300;  // three blocks of 128 KB
    EXPECT_DOUBLE_EQ(93, tolmk::default_timeout(o));
}

TEST(SweepOptions, UsageListsEveryOption) {
    std::string usage = tolmk::sweep_usage_text();
    // The names are searched for together with their placeholders, so a changed placeholder or
    // spacing fails too.
    for (const char* name : {"--cpus LIST", "--duration SECONDS", "--timeout SECONDS", "--retest N", "--json FILE",
                             "--prom FILE", "--kmsg FILE", "-q, --quiet", "--jobs N", "--serial", "--zarvel PATH",
                             "--keep", "--force", "-h, --help"})
        EXPECT_NE(std::string::npos, usage.find(name)) << name;
    // nl - at is the line's length without its newline, so 79 characters is the longest allowed.
    for (size_t at = 0, nl; (nl = usage.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_LE(nl - at, 79u) << usage.substr(at, nl - at);
}

}  // namespace

namespace {

// The help names every way to end not tested (verdict.h's causes), each
// within the columns.
TEST(SweepOptions, UsageListsEveryCauseOfNotTested) {
    std::string usage = tolmk::sweep_usage_text();
    std::string flat;
    // A newline and the indent after it become one space, so a cause wrapped over two lines is
    // still found: "a\n    b" turns into "a b".
    for (size_t i = 0; i < usage.size(); ++i) {
        if (usage[i] != '\n') {
            flat += usage[i];
            continue;
        }
        flat += ' ';
        while (i + 1 < usage.size() && usage[i + 1] == ' ') ++i;
    }
    for (const char* cause : tolmk::not_tested_causes) EXPECT_NE(std::string::npos, flat.find(cause)) << cause;
}

}  // namespace

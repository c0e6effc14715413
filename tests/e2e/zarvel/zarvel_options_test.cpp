// zarvel end to end: sub-options that end the test, and the usage.
#include "expected.h"

namespace {

using zv::has;

struct Row {
    const char* args;
    int code;
    const char* line;  // a part of a line that must appear
};

const std::string long_dev = "dev=cpu-unit1" + std::string(75, 'x');  // 84 characters of value

// The arguments go into the shell script as they stand. A value that its sub-option refuses ends
// the run with 10; an unknown name, a name in capitals or an empty count= ends it with 96, while
// an empty dev= still counts as a bad value. With -r, count=12x ends with 93 instead of 10.
const Row rows[] = {
    {"-o dev=", 10, "FATAL: \"Invalid sub-option value: dev=.\""},
    {"-o dev", 10, "FATAL: \"Invalid sub-option value: dev=.\""},
    {"-d -o dev=cpu5", 10, "DEV: value_string=cpu5"},
    {"-o dev=cpu5", 10, "ZEPHtolm.zarvel.process_args.8000 "},
    {"-o count=12x", 10, "FATAL: \"Invalid sub-option value: count=12x.\""},
    {"-o count=-1", 10, "FATAL: \"Invalid sub-option value: count=-1.\""},
    {"-o cpuid=1a", 10, "FATAL: \"Invalid sub-option value: cpuid=1a.\""},
    {"-o size=2097152", 10, "FATAL: \"Invalid sub-option value: size=2097152.\""},
    {"-o size=99999999999999999999999", 10, "FATAL: \"Invalid sub-option value: size=99999999999999999999999.\""},
    {"-o retain=keep", 10, "FATAL: \"Invalid sub-option value: retain=keep.\""},
    {"-o test=CUC+", 10, "FATAL: \"Invalid sub-option value: test=CUC+.\""},
    {"-o test=bogus", 10, "FATAL: \"Invalid sub-option value: test=bogus.\""},
    {"-o pat=x", 10, "FATAL: \"Invalid sub-option value: pat=x.\""},
    {"-v -r -o count=12x", 93, "\"zarvel: Stopped with errors.\" (run_on_error exit)"},
    {"-o count=", 96, "\"Invalid command argument.\""},
    {"-o DEV=cpu-unit1", 96, "\"Invalid command argument.\""},
    {"-o dev=cpu-unit0,bogus", 96, "\"Invalid command argument.\""},
    {"-u", 0, "Sub-options of zarvel (-o name=value[,name=value...]):"},
};

TEST(ZarvelOptions, EndsOfTheTestBySubOption) {
    std::vector<std::pair<std::string, Row>> all;
    for (const Row& r : rows) all.push_back({r.args, r});
    // The command is built at run time and Row holds bare pointers, so args stays empty and the
    // pair's own string keeps the text; a pointer into the temporary would dangle. The expected
    // part stops after ten x's, which leaves open how much of the value is printed.
    all.push_back({"-o " + long_dev, {"", 10, "FATAL: \"Invalid sub-option value: dev=cpu-unit1xxxxxxxxxx"}});
    // One sandbox for the whole table: each row's output in a file of its own.
    std::string script;
    for (size_t i = 0; i < all.size(); ++i) {
        // Run i writes its messages to err<i> and one status line to stdout, so output line i
        // belongs to row i.
        script += "\"$STAGE/bin/zarvel\" " + all[i].first + " 2> \"$OUT/err" + std::to_string(i) + "\"\n";
        script += "echo $?\n";
    }
    script += "ls /tmp | grep -c zarvel || true\n";
    e2e::Run run = e2e::sandbox(script);
    std::vector<std::string> codes = e2e::lines(run.out);
    // One status per row plus the file count at the end. It has to be an ASSERT, because the loop
    // below indexes codes by row.
    ASSERT_EQ(all.size() + 1, codes.size()) << run.out << run.err;
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].first);
        std::string err = run.file("err" + std::to_string(i));
        EXPECT_EQ(std::to_string(all[i].second.code), codes[i]) << err;
        EXPECT_TRUE(has(err, all[i].second.line)) << err;
        EXPECT_FALSE(has(err, "Passes per subtest")) << err;
    }
    EXPECT_EQ("0", codes.back()) << "no work file is made before the options are good";
}

TEST(ZarvelOptions, UsageListsTheSubOptions) {
    e2e::Run r = e2e::sandbox("\"$STAGE/bin/zarvel\" -u");
    EXPECT_EQ(0, r.code);
    EXPECT_TRUE(has(r.err, "[-o dev=cpu-unit<n>[,count=<n>][test=<testlist>][,size=<n>][,retain=<mode>] ]")) << r.err;
    // The eight leading spaces match the entries of the list but not the synopsis, where the same
    // texts follow a bracket or a comma.
    for (const char* s : {"dev=cpu-unit<n>", "cpuid=<n>", "count=<n>", "size=<n>", "retain=<mode>", "test=<list>",
                          "pat=<list>"})
        EXPECT_EQ(1, zv::count_lines(r.err, std::string("        ") + s)) << s << "\n" << r.err;
}

}  // namespace

// Processor ids that name no processor: refused before any binding, so the
// test never runs unbound and never reports a processor it did not test.
#include "hostile.h"

namespace {

TEST(SecurityCpuIds, IdsThatNameNoProcessorAreRefused) {
    const int beyond = 4096;  // past any processor this machine configures
    struct Row {
        std::string options;
        std::string id;  // as message 8002 shows it
    } const rows[] = {
        {"dev=cpu-unit-2", "-2"},                      // the binding call's "query" value
        {"cpuid=4294967294", "-2"},
        {"dev=cpu-unit-1", "-1"},                      // the "none named" value, named
        {"cpuid=4294967295", "-1"},
        {"dev=cpu-unit-1,cpuid=0", "-1"},              // dev= wins over cpuid=, in either order
        {"cpuid=0,dev=cpu-unit-1", "-1"},
        {"dev=cpu-unit" + std::to_string(beyond), std::to_string(beyond)},
        {"cpuid=2147483647", "2147483647"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options);
        e2e::Run r = sec::sandbox("$Z -v -o " + row.options + R"sh(,count=1 2> /mnt/out/err
            echo "code=$? left=[$(left)]"
            grep -c 'Pass' /mnt/out/err
            grep -o 'FATAL: .*' /mnt/out/err
        )sh");
        EXPECT_EQ((std::vector<std::string>{"code=5 left=[]", "0",
                                            "FATAL: \"Cannot run bound to processor " + row.id + ": Invalid argument.\""}),
                  e2e::lines(r.out))
            << r.err << r.file("err");
    }
}

}  // namespace

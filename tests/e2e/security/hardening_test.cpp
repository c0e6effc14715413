// The shipped programs are built hardened (release builds): checked libc
// calls, stack protector, position-independent, full RELRO.
#include "hostile.h"

namespace {

#ifdef E2E_HARDENED
constexpr bool hardened = true;
#else
constexpr bool hardened = false;
#endif

// zarvel and tolmk link the C++ runtime statically and the C library
// dynamically. Each is checked from its headers and its own code: a PIE
// bound at start with read-only relocations, and a function of its own
// with a local buffer that calls the checked snprintf and the stack check.
TEST(SecurityHardening, ProgramsAreHardened) {
    if (!hardened) GTEST_SKIP() << "not a hardened build (sanitizers or Debug)";
    struct Case {
        const char* program;   // the sandbox's variable for it
        const char* function;  // a function of its own with a local buffer and snprintf
    };
    for (const Case& c : {Case{"$Z", "_Z15report_settingsv"}, Case{"$T", "_ZN5tolmk4diagEPKcz"}}) {
        SCOPED_TRACE(c.program);
        e2e::Run r = sec::sandbox(std::string("P=") + c.program + "; F=" + c.function + R"sh(
            readelf -hW $P | grep -o 'DYN (Position-Independent Executable file)'
            readelf -lW $P | grep -c GNU_RELRO
            readelf -dW $P | grep -E 'FLAGS_1' | grep -o 'NOW PIE'
            f=$(objdump -d --no-show-raw-insn --disassemble=$F $P)
            echo "$f" | grep -q 'call.*snprintf_chk' && echo "checked snprintf"
            echo "$f" | grep -q 'call.*__stack_chk_fail' && echo "stack protected"
        )sh");
        EXPECT_EQ((std::vector<std::string>{"DYN (Position-Independent Executable file)", "1", "NOW PIE",
                                            "checked snprintf", "stack protected"}),
                  e2e::lines(r.out))
            << r.err;
    }
}

}  // namespace

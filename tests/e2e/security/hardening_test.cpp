// The shipped programs are built hardened (release builds): checked libc
// calls, stack protector, position-independent, full RELRO.
#include "hostile.h"

namespace {

#ifdef E2E_HARDENED
constexpr bool hardened = true;
#else
constexpr bool hardened = false;
#endif

// tolmk is linked dynamically: the distribution's own checker judges it.
TEST(SecurityHardening, TolmkPassesHardeningCheck) {
    if (!hardened) GTEST_SKIP() << "not a hardened build (sanitizers or Debug)";
    e2e::Run r = sec::sandbox("hardening-check --nocfprotection $T; echo \"code=$?\"");
    EXPECT_TRUE(sec::has(r.out, "code=0")) << r.out << r.err;
    for (const char* line : {"Position Independent Executable: yes", "Stack protected: yes",
                             "Fortify Source functions: yes", "Read-only relocations: yes", "Immediate binding: yes"})
        EXPECT_TRUE(sec::has(r.out, line)) << line << "\n" << r.out;
}

// zarvel is a static position-independent executable (for the cost of its
// tool children's forks). hardening-check only judges what a program
// imports from shared libraries, and a static program imports nothing, so
// it is checked here from its headers and its own code: a PIE bound at
// start with read-only relocations, and a function of its own with a
// local buffer that calls the checked snprintf and the stack check.
TEST(SecurityHardening, ZarvelIsHardened) {
    if (!hardened) GTEST_SKIP() << "not a hardened build (sanitizers or Debug)";
    e2e::Run r = sec::sandbox(R"sh(
        readelf -hW $Z | grep -o 'DYN (Position-Independent Executable file)'
        readelf -lW $Z | grep -c GNU_RELRO
        readelf -dW $Z | grep -E 'FLAGS_1' | grep -o 'NOW PIE'
        f=$(objdump -d --no-show-raw-insn --disassemble=_Z15report_settingsv $Z)
        echo "$f" | grep -q 'call.*snprintf_chk' && echo "checked snprintf"
        echo "$f" | grep -q 'call.*__stack_chk_fail' && echo "stack protected"
    )sh");
    EXPECT_EQ((std::vector<std::string>{"DYN (Position-Independent Executable file)", "1", "NOW PIE",
                                        "checked snprintf", "stack protected"}),
              e2e::lines(r.out))
        << r.err;
}

}  // namespace

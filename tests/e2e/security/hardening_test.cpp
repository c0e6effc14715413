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

// Every program the tree installs, not only the two above: each ELF file
// of the staged tree is a PIE bound at start with read-only relocations,
// and the tree's own code in it calls checked libc functions, directly or
// through the shared C library's PLT (a static C library's code calls
// some of its own in any build, so only calls from
// lines outside /usr count, the tree's: the system's libraries carry no
// lines, and the wrappers inlined from its headers count as the caller's).
TEST(SecurityHardening, EveryInstalledProgramIsHardened) {
    if (!hardened) GTEST_SKIP() << "not a hardened build (sanitizers or Debug)";
    e2e::Run r = sec::sandbox(R"sh(
        n=0
        for f in $(find $STAGE -type f | sort); do
            [ "$(head -c 4 $f | od -An -c | tr -d ' ')" = "177ELF" ] || continue
            n=$((n + 1))
            readelf -hW $f | grep -q 'DYN (Position-Independent Executable file)' || echo "$f: not PIE"
            [ "$(readelf -lW $f | grep -c GNU_RELRO)" = 1 ] || echo "$f: no RELRO"
            readelf -dW $f | grep FLAGS_1 | grep -q 'NOW PIE' || echo "$f: not bound now"
            checked=$(objdump -dl --no-show-raw-insn $f | awk '
                /^[0-9a-f]+ <.*>:$/ { own = 0 }
                /^\/.*:[0-9]+/ && index($0, "/usr/include/") != 1 { own = index($0, "/usr/") != 1 }
                /call +[0-9a-f]+ <_+[a-z_]+_chk(@plt)?>/ && own { n++ }
                END { print n + 0 }')
            # Without line tables (a build without -g) the code cannot be told apart.
            readelf -SW $f | grep -q '\.debug_line' || checked=-
            [ "$checked" != 0 ] || echo "$f: its own code calls no checked function"
        done
        [ $n -ge 2 ] || echo "only $n programs in $STAGE"
    )sh");
    EXPECT_EQ((std::vector<std::string>{}), e2e::lines(r.out)) << r.err;
}

}  // namespace

// The register probe and the pattern generator, on every architecture the
// project builds for (the cross builds run these under qemu-user).
#include <stdint.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "g0asm.h"
#include "pattern.h"

namespace {

TEST(Probe, SoundProcessorReadsZero) {
    // Starts nonzero, so the zero expected below can only come from the probe's own store.
    uint64_t word = 0x1234;
    EXPECT_EQ(0, g0_asm(&word));
    EXPECT_EQ(0u, word);
}

TEST(Probe, LeavesTheNeighboursOfTheWordAlone) {
    // All-ones neighbours make a store wider than the word, or one beside it, show up as a changed
    // cell.
    uint64_t cells[3] = {~0ull, 7, ~0ull};
    EXPECT_EQ(0, g0_asm(&cells[1]));
    EXPECT_EQ(~0ull, cells[0]);
    EXPECT_EQ(0u, cells[1]);
    EXPECT_EQ(~0ull, cells[2]);
}

TEST(ProbeModel, SoundRegisterRunsExactly254Iterations) {
    uint64_t word = 99;
    int iterations = 0;
    EXPECT_EQ(0, g0_model(&word, nullptr, &iterations));
    EXPECT_EQ(254, iterations);
    EXPECT_EQ(0u, word);
}

// Faults a sound processor cannot show, through the modelled register.
struct Fault {
    const char* what;
    // Called with the iteration number and what the word held before the store; its return value
    // is what the word holds afterwards.
    g0_store_model model;
    int result;       // iteration reported
    uint64_t word;    // what the word holds afterwards
};

// Only the low 32 bits decide: 0xffffffff00000000 passes, while 0x100000001 fails in iteration 1.
// The rows for 254 and 255 fix the last iteration from both sides.
const Fault faults[] = {
    {"register keeps the written value", [](int, uint64_t) -> uint64_t { return G0_WRITTEN; }, 1, 0xeaf},
    {"store does not reach memory", [](int, uint64_t before) { return before; }, 1, 0x351},
    {"fails only in the last iteration", [](int i, uint64_t) -> uint64_t { return i == 254 ? 5 : 0; }, 254, 5},
    {"iteration 255 is never run", [](int i, uint64_t) -> uint64_t { return i >= 255 ? 5 : 0; }, 0, 0},
    {"fails first in iteration 17", [](int i, uint64_t) -> uint64_t { return i >= 17 ? 0x40 : 0; }, 17, 0x40},
    {"upper 32 bits alone do not fail", [](int, uint64_t) -> uint64_t { return 0xffffffff00000000ull; }, 0,
     0xffffffff00000000ull},
    {"lowest bit fails", [](int, uint64_t) -> uint64_t { return 0x100000001ull; }, 1, 0x100000001ull},
};

TEST(ProbeModel, FailureContract) {
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        uint64_t word = 0;
        int iterations = 0;
        EXPECT_EQ(f.result, g0_model(&word, f.model, &iterations));
        // A failure stops the loop, so the failing iteration is also the count: 17 gives 17, while
        // result 0 means all 254 ran.
        EXPECT_EQ(f.result == 0 ? 254 : f.result, iterations);
        EXPECT_EQ(f.word, word);
    }
}

TEST(ProbeModel, PresetIsStoredBeforeEachIteration) {
    // The model sees what the word held before the register was stored.
    static std::vector<uint64_t> seen;
    // The static vector outlives the test body, so a repeated run in one process would otherwise
    // add to the old entries.
    seen.clear();
    uint64_t word = 0;
    g0_model(&word, [](int, uint64_t before) -> uint64_t {
        seen.push_back(before);
        return 0;
    }, nullptr);
    // Checked first because the loop below would pass on an empty vector.
    ASSERT_EQ(254u, seen.size());
    for (uint64_t v : seen) EXPECT_EQ(G0_PRESET, v);
}

// Looks at the lowest-addressed byte of a 16-bit 1: 0 on a big-endian host, 1 on a little-endian
// one.
bool big_endian() {
    const uint16_t one = 1;
    unsigned char first = 0;
    memcpy(&first, &one, 1);
    return first == 0;
}

TEST(Pattern, CounterInTheHostByteOrder) {
    // The filler 0xaa occurs in neither expected array, so a byte left unwritten fails the
    // comparison.
    std::vector<unsigned char> buf(16, 0xaa);
    fill_pattern(buf.data(), buf.size());
    const std::vector<unsigned char> be = {0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7};
    const std::vector<unsigned char> le = {0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0};
    EXPECT_EQ(big_endian() ? be : le, buf);
#if defined(__sparc__)
    EXPECT_TRUE(big_endian()) << "SPARC writes the pattern big-endian";
#elif defined(__x86_64__) || defined(__aarch64__)
    EXPECT_FALSE(big_endian());
#endif
}

TEST(Pattern, DefaultSizeHoldsEachValueOnceAndWraps) {
    const size_t size = 128 * 1024 + 4;  // two values past the wrap
    std::vector<uint16_t> words(size / 2, 0xbeef);
    fill_pattern(words.data(), size);
    for (size_t i = 0; i < 65536; ++i) ASSERT_EQ(i, words[i]) << "at value " << i;
    // Index 65536 does not fit in 16 bits, so the counter starts again at 0.
    EXPECT_EQ(0u, words[65536]);
    EXPECT_EQ(1u, words[65537]);
}

TEST(Pattern, WritesNothingPastTheSize) {
    std::vector<unsigned char> buf(8, 0xaa);
    // An odd size cuts a value in half: values 0 and 1 fill four bytes, and the fifth is the first
    // byte of 2 in host order.
    fill_pattern(buf.data(), 5);
    uint16_t two = 2;
    unsigned char first_of_two = 0;
    memcpy(&first_of_two, &two, 1);
    EXPECT_EQ(first_of_two, buf[4]);
    EXPECT_EQ(0xaa, buf[5]);
    EXPECT_EQ(0xaa, buf[6]);
    fill_pattern(buf.data(), 0);
    EXPECT_EQ(0xaa, buf[7]);
}

}  // namespace

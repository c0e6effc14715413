// The sandbox's pure part: the size of the private /tmp against what the
// real tools write at their largest, and the paths a program is run by.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "sandbox.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Bytes a shell command writes to its standard output.
uint64_t output_bytes(const std::string& command) {
    FILE* f = popen(command.c_str(), "r");
    if (f == nullptr) return 0;
    uint64_t n = 0;
    char buf[65536];
    for (size_t got; (got = fread(buf, 1, sizeof buf, f)) > 0;) n += got;
    pclose(f);
    return n;
}

class SweepSandbox : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    // Writes bytes of the counter pattern's kind to a, their complement to
    // b, and random bytes to r.
    void files(uint64_t bytes) {
        std::ofstream a(dir_ + "/a", std::ios::binary), b(dir_ + "/b", std::ios::binary),
            r(dir_ + "/r", std::ios::binary);
        std::mt19937 random(7);
        for (uint64_t i = 0; i < bytes; ++i) {
            a.put(static_cast<char>(i & 0xff));
            b.put(static_cast<char>(~i & 0xff));
            r.put(static_cast<char>(random() & 0xff));
        }
    }
    support::TempDir tmp_{"sweep_sandbox"};
    std::string dir_ = tmp_.path();
};

TEST_F(SweepSandbox, TheRoomHoldsWhatTheRealToolsWriteAtTheirLargest) {
    // A processor whose every byte differs: cmp -l lists every byte, with
    // offsets as wide as the largest; compress of bytes it cannot pack
    // grows them. Sizes where the offsets get one digit wider.
    for (uint64_t bytes : {uint64_t{9}, uint64_t{10}, uint64_t{1024}, uint64_t{128 * 1024}}) {
        SCOPED_TRACE(bytes);
        files(bytes);
        const uint64_t listing = output_bytes("cmp -l " + dir_ + "/a " + dir_ + "/b");
        EXPECT_EQ(listing, tolmk::full_listing_bytes(bytes));
        const uint64_t compressed = output_bytes("compress -c " + dir_ + "/r");
        ASSERT_GT(compressed, 0u);
        // Per instance: the pattern, two grown files and the listing.
        const uint64_t one = tolmk::private_tmp_bytes(2, bytes) - tolmk::private_tmp_bytes(1, bytes);
        EXPECT_GE(one, bytes + 2 * compressed + listing);
        EXPECT_LE(one, 6 * bytes + listing + 4 * 4096);  // no more than that, rounded to pages
    }
}

TEST(SweepSandboxPaths, AProgramUnderTheCallersTmpIsReachedThroughItsBinding) {
    struct Case {
        const char* path;
        const char* real;
        const char* inside;
    } cases[] = {
        {"/tmp/bin/fake", "/tmp/bin/fake", "/tmp/.caller-tmp/bin/fake"},
        {"/tmp//x/./bin/zarvel", "", "/tmp/.caller-tmp/x/bin/zarvel"},
        {"/tmp/zarvel", "/tmp/zarvel", "/tmp/.caller-tmp/zarvel"},
        // A link elsewhere to a program under /tmp.
        {"/usr/local/bin/z", "/tmp/build/stage/bin/zarvel", "/tmp/.caller-tmp/build/stage/bin/zarvel"},
        // A link under /tmp keeps its own path (texts are found beside it).
        {"/tmp/link/zarvel", "/opt/zarvel/bin/zarvel", "/tmp/.caller-tmp/link/zarvel"},
        {"/usr/lib/zarvel/bin/zarvel", "/usr/lib/zarvel/bin/zarvel", "/usr/lib/zarvel/bin/zarvel"},
        {"/tmpx/zarvel", "/tmpx/zarvel", "/tmpx/zarvel"},
        {"/tmp/../usr/bin/zarvel", "/usr/bin/zarvel", "/tmp/../usr/bin/zarvel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.inside, tolmk::path_inside(c.path, c.real));
    }
    EXPECT_EQ("/", tolmk::tidy_path("//./"));
    EXPECT_EQ("a/b", tolmk::tidy_path("./a//b/"));
}

}  // namespace

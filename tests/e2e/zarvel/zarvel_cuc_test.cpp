// zarvel end to end: the CUC subtest with real and stubbed tools, its work
// files, and the ends of a run that the tools cause.
#include <stdint.h>
#include <string.h>

#include "expected.h"

namespace {

using zv::has;

// An uncompress that flips one byte of its output in pass 2 only.
const char* const flip_in_pass_2 = R"(
stub_tool /usr/bin/uncompress 'n=$(( $(cat /tmp/n 2>/dev/null || echo 0) + 1 )); echo $n > /tmp/n
/tmp/.stubs/uncompress.real "$@" > /tmp/u.tmp
[ $n -eq 2 ] && printf "\377" | dd of=/tmp/u.tmp bs=1 seek=100 conv=notrunc 2>/dev/null
cat /tmp/u.tmp'
)";

TEST(ZarvelCuc, DifferenceFailsThatPassOnly) {
    for (const char* retain : {"onerror", "save", "purge"}) {
        SCOPED_TRACE(retain);
        e2e::Run r = e2e::sandbox(std::string(flip_in_pass_2) + "\"$STAGE/bin/zarvel\" -v -o dev=cpu-unit0,retain=" +
                                  retain + R"(
echo "code=$?"
ls /tmp | grep zarvel
cp /tmp/zarvel.00.C "$OUT/C" 2>/dev/null || true
)");
        EXPECT_EQ(1, zv::count_lines(r.err, "\"Pass 1 good (cpu-unit0).\"")) << r.err;
        EXPECT_EQ(1, zv::count_lines(r.err, "\"Pass 2 FAILED (cpu-unit0).\"")) << r.err;
        EXPECT_EQ(1, zv::count_lines(r.err, "ZEPHtolm.zarvel.CUC.6001 ")) << r.err;
        EXPECT_EQ(1, zv::count_lines(r.err, "ERROR: \"Data error in pass 2 on cpu-unit0: the data read back "
                                            "differs from the data written.\""))
            << r.err;
        EXPECT_FALSE(has(r.err, "Pass 3")) << r.err;
        EXPECT_FALSE(has(r.err, "subtest g0")) << r.err;
        EXPECT_FALSE(has(r.err, "Stopped")) << r.err;
        EXPECT_TRUE(has(r.err, "\"Subtests finished.\"")) << r.err;
        std::vector<std::string> out = e2e::lines(r.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ("code=1", out[0]);
        if (std::string(retain) == "purge") {
            EXPECT_EQ(1u, out.size()) << r.out;
        } else {
            EXPECT_EQ((std::vector<std::string>{"code=1", "zarvel.00.C", "zarvel.00.P", "zarvel.00.U",
                                                "zarvel.00.Z"}),
                      out);
            // cmp -l: byte 101 (from 1), octal values: 62 (50, the low byte
            // of counter value 50 on this little-endian host) and 377.
            std::vector<std::string> listing = e2e::lines(r.file("C"));
            ASSERT_EQ(1u, listing.size()) << r.file("C");
            EXPECT_TRUE(has(listing[0], "101  62 377")) << listing[0];
        }
    }
}

TEST(ZarvelCuc, SavedPatternFileHoldsTheCounterInHostOrder) {
    e2e::Run r = e2e::sandbox(R"(
        "$STAGE/bin/zarvel" -o dev=cpu-unit0,retain=save,size=4,count=1,test=C
        echo "code=$?"
        ls /tmp | grep zarvel
        cp /tmp/zarvel.00.P "$OUT/P"
        wc -c < /tmp/zarvel.00.C
    )");
    EXPECT_EQ((std::vector<std::string>{"code=0", "zarvel.00.C", "zarvel.00.P", "zarvel.00.U", "zarvel.00.Z", "0"}),
              e2e::lines(r.out))
        << r.err;
    std::string p = r.file("P");
    ASSERT_EQ(4096u, p.size());
    for (size_t i = 0; i < p.size() / 2; ++i) {
        uint16_t v = 0;
        memcpy(&v, p.data() + 2 * i, 2);
        ASSERT_EQ(i, v) << "at offset " << 2 * i;
    }
}

// Ends of a run that the tools cause, without and with -r.
struct ToolEnd {
    const char* what;
    const char* setup;
    int code;
    // Parts of lines that must appear, once each; "{child}" stands for the
    // exit status of a child that failed before its exec: 3, or 93 under -r.
    std::vector<std::string> lines;
    bool pattern_file;               // the pattern file was written
};

const ToolEnd tool_ends[] = {
    {"compress exits 1", "stub_tool /usr/bin/compress 'exit 1'", 4,
     {"ZEPHtolm.zarvel.CUC.8005 ", "FATAL: \"Tool compress ended with exit status 1.\""}, true},
    {"uncompress exits 5", "stub_tool /usr/bin/uncompress 'exit 5'", 4,
     {"FATAL: \"Tool uncompress ended with exit status 5.\""}, true},
    {"cmp exits 2", "stub_tool /usr/bin/cmp 'exit 2'", 4,
     {"c_pid ", "FATAL: \"Tool cmp ended with exit status 2.\""}, true},
    {"uncompress missing", "hide_tool /usr/bin/uncompress", 5,
     {"ZEPHtolm.zarvel.bin_probe.8008 ",
      "FATAL: \"Required tool /usr/bin/uncompress is not available: No such file or directory.\""},
     false},
    {"compress cannot be executed", "stub_tool /usr/bin/compress 'exit 0'; chmod 644 /tmp/.stubs/compress", 4,
     {"FATAL: \"System call failed at compress_it/execl(): Permission denied.\"",
      "FATAL: \"Tool compress ended with exit status {child}.\""},
     true},
};

TEST(ZarvelCuc, ToolFailuresEndTheTest) {
    for (const ToolEnd& t : tool_ends) {
        for (bool roe : {false, true}) {
            SCOPED_TRACE(std::string(t.what) + (roe ? " with -r" : ""));
            e2e::Run r = e2e::sandbox(std::string(t.setup) + "\n\"$STAGE/bin/zarvel\" -d " + (roe ? "-v -r " : "") +
                                      "-o dev=cpu-unit0\necho \"code=$?\"\ntest -e /tmp/zarvel.00.P && echo P\n" +
                                      "leftovers");
            std::vector<std::string> expected = {"code=" + std::to_string(roe ? 93 : t.code)};
            if (t.pattern_file) expected.push_back("P");  // OnError: kept after an early end
            EXPECT_EQ(expected, e2e::lines(r.out)) << r.err;
            for (std::string l : t.lines) {
                size_t at = l.find("{child}");
                if (at != std::string::npos) l.replace(at, 7, roe ? "93" : "3");
                EXPECT_EQ(1, zv::count_lines(r.err, l)) << l << "\n" << r.err;
            }
            EXPECT_FALSE(has(r.err, "Pass 1 good")) << r.err;
            EXPECT_EQ(roe, has(r.err, "\"zarvel: Stopped with errors.\" (run_on_error exit)")) << r.err;
        }
    }
}

TEST(ZarvelCuc, CompressExitTwoIsGood) {
    e2e::Run r = e2e::sandbox(R"(
        stub_tool /usr/bin/compress '/tmp/.stubs/compress.real "$@"; exit 2'
        "$STAGE/bin/zarvel" -v -o dev=cpu-unit0,count=2,test=CUC
        echo "code=$?"
    )");
    EXPECT_EQ((std::vector<std::string>{"code=0"}), e2e::lines(r.out)) << r.err;
    EXPECT_EQ(1, zv::count_lines(r.err, "\"Pass 2 good (cpu-unit0).\"")) << r.err;
}

// Without DEBUG lines the tools start in the test's own memory; one that
// cannot start there is started again the usual way, which reports the
// failure: once, as with -d.
TEST(ZarvelCuc, AToolThatCannotStartIsReportedOnce) {
    e2e::Run r = e2e::sandbox(R"(
        stub_tool /usr/bin/compress 'exit 0'; chmod 644 /tmp/.stubs/compress
        "$STAGE/bin/zarvel" -o dev=cpu-unit0
        echo "code=$?"
    )");
    EXPECT_EQ((std::vector<std::string>{"code=4"}), e2e::lines(r.out)) << r.err;
    EXPECT_EQ(1, zv::count_lines(r.err, "FATAL: \"System call failed at compress_it/execl(): Permission denied.\""))
        << r.err;
    EXPECT_EQ(1, zv::count_lines(r.err, "FATAL: \"Tool compress ended with exit status 3.\"")) << r.err;
}

// A link planted at a work-file name is removed, not followed: the run
// makes its own file there and ends good, and the link's target keeps what
// it holds.
TEST(ZarvelCuc, WorkFilesAreNotFollowedThroughLinks) {
    for (const char* file : {"P", "Z", "U", "C"}) {
        SCOPED_TRACE(file);
        e2e::Run r = e2e::sandbox(std::string("echo keep > /tmp/victim\nln -s /tmp/victim /tmp/zarvel.00.") + file +
                                  "\n\"$STAGE/bin/zarvel\" -o dev=cpu-unit0\necho \"code=$?\"\ncat /tmp/victim\n"
                                  "ls /tmp | grep -c zarvel");
        EXPECT_EQ((std::vector<std::string>{"code=0", "keep", "0"}), e2e::lines(r.out)) << r.err;
        EXPECT_EQ("", r.err);
    }
}

TEST(ZarvelCuc, InterruptStopsTheToolAndEndsWith98) {
    struct Case {
        const char* retain;
        std::vector<std::string> files;  // work files left
    };
    const Case cases[] = {
        {"purge", {}},
        {"onerror", {"zarvel.00.C", "zarvel.00.P", "zarvel.00.U", "zarvel.00.Z"}},
        {"save", {"zarvel.00.C", "zarvel.00.P", "zarvel.00.U", "zarvel.00.Z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retain);
        // The second pass's compress reports that it runs, then hangs.
        e2e::Run r = e2e::sandbox(std::string(R"(
            mkfifo /tmp/ready
            stub_tool /usr/bin/compress 'if [ -e /tmp/once ]; then echo go > /tmp/ready; exec sleep 1000; fi
touch /tmp/once; exec /tmp/.stubs/compress.real "$@"'
            "$STAGE/bin/zarvel" -v -o dev=cpu-unit0,count=100000,retain=)") + c.retain + R"( &
            z=$!
            read -r _ < /tmp/ready
            kill -INT $z
            wait $z
            echo "code=$?"
            leftovers
            ls /tmp | grep zarvel
        )");
        std::vector<std::string> expected = {"code=98"};
        expected.insert(expected.end(), c.files.begin(), c.files.end());
        EXPECT_EQ(expected, e2e::lines(r.out)) << r.err;
        EXPECT_EQ(1, zv::count_lines(r.err, "\"Pass 1 good (cpu-unit0).\"")) << r.err;
        EXPECT_FALSE(has(r.err, "Stopped")) << r.err;
    }
}

}  // namespace

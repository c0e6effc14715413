// The files the sweep reads and writes: zarvel's work files and the
// sweep's own output files. Each case in a temporary folder of its own.
#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host.h"
#include "out_file.h"
#include "work_files.h"

namespace {

namespace fs = std::filesystem;

class SweepFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/sweep_files.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(name));
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string read(const std::string& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_;
};

TEST_F(SweepFiles, WorkFileNamesAreZarvels) {
    EXPECT_EQ("/tmp/zarvel.03.P", tolmk::work_file("zarvel", 3, 'P'));
    EXPECT_EQ("/tmp/zarvel.123.C", tolmk::work_file("zarvel", 123, 'C'));
}

TEST_F(SweepFiles, TheListingIsReadThenTheFilesRemovedOrKept) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "removed");
        std::ofstream(path("z.03.C")) << "1001 62 72\n";
        std::ofstream(path("z.03.P")) << "pattern";
        std::ofstream(path("z.03.U")) << "patte";
        symlink("/etc/passwd", path("z.03.Z").c_str());  // not a regular file: left alone
        tolmk::Processor p;
        p.cpu = 3;
        std::string problems = tolmk::settle_work_files(p, "z", true, keep, tolmk::Retain::on_error, dir_ + "/");
        EXPECT_EQ("", problems);
        ASSERT_TRUE(p.miscompare.has_value());
        EXPECT_EQ(1u, p.miscompare->bytes);
        EXPECT_EQ(1000u, p.miscompare->first[0].offset);
        EXPECT_EQ(path("z.03.C"), p.listing);
        EXPECT_EQ("the uncompressed copy has 5 bytes, the pattern file 7", p.note);
        EXPECT_EQ(keep, fs::exists(path("z.03.P")));
        EXPECT_TRUE(fs::is_symlink(path("z.03.Z")));
        EXPECT_EQ(keep ? 3u : 0u, p.kept.size());
        fs::remove(path("z.03.Z"));
        for (const char* f : {"z.03.C", "z.03.P", "z.03.U"}) fs::remove(path(f));
    }
}

TEST_F(SweepFiles, AStaleLockIsRemovedButNotOneThatIsHeld) {
    tolmk::Processor p;
    p.cpu = 5;
    std::ofstream(path(".z.05.lock")) << "";
    int held = open(path(".z.05.lock").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    tolmk::settle_work_files(p, "z", false, false, tolmk::Retain::on_error, dir_ + "/");
    EXPECT_TRUE(fs::exists(path(".z.05.lock")));  // a run holds it
    close(held);
    tolmk::settle_work_files(p, "z", false, false, tolmk::Retain::on_error, dir_ + "/");
    EXPECT_FALSE(fs::exists(path(".z.05.lock")));  // left by a run that is gone
}

TEST_F(SweepFiles, AMissingListingIsSaidWithTheReason) {
    tolmk::Processor p;
    p.cpu = 0;
    tolmk::settle_work_files(p, "z", true, false, tolmk::Retain::purge, dir_ + "/");
    EXPECT_FALSE(p.miscompare.has_value());
    EXPECT_EQ("no comparison listing: " + path("z.00.C") + ": No such file or directory (retain=purge deletes it)",
              p.note);
}

TEST_F(SweepFiles, OutputAppearsWholeAndReplacesALinkWithoutFollowingIt) {
    std::ofstream(path("victim")) << "keep me";
    symlink(path("victim").c_str(), path("out").c_str());
    {
        tolmk::OutFile f;
        std::string error;
        ASSERT_TRUE(f.open(path("out"), error)) << error;
        ASSERT_TRUE(f.write("first\n"));
        EXPECT_TRUE(fs::is_symlink(path("out")));  // nothing in place before commit
        ASSERT_TRUE(f.write("second\n"));
        ASSERT_TRUE(f.commit(error)) << error;
    }
    EXPECT_FALSE(fs::is_symlink(path("out")));
    EXPECT_EQ("first\nsecond\n", read(path("out")));
    EXPECT_EQ("keep me", read(path("victim")));
    struct stat st {};
    ASSERT_EQ(0, stat(path("out").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    {
        tolmk::OutFile dropped;
        std::string error;
        ASSERT_TRUE(dropped.open(path("never"), error));
        dropped.write("x");
    }
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir_)) files += e.path().filename() != "out" && e.path().filename() != "victim";
    EXPECT_EQ(0u, files);  // no temporary file left behind
    tolmk::OutFile bad;
    std::string error;
    EXPECT_FALSE(bad.open(path("no/such/dir/out"), error));
    EXPECT_NE(std::string::npos, error.find("no/such/dir/out")) << error;
}

TEST(SweepHost, CpuinfoFields) {
    const char* text = "processor\t: 0\nvendor_id\t: X\nmodel name\t: Some CPU @ 2.0GHz\nmicrocode\t: 0x1000065\n\n"
                       "processor\t: 1\nmodel name\t: Other\n";
    EXPECT_EQ("Some CPU @ 2.0GHz", tolmk::cpuinfo_field(text, "model name"));
    EXPECT_EQ("0x1000065", tolmk::cpuinfo_field(text, "microcode"));
    EXPECT_EQ("", tolmk::cpuinfo_field(text, "flags"));
    tolmk::HostFacts h = tolmk::read_host_facts();
    EXPECT_FALSE(h.host.empty());
    EXPECT_FALSE(h.kernel.empty());
}

}  // namespace

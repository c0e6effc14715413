// The files the sweep reads and writes: zarvel's work files and the
// sweep's own output files. Each case in a temporary folder of its own.
#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "out_file.h"
#include "temp_dir.h"
#include "work_files.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder of its own, so that names such as z.03.C meet no files of a
// real run in /tmp. The calls under test take the folder as a prefix ending in "/".
class SweepFiles : public ::testing::Test {
protected:
    // A folder that could not be made leaves dir_ empty, and path() would then name files in the
    // root folder. A fatal failure here keeps the test body from running.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Gives the whole content, or an empty string when the file cannot be opened, so a missing
    // file shows up as a failed comparison.
    static std::string read(const std::string& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Must stay above dir_: members are initialised in the order declared, and dir_ takes its
    // value from tmp_.path().
    support::TempDir tmp_{"sweep_files"};
    std::string dir_ = tmp_.path();
};

// A processor whose one round has ended, after running CUC or not.
tolmk::Processor ended_round(int cpu, bool ran_cuc = true) {
    tolmk::Processor p;
    p.cpu = cpu;
    tolmk::Round r;
    r.state = tolmk::Round::State::ended;
    // This entry is what lets the files count as the instance's own: without it a listing found
    // there is taken for somebody else's, as the last row of the ownership table expects.
    if (ran_cuc) r.passes.push_back({"CUC", 2, 1});
    p.rounds.push_back(r);
    return p;
}

TEST_F(SweepFiles, WorkFileNamesAreZarvels) {
    EXPECT_EQ("/tmp/zarvel.03.P", tolmk::work_file("zarvel", 3, 'P'));
    EXPECT_EQ("/tmp/zarvel.123.C", tolmk::work_file("zarvel", 123, 'C'));
}

TEST_F(SweepFiles, TheListingIsReadThenTheFilesRemovedOrKept) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "removed");
        // One line stands for one differing byte. Positions count from 1, so 1001 becomes offset
        // 1000 in the check below.
        std::ofstream(path("z.03.C")) << "1001 62 72\n";
        std::ofstream(path("z.03.P")) << "pattern";
        std::ofstream(path("z.03.U")) << "patte";
        symlink("/etc/passwd", path("z.03.Z").c_str());  // not a regular file: left alone
        tolmk::Processor p = ended_round(3);
        // Has to run before settle_work_files: it records what the instance left, and settling
        // touches only files that still match that record.
        tolmk::note_left_files(p, "z", dir_ + "/");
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

// Each row leaves the same files, lets something happen between the instance's end and the
// settling, then compares the folder with what should remain. A file that no longer matches the
// record stays where it is even when keep is false, and keep does not list it either.
TEST_F(SweepFiles, OnlyTheFilesTheInstanceLeftAreReadKeptOrRemoved) {
    // What another run made after the instance ended, or wrote since, or
    // what an instance that did not run CUC found, is not the sweep's:
    // never read, listed or removed. zarvel's lock is never taken (that
    // would turn a run away) nor removed.
    struct Case {
        const char* name;
        bool keep;
        bool ran_cuc;
        void (*after)(const std::string& dir);  // what happens once the instance has ended
        std::vector<std::string> left;          // what is there after the sweep
        size_t kept;
        const char* note;
    };
    // Each file is removed first, so that a new file takes the name and the old one is not merely
    // rewritten.
    static void (*const other_run)(const std::string&) = [](const std::string& d) {
        for (const char* f : {"z.05.C", "z.05.P", "z.05.U"}) {
            fs::remove(d + "/" + f);
            std::ofstream(d + "/" + f) << "another run's";
        }
    };
    // Here the file stays the same one and only grows. Just the listing is disowned: P and U are
    // unchanged, so they are still removed, and the row expects only the lock and z.05.C to be
    // left.
    static void (*const written_since)(const std::string&) = [](const std::string& d) { std::ofstream(d + "/z.05.C", std::ios::app) << "2 1 2\n"; };
    const Case cases[] = {
        {"the instance's own", false, true, [](const std::string&) {}, {".z.05.lock"}, 0, ""},
        {"the instance's own, kept", true, true, [](const std::string&) {},
         {".z.05.lock", "z.05.C", "z.05.P", "z.05.U"}, 3, ""},
        {"another run's", false, true, other_run, {".z.05.lock", "z.05.C", "z.05.P", "z.05.U"}, 0,
         "is not the one the sweep's instance left"},
        {"another run's, keep", true, true, other_run, {".z.05.lock", "z.05.C", "z.05.P", "z.05.U"}, 0,
         "is not the one the sweep's instance left"},
        {"the listing written since", false, true, written_since, {".z.05.lock", "z.05.C"}, 0,
         "is not the one the sweep's instance left"},
        {"found by an instance turned away", false, false, [](const std::string&) {},
         {".z.05.lock", "z.05.C", "z.05.P", "z.05.U"}, 0, "is not the one the sweep's instance left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tmp_.clear();
        std::ofstream(path(".z.05.lock")) << "";
        std::ofstream(path("z.05.C")) << "1001 62 72\n";
        std::ofstream(path("z.05.P")) << "pattern";
        std::ofstream(path("z.05.U")) << "pattern";
        tolmk::Processor p = ended_round(5, c.ran_cuc);
        tolmk::note_left_files(p, "z", dir_ + "/");
        // Has to fall between the two calls: the change under test is one made after the record
        // was taken.
        c.after(dir_);
        EXPECT_EQ("", tolmk::settle_work_files(p, "z", true, c.keep, tolmk::Retain::on_error, dir_ + "/"));
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(c.left, left);
        EXPECT_EQ(c.kept, p.kept.size());
        EXPECT_EQ(*c.note == '\0', p.miscompare.has_value());
        EXPECT_NE(std::string::npos, p.note.find(c.note)) << p.note;
        if (c.after == other_run) {
            EXPECT_EQ("another run's", read(path("z.05.P")));
        }
    }
}

TEST_F(SweepFiles, KeptFilesAreCopiedWithoutReplacingWhatIsThere) {
    // The sandbox's /tmp goes with it: kept files are copied to the
    // caller's, beside whatever is there, never over it or through a link.
    fs::create_directories(path("private"));
    fs::create_directories(path("caller"));
    std::ofstream(path("private/z.02.C")) << "1001 62 72\n";
    std::ofstream(path("private/z.02.P")) << "pattern";
    // Occupies the name the copy would have, which forces a name with a suffix; z.02.C is free in
    // the caller's folder and keeps its name.
    std::ofstream(path("caller/z.02.P")) << "someone else's";
    symlink("/etc/passwd", path("caller/z.02.C.link").c_str());
    tolmk::Processor p = ended_round(2);
    tolmk::note_left_files(p, "z", path("private/"));
    tolmk::settle_work_files(p, "z", true, true, tolmk::Retain::on_error, path("private/"));
    ASSERT_EQ(2u, p.kept.size());
    // An O_PATH descriptor cannot read or write the folder but can serve as the base for opening
    // files in it. The "/shown/" passed along is only the text put before the reported names.
    int to = open(path("caller").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(to, 0);
    EXPECT_EQ("", tolmk::copy_kept_files(p, to, "/shown/"));
    close(to);
    ASSERT_EQ(2u, p.kept.size());  // P, then C
    ASSERT_EQ(0u, p.kept[0].rfind("/shown/z.02.P.", 0)) << p.kept[0];
    // Dropping the 7 characters of "/shown/" leaves the bare file name, which is then read in the
    // real folder.
    EXPECT_EQ("pattern", read(path("caller/") + p.kept[0].substr(7)));
    EXPECT_EQ("someone else's", read(path("caller/z.02.P")));
    EXPECT_EQ("/shown/z.02.C", p.kept[1]);
    EXPECT_EQ("/shown/z.02.C", p.listing);
    EXPECT_EQ("1001 62 72\n", read(path("caller/z.02.C")));
}

TEST_F(SweepFiles, KeptCopiesNobodyElseMayChangeAndNoneListedThatWasNotCopied) {
    fs::create_directories(path("private"));
    fs::create_directories(path("caller"));
    fs::create_directories(path("gone"));
    std::ofstream(path("private/z.02.C")) << "1001 62 72\n";
    std::ofstream(path("private/z.02.P")) << "pattern";
    // As an instance under umask 000 would have left them.
    chmod(path("private/z.02.C").c_str(), 0666);
    // Write permission for group and others is taken away in the copy and the rest stays: 0666
    // becomes 0644 and 0622 becomes 0600.
    chmod(path("private/z.02.P").c_str(), 0622);
    tolmk::Processor p = ended_round(2);
    tolmk::note_left_files(p, "z", path("private/"));
    tolmk::settle_work_files(p, "z", true, true, tolmk::Retain::on_error, path("private/"));
    ASSERT_EQ(2u, p.kept.size());
    // Copied before the first copy_kept_files, which rewrites the paths in kept; the second half
    // needs the private ones again.
    tolmk::Processor lost = p;
    int to = open(path("caller").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(to, 0);
    EXPECT_EQ("", tolmk::copy_kept_files(p, to, "/shown/"));
    close(to);
    struct stat st {};
    ASSERT_EQ(0, stat(path("caller/z.02.C").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(path("caller/z.02.P").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // A caller's folder where nothing can be made (removed meanwhile): the
    // problem is said and no file is listed under a name there.
    int gone = open(path("gone").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(gone, 0);
    // The open descriptor stays valid after the folder is removed, but no file can be created
    // through it any more.
    ASSERT_EQ(0, rmdir(path("gone").c_str()));
    std::string problems = tolmk::copy_kept_files(lost, gone, "/tmp/");
    close(gone);
    EXPECT_NE(std::string::npos, problems.find("cannot copy " + path("private/z.02.P") + " to /tmp/: ")) << problems;
    EXPECT_TRUE(lost.kept.empty()) << lost.kept[0];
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
        // Only this puts the file in place. It replaces the link itself; a write through the link
        // would have changed victim.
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
        // Goes out of scope without a commit, so neither this name nor a temporary file may
        // remain.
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
    // Two processors with different model names: the first one found is the one returned. The
    // value runs to the end of the line, blanks and @ included.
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

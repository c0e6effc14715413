/*
 * Checks that a file written through write_file_atomically or AtomicFile appears under its name
 * whole or not at all. Each test works in a fresh directory that the fixture makes and later
 * empties, and judges the outcome from outside: by the content read back, the mode, or the sorted
 * list of names, where a leftover temporary file would show. AtomicFile is used in the order open,
 * write, commit, and the old content stays under the name until the commit.
 */
#include "common/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = getenv("TMPDIR");
        dir_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/atomic.XXXXXX";
        // mkdtemp replaces the six X in place, so it gets the string's own writable buffer; dir_
        // then holds the real name.
        ASSERT_NE(nullptr, mkdtemp(dir_.data()));
    }
    void TearDown() override {
        // names() has closed the directory before the first unlink, so nothing is removed while it
        // is read. unlink takes no directories: a test that made one would have to remove it, or
        // rmdir fails.
        for (const std::string& name : names()) unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") all.push_back(e->d_name);
            closedir(d);
        }
        std::sort(all.begin(), all.end());
        return all;
    }
    static std::string content(const std::string& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
};

TEST_F(AtomicFileTest, APlantedLinkIsReplacedNeverFollowed) {
    { std::ofstream(path("victim")) << "secret\n"; }
    ASSERT_EQ(0, symlink(path("victim").c_str(), path("out").c_str()));
    std::string error;
    ASSERT_TRUE(tolmk::write_file_atomically(path("out"), "report\n", 0644, error)) << error;
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link still standing there and report the
    // regular file victim.
    ASSERT_EQ(0, lstat(path("out").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("report\n", content(path("out")));
    EXPECT_EQ("secret\n", content(path("victim")));
    EXPECT_EQ((std::vector<std::string>{"out", "victim"}), names());  // no temporary file left
}

TEST_F(AtomicFileTest, TheModeAskedForWhateverTheUmask) {
    for (mode_t mask : {0000, 0077, 0777}) {
        SCOPED_TRACE(mask);
        // If the umask applied, 0644 would end as 0600 under 0077 and as 0 under 0777.
        const mode_t before = umask(mask);
        std::string error;
        const bool ok = tolmk::write_file_atomically(path("out"), "x\n", 0644, error);
        // Put back before the assertion, which leaves the test on failure and would keep the
        // changed umask for the whole process.
        umask(before);
        ASSERT_TRUE(ok) << error;
        struct stat st {};
        ASSERT_EQ(0, stat(path("out").c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 07777);
    }
}

TEST_F(AtomicFileTest, AnOldFileIsReplacedWhole) {
    { std::ofstream(path("out")) << "old and longer\n"; }
    tolmk::AtomicFile f;
    std::string error;
    ASSERT_TRUE(f.open(path("out"), 0600, error)) << error;
    EXPECT_TRUE(f.write("new"));
    EXPECT_EQ("old and longer\n", content(path("out")));  // untouched until the commit
    EXPECT_TRUE(f.write("\n"));
    ASSERT_TRUE(f.commit(error)) << error;
    EXPECT_EQ("new\n", content(path("out")));
    EXPECT_EQ((std::vector<std::string>{"out"}), names());
}

TEST_F(AtomicFileTest, WhatIsNotCommittedLeavesNothing) {
    {
        tolmk::AtomicFile f;
        std::string error;
        ASSERT_TRUE(f.open(path("out"), 0600, error)) << error;
        // The object goes out of scope right after this without a commit, so its destructor has to
        // clear away what was begun.
        f.write("half");
    }
    EXPECT_TRUE(names().empty());
    std::string error;
    EXPECT_FALSE(tolmk::write_file_atomically(path("missing/out"), "x", 0600, error));
    EXPECT_NE(std::string::npos, error.find("cannot create a new file beside")) << error;
    EXPECT_FALSE(tolmk::write_file_atomically(path("dir/"), "x", 0600, error));
    EXPECT_TRUE(names().empty());
}

}  // namespace

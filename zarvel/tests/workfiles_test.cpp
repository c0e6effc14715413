// Work files made fresh, and the lock that gives a processor to one run.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "support.h"

namespace {

class WorkFiles : public zt::Fixture {
  protected:
    // pathnm holds 19 characters: a short directory of its own.
    void SetUp() override {
        zt::Fixture::SetUp();
        char tmpl[] = "/tmp/zw.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        work_ = tmpl;
        snprintf(pathnm, sizeof pathnm, "%s/", tmpl);
        chmod(tmpl, 01777);
    }
    void TearDown() override {
        unlock_processor();
        snprintf(pathnm, sizeof pathnm, "/tmp/");
        std::filesystem::remove_all(work_);
        zt::Fixture::TearDown();
    }
    std::string work_;
    std::string lock_path(int cpu) const {
        char buf[64];
        snprintf(buf, sizeof buf, "%s.zarvel.%02d.lock", pathnm, cpu);
        return buf;
    }
};

TEST_F(WorkFiles, MadeFreshAndOurs) {
    std::string name = path("Z");
    zt::spit(name, "old content");
    int fd = make_work_file(name.c_str());
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_EQ(0, st.st_size);
    close(fd);
}

TEST_F(WorkFiles, ADirectoryThatIsNotEmptyStaysAndTheMakingFails) {
    std::string name = path("Z");
    ASSERT_EQ(0, mkdir(name.c_str(), 0777));
    zt::spit(name + "/inside", "x");
    errno = 0;
    EXPECT_EQ(-1, make_work_file(name.c_str()));
    EXPECT_EQ("x", zt::slurp(name + "/inside"));
}

// The lock is held by one open file at a time: a second taking, here in
// the same process through a new open, ends the test with 5, and leaves
// the lock file in place. Let go, the file is gone.
TEST_F(WorkFiles, LockIsExclusiveAndLeavesNothingBehind) {
    lock_processor(3);
    struct stat st {};
    ASSERT_EQ(0, lstat(lock_path(3).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EXIT(lock_processor(3), testing::ExitedWithCode(5), "already under test");
    EXPECT_EQ(0, access(lock_path(3).c_str(), F_OK));
    unlock_processor();
    EXPECT_NE(0, access(lock_path(3).c_str(), F_OK));
    lock_processor(3);  // free again
}

TEST_F(WorkFiles, LinkAtTheLockNameIsRemovedNotFollowed) {
    std::string target = path("target");
    zt::spit(target, "keep");
    ASSERT_EQ(0, symlink(target.c_str(), lock_path(0).c_str()));
    lock_processor(0);
    struct stat st {};
    ASSERT_EQ(0, lstat(lock_path(0).c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("keep", zt::slurp(target));
}

TEST_F(WorkFiles, UnsafeDirectoryIsRefused) {
    chmod(work_.c_str(), 0777);
    EXPECT_EXIT(check_work_dir(pathnm), testing::ExitedWithCode(3), "not sticky");
    chmod(work_.c_str(), 01777);
    check_work_dir(pathnm);
    chmod(work_.c_str(), 0755);
    check_work_dir(pathnm);
}

}  // namespace

// Work files made fresh, and the lock that gives a processor to one run.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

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
        locks_ = work_ + "/run";
        lock_dir = locks_.c_str();
    }
    void TearDown() override {
        unlock_processor();
        snprintf(pathnm, sizeof pathnm, "/tmp/");
        lock_dir = zarvel::LOCK_DIR;
        std::filesystem::remove_all(work_);
        zt::Fixture::TearDown();
    }
    std::string work_;
    std::string locks_;
    std::string lock_path(int cpu) const {
        char buf[128];
        snprintf(buf, sizeof buf, zarvel::LOCK_NAME_FORMAT, lock_dir, "zarvel", cpu);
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

// Our own directory with things in it is not ours to empty: the making
// fails and it stays. Another user's is renamed aside, whole, and the file
// is made.
TEST_F(WorkFiles, ADirectoryThatIsNotEmptyStaysOrIsRenamedAside) {
    for (uid_t owner : {geteuid(), static_cast<uid_t>(65534)}) {
        SCOPED_TRACE("owner " + std::to_string(owner));
        std::string name = work_ + "/zarvel.03.Z";
        ASSERT_EQ(0, mkdir(name.c_str(), 0777));
        zt::spit(name + "/inside", "x");
        ASSERT_EQ(0, lchown(name.c_str(), owner, owner));
        int fd = make_work_file(name.c_str());
        std::vector<std::string> aside;
        for (const auto& e : std::filesystem::directory_iterator(work_))
            if (e.path().filename().string().rfind("zarvel.03.Z.aside-", 0) == 0) aside.push_back(e.path());
        if (owner == geteuid()) {
            EXPECT_EQ(-1, fd);
            EXPECT_EQ(ENOTEMPTY, errno);
            EXPECT_EQ("x", zt::slurp(name + "/inside"));
            EXPECT_TRUE(aside.empty());
            std::filesystem::remove_all(name);
        } else {
            ASSERT_GE(fd, 0);
            close(fd);
            EXPECT_TRUE(std::filesystem::is_regular_file(name));
            ASSERT_EQ(1u, aside.size());
            EXPECT_EQ("x", zt::slurp(aside[0] + "/inside"));
            struct stat st {};
            ASSERT_EQ(0, lstat(aside[0].c_str(), &st));
            EXPECT_EQ(owner, st.st_uid);
        }
    }
}

// The lock is held by one open file at a time: a second taking, here in
// the same process through a new open, ends the test with 5, and leaves
// the lock file in place. Let go, the file is gone.
TEST_F(WorkFiles, LockIsExclusiveAndLeavesNothingBehind) {
    lock_processor(3);
    struct stat st {};
    ASSERT_EQ(0, lstat(lock_path(3).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(0, lstat(lock_dir, &st));  // made, root's alone
    EXPECT_EQ(040700u, st.st_mode & 0177777);
    EXPECT_EXIT(lock_processor(3), testing::ExitedWithCode(5), "already under test");
    EXPECT_EQ(0, access(lock_path(3).c_str(), F_OK));
    unlock_processor();
    EXPECT_NE(0, access(lock_path(3).c_str(), F_OK));
    lock_processor(3);  // free again
}

TEST_F(WorkFiles, LinkAtTheLockNameIsRemovedNotFollowed) {
    std::string target = path("target");
    zt::spit(target, "keep");
    ASSERT_EQ(0, mkdir(lock_dir, 0700));
    ASSERT_EQ(0, symlink(target.c_str(), lock_path(0).c_str()));
    lock_processor(0);
    struct stat st {};
    ASSERT_EQ(0, lstat(lock_path(0).c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("keep", zt::slurp(target));
}

// A lock directory that is a link, not a directory, or that others may
// write is refused (8015, 3) and nothing is made in or through it.
TEST_F(WorkFiles, UnsoundLockDirectoryIsRefused) {
    std::string elsewhere = work_ + "/elsewhere";
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
    struct Row {
        const char* what;
        std::function<void()> make;
    } const rows[] = {
        {"a link to a directory", [&] { ASSERT_EQ(0, symlink(elsewhere.c_str(), locks_.c_str())); }},
        {"a file", [&] { zt::spit(locks_, ""); }},
        {"writable by others", [&] { ASSERT_EQ(0, mkdir(locks_.c_str(), 0777)); chmod(locks_.c_str(), 01777); }},
        {"another user's", [&] { ASSERT_EQ(0, mkdir(locks_.c_str(), 0700)); ASSERT_EQ(0, chown(locks_.c_str(), 65534, 65534)); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.make();
        EXPECT_EXIT(lock_processor(1), testing::ExitedWithCode(3), "Cannot make the work file .*zarvel.01.lock safely");
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
        std::filesystem::remove_all(locks_);
    }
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

// The walk of common/safe_path.h on real files: which links are followed,
// whose directories pass, and that a name swapped while the walk runs
// never leads anywhere the rule refuses. The ownership cases need root.
#include "common/safe_path.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace {

// Stands for an owner other than root. chown and lchown take the bare number, so no account needs
// to exist for it.
constexpr uid_t user = 65534;

// Builds small trees of directories, files and links with chosen owners below a temporary
// directory. The helpers are public because the lambdas in the table of cases call them from
// outside the class. They create entries as root and then hand them over, so a parent has to be
// made before what goes into it.
class SafePath : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running. The cases count on /tmp being a directory
    // that the walk accepts: others may write there, which passes only with root as owner and the
    // sticky bit set.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the cases are about whose files pass: run as root";
        ASSERT_FALSE(top_.empty());
        struct stat st {};
        ASSERT_EQ(0, stat("/tmp", &st));
        if (st.st_uid != 0 || (st.st_mode & S_ISVTX) == 0) GTEST_SKIP() << "/tmp is not root's and sticky here";
    }

public:
    std::string dir(const std::string& name, mode_t mode = 0755, uid_t owner = 0) {
        std::string p = top_ + "/" + name;
        EXPECT_EQ(0, mkdir(p.c_str(), 0700)) << p;
        EXPECT_EQ(0, chown(p.c_str(), owner, 0));
        // The mode given to mkdir is trimmed by the umask; chmod sets it exactly, including 0777
        // and 01777, on which some cases depend.
        EXPECT_EQ(0, chmod(p.c_str(), mode));
        return p;
    }
    // The default text marks the file as root's: the cases that succeed expect to read "root",
    // while the user's own file in the swap test holds "user".
    std::string file(const std::string& name, const std::string& text = "root", uid_t owner = 0) {
        std::string p = top_ + "/" + name;
        FILE* f = fopen(p.c_str(), "w");
        EXPECT_NE(nullptr, f) << p;
        if (f != nullptr) {
            fputs(text.c_str(), f);
            fclose(f);
        }
        EXPECT_EQ(0, chown(p.c_str(), owner, 0));
        return p;
    }
    std::string link(const std::string& name, const std::string& to, uid_t owner = 0) {
        std::string p = top_ + "/" + name;
        EXPECT_EQ(0, symlink(to.c_str(), p.c_str())) << p;
        // lchown changes the owner of the link itself; chown would follow it and change the
        // target, or fail where the target does not exist yet, as in the loop of x and y.
        EXPECT_EQ(0, lchown(p.c_str(), owner, 0));
        return p;
    }
    static std::string content(int fd) {
        char buf[64] = {};
        // Reads from offset 0 whatever the descriptor's position, 63 bytes at most. A failed read
        // gives an empty string, which matches no expected content.
        ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    // Has to stay declared before top_, whose initialiser reads its path: members are initialised
    // in the order of declaration.
    support::TempDir tmp_{"zarvel-walk", 0755};
    std::string top_ = tmp_.path();
};

struct Row {
    const char* name;
    std::function<std::string(SafePath&)> make;  // the path to open for reading
    tolmk::WalkRule rule;
    const char* want;  // the content read, or part of the reason when refused
    bool ok;
};

TEST_F(SafePath, LinksAndOwnersOnTheWay) {
    // The first flag lets directories above the last one belong to another user; the last one must
    // still be root's. The second lets the last name be a link, provided that root owns it.
    const tolmk::WalkRule roots{false, true}, above{true, true}, no_last_link{true, false};
    const Row rows[] = {
        {"root's all the way", [](SafePath& t) { return t.dir("a"), t.file("a/f"); }, roots, "root", true},
        {"root's link to root's directory",
         [](SafePath& t) { return t.dir("a"), t.file("a/f"), t.link("via", t.top_ + "/a") + "/f"; }, roots, "root",
         true},
        {"root's relative link with ..",
         [](SafePath& t) { return t.dir("a"), t.dir("b"), t.file("b/f"), t.link("a/up", "../b") + "/f"; }, roots,
         "root", true},
        {"root's link to root's file", [](SafePath& t) { return t.dir("a"), t.file("a/f"), t.link("a/g", "f"); },
         roots, "root", true},
        {"a user's link on the way",
         [](SafePath& t) { return t.dir("a"), t.file("a/f"), t.link("via", t.top_ + "/a", user) + "/f"; }, roots,
         "/via is a link of another user", false},
        {"a user's link as the last name",
         [](SafePath& t) { return t.dir("a"), t.file("a/f"), t.link("a/g", "f", user); }, roots,
         "/a/g is a link of another user", false},
        {"root's link as the last name where none may be",
         [](SafePath& t) { return t.dir("a"), t.file("a/f"), t.link("a/g", "f"); }, no_last_link,
         "/a/g: Too many levels of symbolic links", false},
        {"root's link through a user's link",
         [](SafePath& t) {
             // via is root's, but its relative target "user" is looked up in the same directory
             // and is a link of the user. The reason therefore names /user and not /via: ownership
             // is checked on each link met, not just on the first.
             return t.dir("a"), t.file("a/f"), t.link("user", t.top_ + "/a", user), t.link("via", "user") + "/f";
         },
         roots, "/user is a link of another user", false},
        {"root's link into a directory others may write",
         [](SafePath& t) { return t.dir("open", 0777), t.file("open/f"), t.link("via", t.top_ + "/open") + "/f"; },
         roots, "/open is not a directory only root can change", false},
        {"a link loop", [](SafePath& t) { return t.link("x", "y"), t.link("y", "x") + "/f"; }, roots,
         "Too many levels of symbolic links", false},
        {"a user's directory", [](SafePath& t) { return t.dir("u", 0755, user), t.file("u/f"); }, roots,
         "/u is not a directory only root can change", false},
        {"a user's directory above, the last root's",
         [](SafePath& t) { return t.dir("u", 0755, user), t.dir("u/r"), t.file("u/r/f"); }, above, "root", true},
        {"a user's directory above, where all must be root's",
         [](SafePath& t) { return t.dir("u", 0755, user), t.dir("u/r"), t.file("u/r/f"); }, roots,
         "/u is not a directory only root can change", false},
        {"the last a user's, whoever owns those above",
         [](SafePath& t) { return t.dir("r"), t.dir("r/u", 0755, user), t.file("r/u/f"); }, above,
         "/r/u is not a directory only root can change", false},
        {"a directory a group may write", [](SafePath& t) { return t.dir("g", 0775), t.file("g/f"); }, above,
         "/g is not a directory only root can change", false},
        {"a sticky directory others may write", [](SafePath& t) { return t.dir("s", 01777), t.file("s/f"); }, roots,
         "root", true},
        {"a file on the way", [](SafePath& t) { return t.file("f") + "/g"; }, roots, "Not a directory", false},
        {"missing", [](SafePath& t) { return t.dir("a") + "/f"; }, roots, "/a/f: No such file or directory", false},
        {"a relative name", [](SafePath&) { return std::string("a/f"); }, roots, "is not an absolute path", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The cases reuse names such as a and via, so the tree of the one before has to go first,
        // or mkdir and symlink would find them taken.
        tmp_.clear();
        const std::string path = r.make(*this);
        std::string why;
        int fd = tolmk::open_safe(path, O_RDONLY, 0, r.rule, why);
        EXPECT_EQ(r.ok, fd >= 0) << why;
        if (fd >= 0) {
            EXPECT_EQ(r.want, content(fd));
            close(fd);
        } else {
            // Only a part is compared, because the full reason carries the changing name of the
            // temporary directory.
            EXPECT_NE(std::string::npos, why.find(r.want)) << why;
        }
    }
}

TEST_F(SafePath, ADirectoryIsHeldWhereItWasChecked) {
    const std::string a = dir("a");
    std::string why;
    int fd = tolmk::open_safe_directory(a, {false, true}, why);
    ASSERT_GE(fd, 0) << why;
    // Swapped for a user's directory after the walk: the descriptor stays.
    dir("u", 0777, user);
    // Both names exist and change places in one step. Afterwards root's checked directory is
    // called u and the user's directory is called a, while fd still refers to the first.
    ASSERT_EQ(0, renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, (top_ + "/u").c_str(), RENAME_EXCHANGE));
    int f = openat(fd, "new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    close(f);
    close(fd);
    struct stat st {};
    EXPECT_EQ(0, stat((top_ + "/u/new").c_str(), &st));  // where "a" went
    // Had openat gone by the name again, the file would be here, in the user's directory.
    EXPECT_NE(0, stat((a + "/new").c_str(), &st));
}

// A name that another thread keeps exchanging between root's file and a
// user's link to the user's own file: every open that succeeds has root's
// file, never the user's.
TEST_F(SafePath, ANameSwappedWhileItIsWalkedNeverLeadsToTheUsers) {
    dir("d");
    const std::string name = file("d/conf", "root"), users = file("users", "user", user);
    // Lies in the same directory as conf, so each exchange turns d/conf from root's file into the
    // user's link or back.
    const std::string swap = link("d/swap", users, user);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    });
    int opened = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string why;
        int fd = tolmk::open_safe(name, O_RDONLY, 0, {false, true}, why);
        // A refusal is a proper outcome: the walk came upon the user's link. Only opens that
        // succeed are judged, by the owner and the content of what the descriptor holds.
        if (fd < 0) continue;
        ++opened;
        struct stat st {};
        ASSERT_EQ(0, fstat(fd, &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ("root", content(fd));
        close(fd);
    }
    // Has to come before the join, since the thread loops until it sees the flag.
    stop = true;
    swapper.join();
    // How many opens succeed depends on timing, so the number is recorded and not checked.
    RecordProperty("opened", opened);
}

}  // namespace

// Where a root run of the health check may read its settings and write its
// outputs (trust.h), on real files in a private directory: root's files and
// directories pass, anything another user owns, may change or links to is
// refused with its reason. The ownership cases need root.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "healthcheck/trust.h"
#include "temp_dir.h"

namespace hc = tolmk::healthcheck;

namespace {

// The helpers hand this number straight to chown, so no account with it has to exist; it only has
// to differ from root's 0.
constexpr uid_t user = 65534;

// Fits open_settings to the bool signature check_each takes, and closes the descriptor so that no
// case leaks one.
bool settings_open(const std::string& file, std::string& why) {
    int fd = hc::open_settings(file, why);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

class Trust;
// The path comes from a callback rather than a stored string, because the directory is emptied
// before each case and the files must be made after that.
struct Case {
    const char* name;
    std::function<std::string(Trust&)> make;  // the path to check
    bool ok;
    // Looked for as a substring, so the temporary path around it does not matter; left empty, it
    // would match every reason.
    const char* why = "";  // part of the reason when refused
};

// The tables' lambdas sit in the classes TEST_F derives from this one and go through a Trust&,
// which gives them no access to protected members; so the helpers and top_ are public.
class Trust : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the checks are about root's files: run as root";
        // An empty top_ would turn "a/conf" into "/a/conf" at the real root; a fatal failure here
        // keeps the test body from running.
        ASSERT_FALSE(top_.empty());
    }

public:
    // A directory (or file) under the private one, with its mode and owner.
    std::string dir(const std::string& name, mode_t mode = 0755, uid_t owner = 0) {
        std::string p = top_ + "/" + name;
        EXPECT_EQ(0, mkdir(p.c_str(), 0700)) << p;
        EXPECT_EQ(0, chown(p.c_str(), owner, 0));
        // Comes last, because mkdir's mode is cut by the umask and chmod's is not: with umask 022,
        // a 0777 given to mkdir would end as 0755, and the cases about directories others may
        // write would lose their point.
        EXPECT_EQ(0, chmod(p.c_str(), mode));
        return p;
    }
    std::string file(const std::string& name, mode_t mode = 0644, uid_t owner = 0) {
        std::string p = top_ + "/" + name;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0) << p;
        if (fd >= 0) close(fd);
        EXPECT_EQ(0, chown(p.c_str(), owner, 0));
        EXPECT_EQ(0, chmod(p.c_str(), mode));
        return p;
    }
    std::string link(const std::string& name, const std::string& to, uid_t owner = 0) {
        std::string p = top_ + "/" + name;
        EXPECT_EQ(0, symlink(to.c_str(), p.c_str()));
        // lchown gives the link itself the owner; chown would follow it and change the target
        // instead.
        EXPECT_EQ(0, lchown(p.c_str(), owner, 0));
        return p;
    }
    // Each case in a fresh private directory: check(path) passes or not,
    // and a refusal gives its reason.
    template <size_t N>
    void check_each(const Case (&cases)[N], bool (*check)(const std::string&, std::string&)) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Rows reuse names such as "a" and "d", which mkdir would refuse with EEXIST. top_ is
            // read once, at construction, so clearing has to leave the directory under the same
            // path.
            tmp_.clear();
            std::string why;
            EXPECT_EQ(c.ok, check(c.make(*this), why)) << why;
            if (!c.ok) {
                EXPECT_NE(std::string::npos, why.find(c.why)) << why;
            }
        }
    }
    support::TempDir tmp_{"zarvel-trust", 0755};
    // Declared after tmp_ because members are initialized in that order and this one reads its
    // path.
    std::string top_ = tmp_.path();
};

TEST_F(Trust, SettingsFileOnlyRootCanChange) {
    // The comma operator runs left to right, so directory a exists before a/conf is made in it,
    // and the last operand is the path checked. The 01777 row passes where 0777 fails, since the
    // sticky bit lets a file be renamed or removed only by its owner, the directory's owner or
    // root.
    const Case cases[] = {
        {"root's file in root's directory", [](Trust& t) { return t.dir("a"), t.file("a/conf"); }, true},
        {"group may write it", [](Trust& t) { return t.dir("a"), t.file("a/conf", 0664); }, false, "is not root's alone"},
        {"another user's", [](Trust& t) { return t.dir("a"), t.file("a/conf", 0644, user); }, false,
         "is not root's alone"},
        {"in a directory others may write", [](Trust& t) { return t.dir("a", 0777), t.file("a/conf"); }, false,
         "is not a directory only root can change"},
        {"in a sticky directory", [](Trust& t) { return t.dir("a", 01777), t.file("a/conf"); }, true},
        {"in a directory of another user", [](Trust& t) { return t.dir("a", 0755, user), t.file("a/conf"); }, false,
         "is not a directory only root can change"},
        {"root's link to root's file", [](Trust& t) { return t.dir("a"), t.link("a/conf", t.file("a/real")); }, true},
        {"a link to another user's file",
         [](Trust& t) { return t.dir("a"), t.link("a/conf", t.file("a/users", 0644, user)); }, false,
         "is not root's alone"},
        {"a link in a directory others may write",
         [](Trust& t) { return t.dir("a"), t.dir("open", 0777), t.link("open/conf", t.file("a/conf")); }, false,
         "is not a directory only root can change"},
        {"a directory", [](Trust& t) { return t.dir("a"), t.dir("a/conf"); }, false, "is not root's alone"},
        {"missing", [](Trust& t) { return t.dir("a"), t.top_ + "/a/conf"; }, false, "/a/conf: No such file"},
    };
    check_each(cases, settings_open);
}

TEST_F(Trust, OutputDirectoryNoLinkOrDirectoryOfAnotherUser) {
    // No row creates m.prom, as only the directory part counts. Uid 65534 may own prometheus when
    // the target is prometheus/node-exporter, but not out when the target is out/m.prom.
    const Case cases[] = {
        {"root's directory", [](Trust& t) { return t.dir("out") + "/m.prom"; }, true},
        {"a directory another user made", [](Trust& t) { return t.dir("out", 0755, user) + "/m.prom"; }, false,
         "is not a directory only root can change"},
        {"a directory group may write", [](Trust& t) { return t.dir("out", 0775) + "/m.prom"; }, false,
         "is not a directory only root can change"},
        {"through another user's link", [](Trust& t) { return t.link("via", t.dir("out"), user) + "/m.prom"; }, false,
         "is a link of another user"},
        {"through root's link", [](Trust& t) { return t.link("via", t.dir("out")) + "/m.prom"; }, true},
        // Debian's /var/lib/prometheus is the prometheus account's.
        {"below a system account's directory",
         [](Trust& t) { return t.dir("prometheus", 0755, user), t.dir("prometheus/node-exporter") + "/m.prom"; }, true},
        {"below a directory others may write",
         [](Trust& t) { return t.dir("open", 0777), t.dir("open/out") + "/m.prom"; }, false,
         "is not a directory only root can change"},
        {"a relative name", [](Trust&) { return std::string("out/m.prom"); }, false, "is not an absolute path"},
    };
    check_each(cases, hc::output_directory);
}

TEST_F(Trust, OwnFileIsRootsAloneNeverALinkOrAnotherUsersFile) {
    const Case cases[] = {
        {"a new file", [](Trust& t) { return t.dir("d") + "/hc.log"; }, true},
        {"root's file", [](Trust& t) { return t.dir("d"), t.file("d/hc.log", 0600); }, true},
        {"another user's file", [](Trust& t) { return t.dir("d"), t.file("d/hc.log", 0600, user); }, false,
         "is not a file of root's alone"},
        {"a link to root's file", [](Trust& t) { return t.dir("d"), t.link("d/hc.log", t.file("d/secret", 0600)); },
         false, "hc.log: "},
        {"a hard link to root's file",
         [](Trust& t) {
             std::string other = (t.dir("d"), t.file("d/secret", 0600)), p = t.top_ + "/d/hc.log";
             // Plain link would find the fixture's helper, which makes symbolic links.
             EXPECT_EQ(0, ::link(other.c_str(), p.c_str()));
             return p;
         },
         false, "a hard link"},
        {"a fifo",
         [](Trust& t) {
             // Without a reader, a FIFO opened for writing blocks, or fails with ENXIO under the
             // O_NONBLOCK that open_own_file adds, so this row returns instead of hanging.
             std::string p = t.dir("d") + "/hc.log";
             EXPECT_EQ(0, mkfifo(p.c_str(), 0600));
             return p;
         },
         false, "hc.log"},
        {"in another user's directory", [](Trust& t) { return t.dir("d", 0755, user) + "/hc.log"; }, false,
         "is not a directory only root can change"},
    };
    // check_each would see only a bool; here the descriptor itself is examined, so that a file
    // just created and one already there both prove to be root's with mode 0600.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tmp_.clear();
        const std::string path = c.make(*this);
        std::string why;
        int fd = hc::open_own_file(path, O_WRONLY | O_APPEND, why);
        EXPECT_EQ(c.ok, fd >= 0) << why;
        if (fd >= 0) {
            struct stat st;
            ASSERT_EQ(0, fstat(fd, &st));
            EXPECT_EQ(0u, st.st_uid);
            EXPECT_EQ(0600u, st.st_mode & 07777);
            close(fd);
        } else {
            EXPECT_NE(std::string::npos, why.find(c.why)) << why;
        }
    }
}

TEST_F(Trust, HeldDirectoryKeepsWritingWhereItWasChecked) {
    const std::string a = dir("a");
    hc::HeldDirectory held;
    std::string why;
    ASSERT_TRUE(held.open(a, why)) << why;
    // The name moved away and another directory put in its place.
    ASSERT_EQ(0, rename(a.c_str(), (top_ + "/moved").c_str()));
    // A decoy under the old name: were held.path to resolve that name again, f would land here
    // instead of in moved.
    dir("a", 0777);
    int fd = open(held.path("f").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(std::filesystem::exists(top_ + "/moved/f"));
    EXPECT_FALSE(std::filesystem::exists(top_ + "/a/f"));
}

}  // namespace

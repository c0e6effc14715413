// Which text files a privileged run (these cases run as root) may read:
// open_text_file walks from / and takes a file only when it and every
// directory on the way are root's and writable by neither group nor others
// (a sticky directory passes above the file's own), and a link on the way
// is root's. refused tells a file that is there but not taken.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal.h"
#include "temp_dir.h"

namespace {

// Any nonzero id would do: with effective user id 0, text_owner accepts uid 0 alone, so whatever
// is chowned to this id counts as another user's.
constexpr uid_t user = 65534;

// Each helper makes one node below top_ and returns its full path, so a row builds its tree by
// calling them parent first.
class TextTrust : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the cases are about a privileged run: run as root";
        // With an empty top_ the helpers would build paths such as "/lib" and, as root, write into
        // the real root directory.
        ASSERT_FALSE(top_.empty());
        struct stat st {};
        ASSERT_EQ(0, stat("/tmp", &st));
        // The walk refuses a directory whose owner is not root before it gets any lower, so the
        // rows that expect a file to be taken could not pass.
        if (st.st_uid != 0) GTEST_SKIP() << "/tmp is not root's here";
    }

  public:
    // Public because the rows' lambdas reach the helpers through a TextTrust&, which protected
    // access would not allow from the derived test class.
    std::string dir(const std::string& name, mode_t mode = 0755, uid_t owner = 0, gid_t group = 0) {
        std::string p = top_ + "/" + name;
        EXPECT_EQ(0, mkdir(p.c_str(), 0700)) << p;
        EXPECT_EQ(0, chown(p.c_str(), owner, group));
        // The umask can strip bits from mkdir's mode, so 0775 might come out as 0755; chmod sets
        // exactly the bits a row asks for.
        EXPECT_EQ(0, chmod(p.c_str(), mode));
        return p;
    }
    std::string file(const std::string& name, mode_t mode = 0644, uid_t owner = 0) {
        std::string p = top_ + "/" + name;
        FILE* f = fopen(p.c_str(), "w");
        EXPECT_NE(nullptr, f) << p;
        if (f != nullptr) {
            fputs("1 text\n", f);
            fclose(f);
        }
        EXPECT_EQ(0, chown(p.c_str(), owner, 0));
        EXPECT_EQ(0, chmod(p.c_str(), mode));
        return p;
    }
    // The target is stored as given, so a relative one resolves from the link's own directory:
    // "real" in lib/z.msg means lib/real.
    std::string link(const std::string& name, const std::string& to, uid_t owner = 0) {
        std::string p = top_ + "/" + name;
        EXPECT_EQ(0, symlink(to.c_str(), p.c_str())) << p;
        // chown would follow the link and change the target's owner instead.
        EXPECT_EQ(0, lchown(p.c_str(), owner, 0));
        return p;
    }

    // Must stay declared before top_, whose initializer calls tmp_.path().
    support::TempDir tmp_{"libtest-trust", 0755};
    std::string top_ = tmp_.path();
};

TEST_F(TextTrust, APrivilegedRunReadsOnlyATreeRootAloneCanChange) {
    struct Row {
        const char* what;
        // The comma expressions run left to right, and the last operand gives the path.
        std::function<std::string(TextTrust&)> make;  // the text file's path
        bool taken;
        // For example, the missing name below a 0777 directory fails the walk with EACCES too, but
        // stat finds no file, so this stays false.
        bool refused;  // when not taken: a file there, passed over
    } const rows[] = {
        {"root's all the way (below a sticky /tmp)", [](TextTrust& t) { return t.dir("lib"), t.file("lib/z.msg"); },
         true, false},
        {"root's link to root's file", [](TextTrust& t) { return t.dir("lib"), t.file("lib/real"), t.link("lib/z.msg", "real"); },
         true, false},
        {"root's link to a directory (C.UTF-8 -> C)",
         [](TextTrust& t) { return t.dir("C"), t.file("C/z.msg"), t.link("C.UTF-8", "C") + "/z.msg"; }, true, false},
        {"a directory its group may write", [](TextTrust& t) { return t.dir("lib", 0775), t.file("lib/z.msg"); },
         false, true},
        {"a directory above that its group may write",
         [](TextTrust& t) { return t.dir("lib", 0775), t.dir("lib/C"), t.file("lib/C/z.msg"); }, false, true},
        {"a directory of another user",
         [](TextTrust& t) { return t.dir("lib", 0755, user), t.file("lib/z.msg"); }, false, true},
        {"another user's link to root's file",
         [](TextTrust& t) { return t.dir("lib"), t.file("lib/real", 0600), t.link("lib/z.msg", "real", user); }, false,
         true},
        {"another user's link to a root's directory",
         [](TextTrust& t) { return t.dir("C"), t.file("C/z.msg"), t.link("via", "C", user) + "/z.msg"; }, false, true},
        {"root's link into a directory its group may write",
         [](TextTrust& t) { return t.dir("g", 0775), t.file("g/z.msg"), t.link("via", "g") + "/z.msg"; }, false, true},
        {"a sticky directory as the file's own",
         [](TextTrust& t) { return t.dir("s", 01777), t.file("s/z.msg"); }, false, true},
        {"a file its group may write", [](TextTrust& t) { return t.dir("lib"), t.file("lib/z.msg", 0664); }, false,
         true},
        {"missing below a directory others may write",
         [](TextTrust& t) { return t.dir("g", 0777) + "/z.msg"; }, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Rows reuse names such as lib and via, and mkdir or symlink fails on one that still
        // exists.
        tmp_.clear();
        const std::string path = r.make(*this);
        bool refused = false;
        int fd = open_text_file(path.c_str(), &refused);
        EXPECT_EQ(r.taken, fd >= 0);
        if (fd >= 0) close(fd);
        EXPECT_EQ(r.refused, refused);
    }
}

}  // namespace

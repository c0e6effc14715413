/*
 * Pins down how a test program finds out what and where it is: its index in the name table,
 * numbers read from version strings, a code from the host id, the text of an error number. These
 * functions are called directly and compared with fixed results. check_superuser can end the
 * process, so it runs in a forked child whose standard output comes back through a pipe.
 */
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libtest/testinfo.h"

namespace {

TEST(GetTestId, IndexInTableOr999) {
    const char* table[] = {"alpha", "beta", "gamma", nullptr};
    const char* empty[] = {nullptr};
    EXPECT_EQ(get_test_id("alpha", table), 0);
    EXPECT_EQ(get_test_id("gamma", table), 2);
    EXPECT_EQ(get_test_id("delta", table), 999);
    EXPECT_EQ(get_test_id("alp", table), 999);
    EXPECT_EQ(get_test_id("alpha", empty), 999);
    EXPECT_EQ(get_test_id(testname_list[33], testname_list), 33);
}

// The dot must be among the first six characters: in "12345.7" it is the sixth and the result is
// 7, in "123456.7" it is the seventh and the result is 99.
TEST(GetSccsVersion, NumberAfterTheFirstDotInSixCharacters) {
    struct Row {
        const char* text;
        int expect;
    };
    const Row rows[] = {
        {"1.9", 9},          {"1.61", 61},       {"1.", 0},
        {"12345.7", 7},      {"123456.7", 99},   {"unknown_version", 99},
        {"", 99},            {"1.2.3", 2},       {"1.x", 0},
        {"1.99999999999", INT_MAX},  // held to the int range
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(get_sccs_version(row.text), row.expect);
    }
}

// Digits are joined and filled up with zeros to three: "2.6" becomes 26, then 260. The filling
// goes by the count of digits, not the value, so nineteen digits ending in 7 stay 7.
TEST(GetVersionId, DigitsAsOneNumber) {
    struct Row {
        const char* text;
        int expect;
    };
    const Row rows[] = {
        {"2.6", 260},
        {"3.0.1", 301},
        {"4", 400},
        {"10.2", 102},
        {"2.5a", 250},
        {"a1", 999},
        {"", 999},
        {".5", 999},
        {"2147483647", 2147483647},
        {"2147483648", 999},             // too large for an int
        {"1234567890123456789", 999},    // 19 digits fit the buffer, not an int
        {"0000000000000000001", 1},      // 19 characters kept
        {"00000000000000000001", 999},   // 20 characters do not fit
        {"0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.7", 7},  // dots are not kept
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(get_version_id(row.text), row.expect);
    }
}

// Top bytes 0x21 and 0x2f give 2, but 0x20 gives 5, like the rows outside the 0x2 and 0x7 ranges.
TEST(ZephArch, CodeFromTheTopByteOfTheHostId) {
    struct Row {
        unsigned long hostid;
        int expect;
    };
    const Row rows[] = {
        {0x20000000, 5}, {0x20abcdef, 5}, {0x21000000, 2}, {0x2f123456, 2},
        {0x50000000, 5}, {0x5fffffff, 5}, {0x70000000, 7}, {0x7f000001, 7},
        {0x80000000, 5}, {0x10000000, 5}, {0x00ffffff, 5}, {0,          5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.hostid);
        EXPECT_EQ(zeph_arch_of(row.hostid), row.expect);
    }
}

TEST(ZephArch, UsesTheHostId) {
    // gethostid returns a long that may be sign-extended; cutting it to 32 bits keeps id >> 24
    // within one byte.
    unsigned long id = static_cast<unsigned>(gethostid()) & 0xffffffffu;
    EXPECT_EQ(zeph_arch(), zeph_arch_of(id));
    EXPECT_EQ(zeph_cpu(), id >> 24);
}

TEST(Errmsg, HostTextOrCanNotMap) {
    EXPECT_STREQ(errmsg(ENOENT), strerror(ENOENT));
    EXPECT_STREQ(errmsg(0), strerror(0));
    EXPECT_STREQ(errmsg(-1), "Error: Can not map errnum ffffffff");
    EXPECT_STREQ(errmsg(100000), "Error: Can not map errnum 186a0");
    EXPECT_STREQ(errmsg(INT_MIN), "Error: Can not map errnum 80000000");
}

// Runs check_superuser in a child with the given effective user; returns the
// exit status and what it printed on standard output.
int superuser_check_as(uid_t uid, std::string* out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    // Text still buffered here would be copied into the child and flushed into the pipe as if
    // check_superuser had printed it.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        // Status 50 keeps a failed switch of user apart from the check's own 1.
        if (uid != geteuid() && seteuid(uid) != 0) _exit(50);
        check_superuser();
        fflush(stdout);
        _exit(0);
    }
    // While the parent holds a write end, read never reports end of file and the loop below would
    // hang.
    close(fds[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CheckSuperuser, EndsTheProcessForOtherUsers) {
    std::string out;
    uid_t nobody = 65534;
    if (geteuid() == 0) {
        EXPECT_EQ(superuser_check_as(0, &out), 0);
        EXPECT_EQ(out, "");
        out.clear();
    }
    EXPECT_EQ(superuser_check_as(geteuid() == 0 ? nobody : geteuid(), &out), 1);
    EXPECT_EQ(out, "ERROR: Must be super-user.\n");
}

}  // namespace

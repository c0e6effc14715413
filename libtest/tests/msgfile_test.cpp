/*
 * Checks how a message file becomes the table in testmsgp and msgno, and which file is chosen for
 * a program. Contents go through a temporary file into read_msgfile; table() then copies the
 * library's entries into a vector for comparison, next to the line count in lineno. Contents that
 * must end the test are read in a child process. The table is global library state, so each test
 * frees it at its end. The later tests add a scratch install tree and let testmsg_init find the
 * file by itself.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libtest/testinfo.h"
#include "library_state.h"

namespace {

using Entries = std::vector<std::pair<int64_t, std::string>>;

// An entry is an eight-byte id followed directly by its zero-terminated text. The id is copied out
// with memcpy because a char buffer need not be aligned for an int64_t.
Entries table() {
    Entries e;
    for (int i = 0; i < msgno; ++i) {
        int64_t id;
        memcpy(&id, testmsgp[i], sizeof id);
        e.emplace_back(id, std::string(testmsgp[i] + sizeof id));
    }
    return e;
}

class MsgFile : public testing::Test {
  protected:
    void SetUp() override { set_exit_routine(support::throw_exit); }
    void TearDown() override {
        read_msgfile(nullptr);  // frees the table
        set_exit_routine(nullptr);
    }

    // Reads content as a message file.
    static void read(const std::string& content) {
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        rewind(f);
        try {
            read_msgfile(f);
        } catch (...) {
            // With throw_exit set, an ending leaves read_msgfile as an exception and would skip
            // the fclose below. It is rethrown so that ending still sees the exit code.
            fclose(f);
            throw;
        }
        fclose(f);
    }

    // Reads content that must end the test; returns the exit status and
    // what was reported on standard error. Runs in a child, so that the end
    // of the test leaves no trace in this process's library state.
    static std::pair<int, std::string> read_ending(const std::string& content) {
        std::string got = support::ending([&content] { read(content); });
        size_t nl = got.find('\n');
        // A code of -1 means that no exit took place. "exit 1" with nothing after its newline
        // gives 1 and an empty text.
        int code = got.compare(0, 5, "exit ") == 0 ? atoi(got.c_str() + 5) : -1;
        return {code, nl == std::string::npos ? got : got.substr(nl + 1)};
    }
};

TEST_F(MsgFile, Grammar) {
    struct Row {
        const char* what;
        std::string content;
        Entries entries;
        // Counting starts at 1 and goes up with each newline, including one after a backslash: the
        // continuation row has three newlines and ends at 4.
        int lines;  // lineno at the end
    };
    // A number makes an entry only if something follows it on its line: "100 " gives an empty
    // text, "100" alone gives none. Characters before a number are skipped, so "-6 six" gets id 6,
    // and after "$x" reading goes on with 100 on the same line.
    const Row rows[] = {
        {"comment, empty line, blank and tab separators",
         "$ a remark\n\n100 Hello\n200\tCount: %d\n", {{100, "Hello"}, {200, "Count: %d"}}, 5},
        {"only one blank is a separator", "100  word\n", {{100, " word"}}, 2},
        {"text directly after the number", "100Hello\n", {{100, "Hello"}}, 2},
        {"number alone on a line", "100\n200 x\n", {{200, "x"}}, 3},
        {"number at the very end of the file", "100", {}, 1},
        {"number and one blank: empty text", "100 \n", {{100, ""}}, 2},
        {"leading zeros", "007 word\n", {{7, "word"}}, 2},
        {"largest number", "2147483647 max\n", {{2147483647, "max"}}, 2},
        {"continuation", "100 a\\\nb\n200 c\n", {{100, "ab"}, {200, "c"}}, 4},
        {"escapes", "100 \\n\\t\\b\\r\\f\\v\\\\\\\"\\q\n", {{100, "\n\t\b\r\f\v\\\"q"}}, 2},
        {"quotes and blanks are text", "100 \"a  b\" \n", {{100, "\"a  b\" "}}, 2},
        {"$set 1 makes no entry", "$set 1\n", {}, 2},
        {"empty comment", "$\n100 x\n", {{100, "x"}}, 3},
        {"other $: two characters skipped", "$x100 y\n", {{100, "y"}}, 2},
        {"comment at end of file", "100 x\n$ last", {{100, "x"}}, 2},
        {"other characters skipped", "abc 5 five\n-6 six\n", {{5, "five"}, {6, "six"}}, 3},
        {"same number twice, file order kept", "100 first\n100 second\n",
         {{100, "first"}, {100, "second"}}, 3},
        {"no newline at the end", "100 x", {{100, "x"}}, 1},
        {"backslash at the end of the file", "100 abc\\", {{100, "abc"}}, 1},
        {"empty file", "", {}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        read(row.content);
        EXPECT_EQ(table(), row.entries);
        EXPECT_EQ(lineno, row.lines);
        EXPECT_EQ(ateof, 1);
    }
}

// The limit counts characters after escapes are resolved: 1023 x and a tab fill the text, and "zz"
// is dropped. The dropped rest is not scanned for numbers, so 300 and 400 make no entries, but its
// newlines still count.
TEST_F(MsgFile, TextKeepsItsFirst1024Characters) {
    const std::string x1024(1024, 'x');
    struct Row {
        const char* what;
        std::string content;
        Entries entries;
        int lines;
    };
    const Row rows[] = {
        {"exactly 1024", "100 " + x1024 + "\n200 next\n", {{100, x1024}, {200, "next"}}, 3},
        {"rest of the line dropped", "100 " + x1024 + "yyyy 300 z\n200 next\n",
         {{100, x1024}, {200, "next"}}, 3},
        {"continued rest dropped too", "100 " + x1024 + "yy\\\n400 w\n200 next\n",
         {{100, x1024}, {200, "next"}}, 4},
        {"escapes count as one character", "100 " + std::string(1023, 'x') + "\\tzz\n",
         {{100, std::string(1023, 'x') + "\t"}}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        read(row.content);
        EXPECT_EQ(table(), row.entries);
        EXPECT_EQ(lineno, row.lines);
    }
}

TEST_F(MsgFile, TableKeepsTheFirst2000Entries) {
    std::string content;
    for (int i = 1; i <= 2005; ++i) content += std::to_string(i) + " text " + std::to_string(i) + "\n";
    read(content);
    ASSERT_EQ(msgno, 2000);
    Entries e = table();
    EXPECT_EQ(e.front(), (std::pair<int64_t, std::string>{1, "text 1"}));
    EXPECT_EQ(e.back(), (std::pair<int64_t, std::string>{2000, "text 2000"}));
    // 2005 newlines were counted, so the file was read to its end although the table was full.
    EXPECT_EQ(lineno, 2006);

    // entries past the table are still checked
    content += "0 zero\n";
    EXPECT_EQ(read_ending(content).first, 1);
}

TEST_F(MsgFile, RereadingReplacesTheTable) {
    read("100 a\n200 b\n");
    read("300 c\n");
    EXPECT_EQ(table(), (Entries{{300, "c"}}));
}

// The value counts, not the digits: "000" is zero too. The last row shows that the check does not
// wait for a text, as "00" ends the file.
TEST_F(MsgFile, IdZeroEndsWithStatusOne) {
    for (const char* content : {"0 word\n", "100 ok\n000 word\n", "0\n", "00"}) {
        SCOPED_TRACE(content);
        auto [code, err] = read_ending(content);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(err, "");
    }
}

// The limit is 2147483647. Leading zeros are left out of the report, and it shows at most 32
// digits before "...".
TEST_F(MsgFile, NumberTooLargeIsReportedWithItsDigits) {
    // read_msgfile gets only an open stream, so the file name in its report comes from this
    // global.
    snprintf(msgfname, sizeof msgfname, "%s", "./t.msg");
    struct Row {
        std::string content;
        std::string shown;
    };
    const Row rows[] = {
        {"100 ok\n2147483648 x\n", "./t.msg line 2: number too large (2147483648)"},
        {"0002147483650 x\n", "line 1: number too large (2147483650)"},
        {"9999999999\n", "line 1: number too large (9999999999)"},
        {std::string(60, '7') + " x\n",
         "line 1: number too large (" + std::string(32, '7') + "...)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content.substr(0, 20));
        auto [code, err] = read_ending(row.content);
        // 9860 does not fit the eight bits of a process status, where it would read 132; the full
        // number comes from the text that ending returns.
        EXPECT_EQ(code, 9860);
        EXPECT_NE(err.find("ERROR"), std::string::npos) << err;
        EXPECT_NE(err.find(row.shown), std::string::npos) << err;
    }
}

// testmsg_init looks for the file relative to the program's directory:
// first in the install tree beside it, then in the directory itself.
class MsgFileInit : public MsgFile {
  protected:
    // The working directory becomes bin because testmsg_init uses relative paths:
    // "../lib/locale/C/LC_MESSAGES/" and "./".
    void SetUp() override {
        MsgFile::SetUp();
        char tmpl[] = "/tmp/msgfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::create_directories(root_ / "lib/locale/C/LC_MESSAGES");
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(root_ / "bin");
        saved_name_ = test_name;
    }
    // test_name points into name_, which dies with the fixture, so the old pointer must be
    // restored. The working directory is left before the tree that holds it is removed.
    void TearDown() override {
        test_name = saved_name_;
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(root_);
        MsgFile::TearDown();
    }
    void write(const std::string& path, const std::string& content) {
        std::ofstream(root_ / path) << content;
    }
    void name(const std::string& n) {
        name_ = n;
        test_name = name_.data();
    }

    std::filesystem::path root_, old_cwd_;
    char* saved_name_ = nullptr;
    std::string name_;
};

// The files are added in reverse order of preference: the local one is still there when the
// installed one wins. With no file at all, msgfname keeps the last path tried.
TEST_F(MsgFileInit, InstallTreeFirstThenProgramDirectory) {
    name("probe");
    testmsg_init();
    EXPECT_EQ(table(), Entries{});
    EXPECT_STREQ(msgfname, "./probe.msg");

    write("bin/probe.msg", "1 local\n");
    testmsg_init();
    EXPECT_EQ(table(), (Entries{{1, "local"}}));

    write("lib/locale/C/LC_MESSAGES/probe.msg", "2 installed\n");
    testmsg_init();
    EXPECT_EQ(table(), (Entries{{2, "installed"}}));
    EXPECT_STREQ(msgfname, "../lib/locale/C/LC_MESSAGES/probe.msg");
}

TEST_F(MsgFileInit, PathTooLongForMsgfnameIsSkipped) {
    // 32 + 50 characters do not fit the first path; 6 + 50 fit the second
    std::string n(50, 'n');
    name(n);
    // This file does exist, so only the length of its path, 82 characters, can explain why the
    // local one is read. The test needs a msgfname of 57 to 82 bytes, as the terminating zero
    // takes one.
    write("lib/locale/C/LC_MESSAGES/" + n + ".msg", "2 installed\n");
    write("bin/" + n + ".msg", "1 local\n");
    testmsg_init();
    EXPECT_EQ(table(), (Entries{{1, "local"}}));
    EXPECT_EQ(std::string(msgfname), "./" + n + ".msg");

    // neither fits: nothing is read
    read_msgfile(nullptr);
    name(std::string(79, 'm'));
    testmsg_init();
    // The table was freed just before, so an entry here could only come from a new read.
    EXPECT_EQ(table(), Entries{});
    EXPECT_LT(strlen(msgfname), sizeof msgfname);
}

}  // namespace

// Where the texts come from: the test's catalog, then its message file,
// then the "no text" warning; library texts from libtest.cat or their
// defaults. The fixture's tree has a catalog (100, 110) and a message file
// (100, 101, 102).
#include <algorithm>

#include <gtest/gtest.h>

#include "fixture.h"
#include "sandbox.h"

namespace {

using core_e2e::script;
using core_e2e::unstamp;

const char* const lookups = R"(export FIXTURE_STEPS='msg|INFO|0|-|100
msg|INFO|0|-|110|a|b
msg|INFO|0|-|101|x
msg|INFO|0|-|102|7
msg|INFO|0|-|555|unused'
)";

const char* const line = "ZEPHtolm.fixture.";
std::string headed(int id, const std::string& type, const std::string& text) {
    return line + std::to_string(id) + " <stamp> fixture cpu-unit0 " + type + ": " + text + "\n";
}

const std::string not_found = headed(0, "WARNING", "\"Could not find text for message id 555.\"") + headed(555, "INFO", "555");

TEST(CoreTexts, CatalogThenMessageFileThenWarning) {
    e2e::Run r = e2e::sandbox(script(std::string(lookups) + R"("$F" -v)"));
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("\"fixture: Started.\"\n" + headed(100, "INFO", "\"text from the catalog\"") +
                  headed(110, "INFO", "\"catalog text for a and b\"") + headed(101, "INFO", "\"file text for x\"") +
                  headed(102, "INFO", "Count: 7") + not_found + "\"fixture: Stopped successfully.\"\n",
              unstamp(r.err));
}

// Without a catalog for the locale (none for the test, or LANG names a
// locale without catalogs) the message file and the library's defaults
// give every text, and the test runs normally.
TEST(CoreTexts, WithoutTheTestsCatalog) {
    for (const char* setup : {"copy_tree /tmp/t; rm /tmp/t/lib/locale/C/LC_MESSAGES/fixture.cat; F=/tmp/t/bin/fixture",
                              "export LANG=de_DE.UTF-8"}) {
        SCOPED_TRACE(setup);
        e2e::Run r = e2e::sandbox(script(std::string(lookups) + setup + "\n\"$F\" -v"));
        EXPECT_EQ(0, r.code);
        EXPECT_EQ("\"fixture: Started.\"\n" + headed(100, "INFO", "\"text from the message file\"") +
                      headed(0, "WARNING", "\"Could not find text for message id 110.\"") + headed(110, "INFO", "110") +
                      headed(101, "INFO", "\"file text for x\"") + headed(102, "INFO", "Count: 7") + not_found +
                      "\"fixture: Stopped successfully.\"\n",
                  unstamp(r.err));
    }
}

// The library's catalog gives its texts when present; without it the
// built-in defaults apply.
TEST(CoreTexts, LibraryCatalogOrDefaults) {
    e2e::Run r = e2e::sandbox(script(R"(
        copy_tree /tmp/t
        dir=/tmp/t/lib/locale/C/LC_MESSAGES
        printf '$set 1\n300 "%%s: Begun."\n4000 "No text for %%d."\n' > /tmp/lib.src
        rm "$dir/libtest.cat"; gencat "$dir/libtest.cat" /tmp/lib.src
        FIXTURE_STEPS='msg|INFO|0|-|555' /tmp/t/bin/fixture -v
        rm "$dir/libtest.cat"
        FIXTURE_STEPS='msg|INFO|0|-|555' /tmp/t/bin/fixture -v
    )"));
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("\"fixture: Begun.\"\n" + headed(0, "WARNING", "\"No text for 555.\"") + headed(555, "INFO", "555") +
                  "\"fixture: Stopped successfully.\"\n"
                  "\"fixture: Started.\"\n" +
                  not_found + "\"fixture: Stopped successfully.\"\n",
              unstamp(r.err));
}

// A search path of the user's own that does not lead to the catalog: the
// library adds its own pattern behind it and the catalog is found.
TEST(CoreTexts, UsersNlspathIsExtended) {
    e2e::Run r = e2e::sandbox(script(R"(
        NLSPATH=/nonexistent/%N.cat FIXTURE_STEPS='msg|INFO|0|-|100' "$F"
    )"));
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(headed(100, "INFO", "\"text from the catalog\""), unstamp(r.err));
}

}  // namespace

namespace {

// A test without a kinds lookup (the fixture gives none): a text from its
// message file may use any conversion that takes its argument by value;
// %n, '*' and positional arguments are refused, and a refused text is
// reported once, as refused, never also as missing.
TEST(CoreTexts, ConversionsOfATestWithoutALookup) {
    const std::string refused =
        headed(0, "WARNING",
               "\"Text of message 500 from ../lib/locale/C/LC_MESSAGES/fixture.msg not used: its conversions do not "
               "fit the message's arguments.\"") +
        headed(500, "INFO", "500");
    struct Row {
        const char* text;  // of message 500 in the message file
        const char* step;
        std::string err;   // empty: a line "Count <number> at <pointer>"
    } const rows[] = {
        {"Temp %.1f C", "msgf|INFO|0|-|500|3.5", headed(500, "INFO", "Temp 3.5 C")},
        {"Heat %+010.3e", "msgf|INFO|0|-|500|0.25", headed(500, "INFO", "Heat +2.500e-01")},
        {"Ratio %#g", "msgf|INFO|0|-|500|0.25", headed(500, "INFO", "Ratio 0.250000")},
        {"Bits %a", "msgf|INFO|0|-|500|0.25", headed(500, "INFO", "Bits 0x1p-2")},
        {"Count %zu at %p", "msg|INFO|0|-|500|x", ""},
        {"Temp %n C", "msgf|INFO|0|-|500|3.5", refused},
        {"Temp %*.1f C", "msgf|INFO|0|-|500|3.5", refused},
        {"Temp %1$f C", "msgf|INFO|0|-|500|3.5", refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        e2e::Run r = e2e::sandbox(script("copy_tree /tmp/t\nprintf '500 %s\\n' '" + std::string(row.text) +
                                         "' >> /tmp/t/lib/locale/C/LC_MESSAGES/fixture.msg\n"
                                         "FIXTURE_STEPS='" + row.step + "' /tmp/t/bin/fixture\n"));
        EXPECT_EQ(0, r.code) << r.err;
        std::string err = unstamp(r.err);
        if (row.err.empty()) {
            // Values of the wrong type, shown as numbers: nothing else.
            EXPECT_EQ(0u, err.rfind(line + std::string("500 <stamp> fixture cpu-unit0 INFO: Count "), 0)) << err;
            EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
        } else {
            EXPECT_EQ(row.err, err);
        }
    }
}

// Adds the user lt (uid and gid 4321) to the sandbox's own copies of the
// account files, with a group given by the row; runs as lt with
// `as_lt CMD...`.
const char* const lt_user = R"(
cp /etc/passwd /tmp/passwd && cp /etc/group /tmp/group
echo 'lt:x:4321:4321:lt:/tmp:/bin/sh' >> /tmp/passwd
echo "$LT_GROUP" >> /tmp/group
mount --bind /tmp/passwd /etc/passwd && mount --bind /tmp/group /etc/group || exit 1
as_lt() { setpriv --reuid=4321 --regid=4321 --clear-groups -- "$@"; }
)";

// An ordinary user's own tree, made with umask 002 (files 664, directories
// 775, the group the user's): the texts are used when that group is the
// user's private one, and refused, with a WARNING, when someone else may
// write them.
TEST(CoreTexts, AUsersOwnFilesUnderTheirPrivateGroup) {
    struct Row {
        const char* what;
        const char* group;  // the line of /etc/group for gid 4321
        const char* mode;   // the message file's mode
        const char* shown;  // its mode, owner and group as stat shows them
        bool used;
    } const rows[] = {
        {"private group", "lt:x:4321:", "664", "664 lt lt", true},
        {"not group-writable", "lt:x:4321:", "644", "644 lt lt", true},
        {"a group with a member", "lt:x:4321:nobody", "664", "664 lt lt", false},
        {"a group named otherwise", "builders:x:4321:", "664", "664 lt builders", false},
        {"writable by others", "lt:x:4321:", "666", "666 lt lt", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        e2e::Run r = e2e::sandbox(script(std::string("LT_GROUP='") + row.group + "'\n" + lt_user + R"(
            as_lt sh -c 'umask 002; mkdir -p /tmp/u/bin /tmp/u/lib/locale/C/LC_MESSAGES &&
                cp "$0" /tmp/u/bin/fixture && printf "600 Hello\n" > /tmp/u/lib/locale/C/LC_MESSAGES/fixture.msg &&
                chmod "$1" /tmp/u/lib/locale/C/LC_MESSAGES/fixture.msg' "$F" )" + row.mode + R"( || exit 1
            stat -c '%a %U %G' /tmp/u/lib/locale/C/LC_MESSAGES/fixture.msg
            FIXTURE_STEPS='msg|INFO|0|-|600' as_lt /tmp/u/bin/fixture
        )"));
        EXPECT_EQ(0, r.code) << r.err;
        EXPECT_EQ(std::string(row.shown) + "\n", r.out);
        if (row.used)
            EXPECT_EQ(headed(600, "INFO", "Hello"), unstamp(r.err));
        else
            EXPECT_EQ(headed(0, "WARNING",
                             "\"Message file ../lib/locale/C/LC_MESSAGES/fixture.msg not used: it is writable by group "
                             "or others, or owned by another user.\"") +
                          headed(0, "WARNING", "\"Could not find text for message id 600.\"") +
                          headed(600, "INFO", "600"),
                      unstamp(r.err));
    }
}

// Started through a symbolic link, the program finds the texts beside the
// link (a link farm, an administrator's link); where nothing is there, in
// the real executable's tree (the Debian layout: /usr/bin/NAME is a link
// into /usr/lib/NAME/bin). Message 101 tells which tree gave the texts.
TEST(CoreTexts, TextsBesideTheLinkOrInTheRealTree) {
    const char* const trees = R"(
        farm() {  # farm DIR: a link to the fixture and texts of its own
            mkdir -p $1/bin $1/lib/locale/C/LC_MESSAGES && ln -s "$F" $1/bin/fixture &&
            printf '101 farm text for %%s\n' > $1/lib/locale/C/LC_MESSAGES/fixture.msg
        }
        mkdir -p /mnt/usr/bin /mnt/usr/lib && copy_tree /mnt/usr/lib/fixture &&
            sed -i 's/^101 .*/101 packaged text for %s/' /mnt/usr/lib/fixture/lib/locale/C/LC_MESSAGES/fixture.msg &&
            ln -s ../lib/fixture/bin/fixture /mnt/usr/bin/fixture || exit 1
        export FIXTURE_STEPS=$'state\nmsg|INFO|0|-|101|x'
        show() { "$@" 2> /tmp/err | grep -o 'cwd=.*'; grep -o 'INFO: .*' /tmp/err; grep -c WARNING /tmp/err || true; }
    )";
    struct Row {
        const char* what;
        const char* run;
        const char* out;
    } const rows[] = {
        {"a link farm of root's", "farm /mnt/farm && show /mnt/farm/bin/fixture",
         "cwd=/mnt/farm/bin\nINFO: farm text for x\n0\n"},
        {"the link by its bare name on PATH", "farm /mnt/farm && cd / && PATH=/mnt/farm/bin:$PATH show fixture",
         "cwd=/mnt/farm/bin\nINFO: farm text for x\n0\n"},
        {"an ordinary user's own link farm", "as_user bash -c \"$(declare -f farm); F=$F farm /tmp/farm\" && show as_user /tmp/farm/bin/fixture",
         "cwd=/tmp/farm/bin\nINFO: farm text for x\n0\n"},
        {"the Debian layout", "show /mnt/usr/bin/fixture",
         "cwd=/mnt/usr/lib/fixture/bin\nINFO: packaged text for x\n0\n"},
        {"the Debian layout by its bare name", "cd / && PATH=/mnt/usr/bin:$PATH show fixture",
         "cwd=/mnt/usr/lib/fixture/bin\nINFO: packaged text for x\n0\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        e2e::Run r = e2e::sandbox(script(std::string(trees) + row.run));
        EXPECT_EQ(0, r.code) << r.err;
        EXPECT_EQ(row.out, r.out) << r.err;
    }
}

}  // namespace

// Where the texts come from: the test's catalog, then its message file,
// then the "no text" warning; library texts from libtest.cat or their
// defaults. The fixture's tree has a catalog (100, 110) and a message file
// (100, 101, 102).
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

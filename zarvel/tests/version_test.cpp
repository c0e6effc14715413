// The version has one source, project(VERSION); the man page, which is
// installed as written, must name the same.
#include <string>

#include <gtest/gtest.h>

#include "text.h"
#include "zarvel_version.h"

TEST(Version, ManPageHeaderNamesTheBuiltVersion) {
    std::string page = support::slurp(ZARVEL_MAN_PAGE);
    ASSERT_FALSE(page.empty()) << ZARVEL_MAN_PAGE;
    std::string header = page.substr(0, page.find('\n'));
    EXPECT_EQ(".TH ZARVEL 1 \"\" \"zarvel " ZARVEL_VERSION "\" \"Tolm hardware tests\"", header);
}

// Which texts may serve as printf formats: the conversion checker.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "internal.h"
#include "libtest/testinfo.h"

namespace {

struct Row {
    const char* format;
    const char* kinds;  // what the caller passes; null: no list known
    int fits;
    const char* found;  // what format_kinds gives; null: refused
};

const Row rows[] = {
    {"plain text", "", 1, ""},
    {"100%% sure", "", 1, ""},
    {"Pass %d good %s.", "is", 1, "is"},
    {"Pass %d good.", "is", 1, "i"},             // an argument left out is never read
    {"%s %d", "is", 0, "si"},                    // order matters
    {"%d %s %s", "is", 0, "iss"},                // one more than passed
    {"%lld \"%s\"", "ls", 1, "ls"},
    {"%ld", "l", 1, "l"},
    {"%d", "l", 0, "i"},                         // the width of the argument differs
    {"%x %o %u %X %i %c", "iiiiii", 1, "iiiiii"},
    {"%-8.3s|%08d|%+d|% d|%#x|%'d", "siiiii", 1, "siiiii"},
    {"%hd %hhu", "ii", 1, "ii"},
    {"%.20s", "s", 1, "s"},
    {"OWNED %p %p", "", 0, nullptr},             // pointers are never passed
    {"%n", "i", 0, nullptr},
    {"%hn", "i", 0, nullptr},
    {"%*d", "ii", 0, nullptr},
    {"%.*s", "is", 0, nullptr},
    {"%1$s", "s", 0, nullptr},
    {"%2$d %1$s", "si", 0, nullptr},
    {"%.2$s", "s", 0, nullptr},
    {"%f", "i", 0, nullptr},
    {"%ls", "s", 0, nullptr},
    {"%lc", "i", 0, nullptr},
    {"%zd", "l", 0, nullptr},
    {"%lllld", "l", 0, nullptr},
    {"%m", "", 0, nullptr},
    {"ends in %", "", 0, nullptr},
    {"EVIL %s %s %s %s", "is", 0, "ssss"},
    {"any %s %d", nullptr, 1, "si"},             // no list: only the conversions are judged
    {"any %n", nullptr, 0, nullptr},
};

TEST(Formats, ConversionsAgainstTheArguments) {
    for (const Row& r : rows) {
        SCOPED_TRACE(r.format);
        EXPECT_EQ(r.fits, format_fits(r.format, r.kinds));
        char kinds[16];
        int n = format_kinds(r.format, kinds, sizeof kinds);
        if (r.found == nullptr) {
            EXPECT_EQ(-1, n);
        } else {
            EXPECT_EQ(static_cast<int>(strlen(r.found)), n);
            EXPECT_STREQ(r.found, kinds);
        }
    }
}

TEST(Formats, KindsThatDoNotFitTheBufferAreRefused) {
    char kinds[3];
    EXPECT_EQ(2, format_kinds("%d%d", kinds, sizeof kinds));
    EXPECT_EQ(-1, format_kinds("%d%d%d", kinds, sizeof kinds));
    EXPECT_EQ(0, format_fits(nullptr, ""));
}

// Every default text of the library is itself a format its callers fit.
TEST(Formats, LibraryDefaultsAreSafeFormats) {
    size_t count = 0;
    const LibText* t = library_texts(&count);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(t[i].id);
        EXPECT_EQ(1, format_fits(t[i].text, nullptr));
    }
}

}  // namespace

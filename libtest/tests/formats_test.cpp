// Which texts may serve as printf formats: the conversion checker.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "internal.h"
#include "libtest/testinfo.h"

namespace {

// Each format against a lookup's kinds and without a lookup (null): a
// format that format_kinds classifies passes without a lookup; with one it
// must take a prefix of the kinds.
struct Row {
    const char* format;
    const char* kinds;  // what the lookup says the caller passes
    int fits;           // with that lookup
    const char* found;  // what format_kinds gives; null: refused, also without a lookup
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
    {"EVIL %s %s %s %s", "is", 0, "ssss"},
    // By value: let through without a lookup, never with one (its kinds
    // are int, long and string).
    {"Temp %.1f C", "i", 0, "f"},
    {"%e %E %g %G %a %A %F %f", "ssss", 0, "ffffffff"},
    {"%lf %Lf %Le", "l", 0, "fFF"},
    {"%+08.3e|%-10g|%#a", "", 0, "fff"},
    {"OWNED %p %p", "", 0, "pp"},
    {"%-18p", "l", 0, "p"},
    {"%zu %zx %jd %td", "llll", 0, "zzjt"},
    {"%lc", "i", 0, "w"},
    {"%llx %lu %hhx %hX", "llii", 1, "llii"},
    // Never, with or without a lookup.
    {"%n", "i", 0, nullptr},
    {"%hn", "i", 0, nullptr},
    {"%lln", "l", 0, nullptr},
    {"%zn", "z", 0, nullptr},
    {"%*d", "ii", 0, nullptr},
    {"%.*s", "is", 0, nullptr},
    {"%*.*f", "iif", 0, nullptr},
    {"%1$s", "s", 0, nullptr},
    {"%2$d %1$s", "si", 0, nullptr},
    {"%.2$s", "s", 0, nullptr},
    {"%3$f", "f", 0, nullptr},
    {"%ls", "s", 0, nullptr},                    // a wide string
    {"%Ld", "l", 0, nullptr},                    // lengths a conversion does not take
    {"%hf", "f", 0, nullptr},
    {"%lp", "p", 0, nullptr},
    {"%zs", "s", 0, nullptr},
    {"%jc", "i", 0, nullptr},
    {"%hld", "i", 0, nullptr},
    {"%lllld", "l", 0, nullptr},
    {"%m", "", 0, nullptr},                      // conversions printf does not know
    {"%C %S", "is", 0, nullptr},
    {"%q", "i", 0, nullptr},
    {"ends in %", "", 0, nullptr},
    {"ends in %.2l", "l", 0, nullptr},
};

TEST(Formats, ConversionsWithAndWithoutALookup) {
    for (const Row& r : rows) {
        SCOPED_TRACE(r.format);
        EXPECT_EQ(r.fits, format_fits(r.format, r.kinds)) << "with the lookup's \"" << r.kinds << "\"";
        EXPECT_EQ(r.found != nullptr ? 1 : 0, format_fits(r.format, nullptr)) << "without a lookup";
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

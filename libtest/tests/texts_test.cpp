// Library messages and their catalog, the lookup of a test's own ids, and
// the catalog search path.
#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "library.h"

namespace {

namespace fs = std::filesystem;

nl_catd closed() { return reinterpret_cast<nl_catd>(-1); }

// A catalog made with gencat from source, in a directory of its own.
class Catalog {
  public:
    explicit Catalog(const std::string& source) {
        char tmpl[] = "/tmp/texts_test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/c.src") << source;
        std::string cmd = "gencat " + dir_ + "/c.cat " + dir_ + "/c.src";
        EXPECT_EQ(0, system(cmd.c_str()));
        catd_ = catopen((dir_ + "/c.cat").c_str(), 0);
        EXPECT_NE(closed(), catd_);
    }
    ~Catalog() {
        if (catd_ != closed()) catclose(catd_);
        fs::remove_all(dir_);
    }
    nl_catd get() const { return catd_; }

  private:
    std::string dir_;
    nl_catd catd_;
};

class Texts : public support::StateTest {};

TEST_F(Texts, DefaultsWithoutCatalog) {
    for (nl_catd handle : {static_cast<nl_catd>(nullptr), closed()}) {
        lib_catd = handle;
        EXPECT_STREQ("\"%s: Started.\"", libmsg(300));
        EXPECT_STREQ(" (run_on_error message %d)\n", libmsg(2000));
        EXPECT_STREQ("segmentation violation", libmsg(8315));
        EXPECT_STREQ("", libmsg(12345));
    }
}

// The build prints the catalog source from the table and runs gencat: the
// catalog must give back every default, byte for byte.
TEST_F(Texts, BuiltCatalogHoldsExactlyTheDefaults) {
    nl_catd cat = catopen(LIBTEST_CATALOG_FILE, 0);
    ASSERT_NE(closed(), cat);
    size_t count = 0;
    const LibText* t = library_texts(&count);
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(t[i].id);
        EXPECT_STREQ(t[i].text, catgets(cat, 1, t[i].id, "(missing)"));
    }
    catclose(cat);
}

TEST_F(Texts, CatalogEntryWinsOverDefault) {
    Catalog cat("$set 1\n300 \"%s: Begun.\"\n");
    lib_catd = cat.get();
    EXPECT_STREQ("\"%s: Begun.\"", libmsg(300));
    EXPECT_STREQ("\"Started.\"", libmsg(301)) << "an entry the catalog lacks keeps its default";
    lib_catd = closed();
}

// The message table as the message-file reader leaves it, for one test.
class Table {
  public:
    Table(std::initializer_list<std::pair<int64_t, const char*>> entries) {
        saved_no_ = msgno;
        for (int i = 0; i < 2000; ++i) saved_[i] = testmsgp[i];
        int n = 0;
        for (const auto& e : entries) {
            size_t len = strlen(e.second);
            char* p = static_cast<char*>(malloc(sizeof e.first + len + 1));
            memcpy(p, &e.first, sizeof e.first);
            memcpy(p + sizeof e.first, e.second, len + 1);
            testmsgp[n++] = p;
        }
        msgno = n;
    }
    ~Table() {
        for (int i = 0; i < msgno; ++i) free(testmsgp[i]);
        for (int i = 0; i < 2000; ++i) testmsgp[i] = saved_[i];
        msgno = saved_no_;
    }

  private:
    char* saved_[2000];
    int saved_no_;
};

TEST_F(Texts, LookupTakesTheCatalogThenTheFirstTableEntry) {
    Catalog cat("$set 1\n100 from the catalog\n$set 2\n101 other set\n");
    Table table{{100, "from the file"}, {101, "first 101"}, {101, "second 101"}};
    tolm_catd = cat.get();
    EXPECT_STREQ("from the catalog", tolm_getmsg(100));
    EXPECT_STREQ("first 101", tolm_getmsg(101));
    EXPECT_EQ(nullptr, tolm_getmsg(102));
    EXPECT_EQ(nullptr, tolm_getmsg(0));
    tolm_catd = closed();
    EXPECT_STREQ("from the file", tolm_getmsg(100));
}

// A text whose conversions do not take the arguments its id is sent with is
// not used as a format: the next source is tried (catalog, then table, then
// the id alone), and a WARNING names the id once.
TEST_F(Texts, TextsThatDoNotFitTheirArgumentsAreNotFormats) {
    Catalog cat("$set 1\n7 \"catalog %s\"\n8 \"catalog %d fine\"\n");
    tolm_catd = cat.get();
    Table table({{7, "table %d"}, {9, "OWNED %p %p %n"}});
    set_message_kinds([](int id) -> const char* { return id == 7 || id == 8 || id == 9 ? "i" : nullptr; });
    support::StderrCapture err;
    tolm_message(0, INFO, nullptr, 7, 42);
    tolm_message(0, INFO, nullptr, 7, 43);
    tolm_message(0, INFO, nullptr, 8, 44);
    tolm_message(0, INFO, nullptr, 9, 45);
    err.restore();
    std::string text = support::unstamp(err.text());
    EXPECT_NE(std::string::npos, text.find("\"Text of message 7 from the test's catalog not used: its conversions do "
                                           "not fit the message's arguments.\"")) << text;
    EXPECT_NE(std::string::npos, text.find("table 42")) << text;
    EXPECT_NE(std::string::npos, text.find("table 43")) << text;
    EXPECT_NE(std::string::npos, text.find("catalog 44 fine")) << text;
    EXPECT_EQ(std::string::npos, text.find("OWNED")) << text;
    EXPECT_NE(std::string::npos, text.find("\"Text of message 9 from  not used")) << text;
    EXPECT_EQ(std::string::npos, text.find("Could not find text")) << "a text passed over is not also missing\n" << text;
    size_t first = text.find("Text of message 7");
    EXPECT_EQ(std::string::npos, text.find("Text of message 7", first + 1)) << "warned once per id\n" << text;
    tolm_catd = closed();
}

// The line a message-file text gives, sent with one argument, for a test
// without a lookup and for one whose lookup says the id takes an int.
TEST_F(Texts, ValueConversionsWithoutALookup) {
    struct Row {
        const char* text;
        bool lookup;
        const char* line;     // the message's own text
        bool refused;         // a WARNING that the text was passed over
    } const rows[] = {
        {"Temp %.1f C", false, "Temp 3.5 C", false},
        {"Temp %+08.2e C", false, "Temp +3.50e+00 C", false},
        {"Temp %g C", false, "Temp 3.5 C", false},
        {"Temp %.1f C", true, "500", true},
        {"Temp %n", false, "500", true},
        {"Temp %*f", false, "500", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.text) + (r.lookup ? " with a lookup" : " without"));
        reset_text_checks();
        Table table({{500, r.text}});
        set_message_kinds(r.lookup ? +[](int) -> const char* { return "i"; } : nullptr);
        support::StderrCapture err;
        tolm_message(0, INFO, nullptr, 500, 3.5);
        err.restore();
        std::string text = err.text();
        EXPECT_NE(std::string::npos, text.find("INFO: " + std::string(r.line) + "\n")) << text;
        EXPECT_EQ(r.refused, text.find("\"Text of message 500 from") != std::string::npos) << text;
        EXPECT_EQ(std::string::npos, text.find("Could not find text")) << text;
    }
    set_message_kinds(nullptr);
}

// A library text from the catalog keeps the conversions of its default, or
// the default is used.
TEST_F(Texts, LibraryCatalogTextsKeepTheDefaultsConversions) {
    Catalog cat("$set 1\n300 \"%d: Begun.\"\n314 \"Done.\"\n");
    lib_catd = cat.get();
    support::StderrCapture err;
    EXPECT_STREQ("\"%s: Started.\"", libmsg(300));
    EXPECT_STREQ("\"Done.\"", libmsg(314)) << "fewer conversions than the default take is fine";
    err.restore();
    EXPECT_NE(std::string::npos, err.text().find("Text of message 300 from the libtest catalog not used")) << err.text();
    lib_catd = closed();
}

TEST_F(Texts, LookupWithEmptyTable) {
    Table table{};
    EXPECT_EQ(nullptr, tolm_getmsg(100));
}

}  // namespace

// The settings belong to the environment, which the test below resets.
char* kept_settings[2];

namespace {

TEST_F(Texts, NlspathGetsTheLibraryPattern) {
    const char* saved = getenv("NLSPATH");
    std::string keep = saved != nullptr ? saved : "";
    struct {
        const char* before;
        const char* after;
    } const rows[] = {
        {nullptr, "../lib/locale/%L/LC_MESSAGES/%N.cat"},
        {"/opt/x/%N.cat", "/opt/x/%N.cat:../lib/locale/%L/LC_MESSAGES/%N.cat"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.after);
        if (r.before != nullptr)
            setenv("NLSPATH", r.before, 1);
        else
            unsetenv("NLSPATH");
        set_nlspath();
        char* value = getenv("NLSPATH");
        ASSERT_NE(nullptr, value);
        EXPECT_STREQ(r.after, value);
        kept_settings[&r - rows] = value - strlen("NLSPATH=");
    }
    if (saved != nullptr)
        setenv("NLSPATH", keep.c_str(), 1);
    else
        unsetenv("NLSPATH");
}

TEST_F(Texts, BoundedHelpers) {
    char buf[8];
    EXPECT_STREQ("abcdef4", compose(buf, sizeof buf, "%s%d", "abcdef", 42));
    snprintf(buf, sizeof buf, "ab");
    append(buf, sizeof buf, "cdefghij");
    EXPECT_STREQ("abcdefg", buf);
    append(buf, sizeof buf, "x");
    EXPECT_STREQ("abcdefg", buf);
}

}  // namespace

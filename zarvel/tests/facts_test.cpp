// zarvel's message ids (facts.h) against its message file (zarvel.msg): every
// id zarvel sends has a text there whose conversions take exactly the
// arguments it is sent with, and the file holds no id that zarvel lacks.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "facts.h"
#include "suboptions.h"
#include "libtest/testinfo.h"

namespace {

// The argument kinds a printf format takes, in facts.h's letters ('i' int,
// 'l' long long, 's' string); '?' for a conversion zarvel never passes an
// argument for (%n among them).
std::string kinds_of(const std::string& format) {
    std::string kinds;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (++i < format.size() && format[i] == '%') continue;
        while (i < format.size() && strchr("-+ #0", format[i]) != nullptr) ++i;
        auto skip_number = [&] {
            if (i < format.size() && format[i] == '*') {
                kinds += 'i';
                ++i;
                return;
            }
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
        };
        skip_number();
        if (i < format.size() && format[i] == '$') {  // positional: not used
            kinds += '?';
            continue;
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            skip_number();
        }
        std::string length;
        while (i < format.size() && strchr("hlLqjzt", format[i]) != nullptr) length += format[i++];
        char conv = i < format.size() ? format[i] : '\0';
        if (strchr("diouxXc", conv) != nullptr && conv != '\0')
            kinds += length.empty() ? 'i' : length == "ll" ? 'l' : '?';
        else if (conv == 's' && length.empty())
            kinds += 's';
        else
            kinds += '?';
    }
    return kinds;
}

// The texts of zarvel.msg as the library reads them at run time; *entries
// counts them, an id given twice included.
std::map<int64_t, std::string> message_file(int* entries = nullptr) {
    FILE* f = fopen(ZARVEL_MSG_FILE, "r");
    if (f == nullptr) return {};
    read_msgfile(f);
    fclose(f);
    if (entries != nullptr) *entries = msgno;
    std::map<int64_t, std::string> texts;
    for (int i = 0; i < msgno; ++i) {
        int64_t id;
        memcpy(&id, testmsgp[i], sizeof id);
        texts.emplace(id, std::string(testmsgp[i] + sizeof id));
    }
    return texts;
}

}  // namespace

TEST(Facts, ConversionKinds) {
    struct {
        const char* format;
        const char* kinds;
    } const rows[] = {
        {"no conversion", ""},       {"%d and %s", "is"},     {"%lld, \"%s\"", "ls"},
        {"100%% of %s", "s"},        {"%-5.2s|%03x|%c", "sii"}, {"%*d", "ii"},
        {"%ld", "?"},                {"%n", "?"},             {"%2$s", "?"},
        {"%f", "?"},                 {"%hs", "?"},            {"ends in %", "?"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.format);
        EXPECT_EQ(r.kinds, kinds_of(r.format));
    }
}

TEST(Facts, EveryIdHasATextThatTakesItsArguments) {
    std::map<int64_t, std::string> texts = message_file();
    ASSERT_FALSE(texts.empty()) << ZARVEL_MSG_FILE;
    std::set<int> seen;
    for (const zarvel::message_fact& m : zarvel::messages) {
        SCOPED_TRACE(m.id);
        EXPECT_TRUE(seen.insert(m.id).second) << "listed twice in facts.h";
        auto t = texts.find(m.id);
        ASSERT_NE(texts.end(), t) << "no text in zarvel.msg";
        EXPECT_FALSE(t->second.empty());
        EXPECT_EQ(std::string(m.args), kinds_of(t->second)) << t->second;
        EXPECT_EQ(&m.args, zarvel::message_args(m.id));
    }
}

TEST(Facts, MessageFileHoldsNoIdZarvelLacksAndEachIdOnce) {
    int entries = 0;
    std::map<int64_t, std::string> texts = message_file(&entries);
    ASSERT_FALSE(texts.empty()) << ZARVEL_MSG_FILE;
    EXPECT_EQ(static_cast<size_t>(entries), texts.size()) << "an id given twice (only its first text is used)";
    for (const auto& [id, text] : texts) {
        SCOPED_TRACE(id);
        EXPECT_NE(nullptr, zarvel::message_args(static_cast<int>(id))) << "not in facts.h: " << text;
    }
}

// tolmk sweep says zarvel's refusal of a sub-option value in zarvel's words
// without reading its texts (the message file's text carries its own quotes).
TEST(Facts, TheRefusalTextOthersQuoteIsTheMessageFiles) {
    std::map<int64_t, std::string> texts = message_file();
    ASSERT_FALSE(texts.empty()) << ZARVEL_MSG_FILE;
    EXPECT_EQ("\"" + std::string(zarvel::BAD_SUBOPTION_TEXT) + "\"", texts[zarvel::msg::BAD_SUBOPTION]);
}

// The subtest table: names and letters told apart (case ignored, as test=
// compares them, and apart from All's A), each data error a message zarvel
// sends, and a name read back only as itself.
TEST(Facts, SubtestsAreToldApartAndReadBackByTheirNamesOnly) {
    std::set<std::string> words{"A", "ALL"};
    auto upper = [](std::string w) {
        for (char& c : w) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return w;
    };
    for (const zarvel::subtest_fact& t : zarvel::SUBTESTS) {
        SCOPED_TRACE(t.name);
        EXPECT_TRUE(words.insert(upper(t.name)).second);
        EXPECT_TRUE(words.insert(upper(std::string(1, t.letter))).second);
        EXPECT_NE(nullptr, zarvel::message_args(t.error_id));
        EXPECT_NE(0, t.fail_exit);
        EXPECT_EQ(&t, zarvel::subtest_named(t.name));
    }
    for (const char* name : {"", "cuc", "G0", "?", "CUC "}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(nullptr, zarvel::subtest_named(name));
    }
}

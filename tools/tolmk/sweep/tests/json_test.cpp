/*
 * Checks the JSON writer on both its levels: json_string, which quotes and escapes one string, and
 * JsonObject, which chains fields into an object. Output must stay valid whatever bytes come in,
 * so broken UTF-8 is replaced and not passed on.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Json, StringsAreEscapedAndAlwaysValidUtf8) {
    using namespace std::string_literals;
    struct Row {
        std::string bytes, json;
    } rows[] = {
        {"", R"("")"},
        {"a\"b\\c/", R"("a\"b\\c/")"},
        {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
        {"\x01\x1f\x7f"s, R"("\u0001\u001f\u007f")"},
        {"nul\0end"s, R"("nul\u0000end")"},
        {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},  // valid: kept
        {"\xff", R"("\ufffd")"},
        {"a\xc3", R"("a\ufffd")"},                                // cut short
        {"\xc3(", R"("\ufffd(")"},                                // no continuation byte
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                        // overlong
        {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},              // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},              // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},    // above U+10FFFF
        {"\x80 \xbf", R"("\ufffd \ufffd")"},                      // stray continuation bytes
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.json);
        EXPECT_EQ(r.json, tolmk::json_string(r.bytes));
    }
}

TEST(Json, ObjectsKeepTheirFieldOrder) {
    tolmk::JsonObject o;
    // 1 << 63 is one more than the largest int64_t, so it would come out negative if it were
    // handled as signed.
    o.add("kind", "record").add("n", 7).add("big", static_cast<uint64_t>(1) << 63).add("neg", -2);
    // add_raw puts its text in unquoted, so the caller must pass finished JSON. Keys are escaped
    // just as values are.
    o.add("ok", true).add_null("none").add_raw("list", "[1,2]").add("te\"xt", "a\nb");
    EXPECT_EQ(R"({"kind":"record","n":7,"big":9223372036854775808,"neg":-2,"ok":true,"none":null,)"
              R"("list":[1,2],"te\"xt":"a\nb"})",
              o.str());
    EXPECT_EQ("{}", tolmk::JsonObject().str());
}

}  // namespace

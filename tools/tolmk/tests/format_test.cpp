/*
 * Checks how a record is turned into one printable line: the escaping of its text, the line put
 * together from type number, type name and text, and the names of the types.
 */
#include "format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::string_literals::operator""s;

TEST(TolmkFormat, EscapesEveryByteUnambiguously) {
    // The s suffix on the row with a zero byte keeps the string's full length; a plain literal
    // would end at that byte. Bytes above 0x7f are escaped one by one, so a two-byte UTF-8
    // character gives two octal escapes.
    struct Row {
        std::string in, out;
    } rows[] = {
        {"plain text", "plain text"},
        {"", ""},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {"back\\slash \\n", "back\\\\slash \\\\n"},
        {"nul\0in"s, "nul\\000in"},
        // Three octal digits always, so a following digit cannot join in.
        {"\x01" "7", "\\0017"},
        {"\x1f\x7f", "\\037\\177"},
        {"\xc3\xa9\xff", "\\303\\251\\377"},
        {" ~ lead and trail ", " ~ lead and trail "},
        {"\"quoted\" 'single' %d", "\"quoted\" 'single' %d"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.out);
        EXPECT_EQ(r.out, tolmk::escape_text(r.in));
    }
}

TEST(TolmkFormat, RecordLineHasTypeWordNameAndText) {
    // The text's own newline comes out as a backslash and n, so the real newline at the end is the
    // only one and a record stays on one line.
    EXPECT_EQ("4 INFO ZEPHtolm.t.1 text\\n\n", tolmk::format_record(4, "ZEPHtolm.t.1 text\n"));
    // The blank after the type name stays even when the text is empty.
    EXPECT_EQ("7 VERBOSE \n", tolmk::format_record(7, ""));
    EXPECT_EQ("12 DEFAULT x\n", tolmk::format_record(12, "x"));
    EXPECT_EQ("9223372036854775807 DEFAULT x\n", tolmk::format_record(INT64_MAX, "x"));
}

TEST(TolmkFormat, TypeNames) {
    const char* names[] = {"DEFAULT", "FATAL", "ERROR", "WARNING", "INFO", "LOGFILE", "CONSOLE",
                           "VERBOSE", "DEBUG", "TRACE", "SPECIAL", "COMMAND", "DEFAULT"};
    for (int t = 0; t <= 12; ++t) {
        SCOPED_TRACE(t);
        EXPECT_STREQ(names[t], tolmk::type_name(t));
    }
    // Types outside 0 to 12 must give the fallback name, not an index outside the known names.
    for (int64_t other : {int64_t{-1}, INT64_MAX, INT64_MIN}) EXPECT_STREQ("DEFAULT", tolmk::type_name(other));
}

}  // namespace

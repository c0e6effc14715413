// The headed line as the library formats it and tolmk reads it back: one
// table of every form the line takes.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "libtest/kernel_protocol.h"

namespace {

namespace kp = kernel_protocol;

// Each row is formatted and then parsed, so the two functions are held to each other and, where a
// line is given, to the exact bytes. Instance 0 means none and is not written. Processor -1 means
// not bound and is not written either, while 0 is a real processor and appears as (P0).
TEST(HeadedLine, EveryFormReadsBackAsItWasMade) {
    const std::string text1024(1024, 't');
    // The last three members are what the parser must return, which can differ from what went in.
    // A null subtest comes back empty, and the cause text is joined to the text: "text" and " and
    // causes" give "text and causes". Words of the ending before its newline also count as text,
    // as in "bad (run_on_error message 2)".
    struct Row {
        const char* name;
        kp::headed_fields in;
        const char* line;  // null: checked by the fields only
        std::string subtest, text;
        long id;
    } rows[] = {
        {"no subtest, not bound, no instance",
         {"zarvel", nullptr, 5, "12/21/26 23:48:01", 0, -1, "cpu-unit0", "INFO", "x", nullptr, "\n"},
         "ZEPHtolm.zarvel.5 12/21/26 23:48:01 zarvel cpu-unit0 INFO: x\n", "", "x", 5},
        {"a subtest",
         {"zarvel", "CUC", 13, "st", 0, -1, "cpu-unit0", "VERBOSE", "\"Pass 1 good.\"", nullptr, "\n"},
         "ZEPHtolm.zarvel.CUC.13 st zarvel cpu-unit0 VERBOSE: \"Pass 1 good.\"\n", "CUC", "\"Pass 1 good.\"", 13},
        {"an instance, not bound",
         {"zarvel", nullptr, 1, "st", 12, -1, "cpu-unit3", "INFO", "y", nullptr, "\n"},
         "ZEPHtolm.zarvel.1 st zarvel.12 cpu-unit3 INFO: y\n", "", "y", 1},
        {"an instance, bound",
         {"zarvel", "g0", 6002, "st", 2, 5, "cpu-unit5", "ERROR", "z", nullptr, "\n"},
         "ZEPHtolm.zarvel.g0.6002 st zarvel.2(P5) cpu-unit5 ERROR: z\n", "g0", "z", 6002},
        {"bound, no instance",
         {"zarvel", nullptr, 0, "st", 0, 5, "cpu-unit5", "FATAL", "w", nullptr, "\n"},
         "ZEPHtolm.zarvel.0 st zarvel(P5) cpu-unit5 FATAL: w\n", "", "w", 0},
        {"the cause/action form: 9999, no subtest, the cause text after the text",
         {"zarvel", nullptr, kp::CAUSE_ACTION_ID, "st", 1, 0, "cpu-unit0", "ERROR", "text", " and causes", "\n"},
         "ZEPHtolm.zarvel.9999 st zarvel.1(P0) cpu-unit0 ERROR: text and causes\n", "", "text and causes", 9999},
        {"run-on-error ending",
         {"zarvel", "CUC", 6001, "st", 0, 1, "cpu-unit1", "ERROR", "bad", nullptr, " (run_on_error message 2)\n"},
         "ZEPHtolm.zarvel.CUC.6001 st zarvel(P1) cpu-unit1 ERROR: bad (run_on_error message 2)\n", "CUC",
         "bad (run_on_error message 2)", 6001},
        {"a stamp with blanks and a text holding the test's name and \": \"",
         {"zarvel", nullptr, 7, "Mon 21 Dec 2026 11:48:01 PM", 3, 2, "cpu-unit2", "WARNING", "zarvel.4 says: no",
          nullptr, "\n"},
         "ZEPHtolm.zarvel.7 Mon 21 Dec 2026 11:48:01 PM zarvel.3(P2) cpu-unit2 WARNING: zarvel.4 says: no\n", "",
         "zarvel.4 says: no", 7},
        {"an empty stamp, an empty device and an unknown type",
         {"zarvel", nullptr, 4, "", 1, -1, "", "DEFAULT", "", nullptr, "\n"}, "ZEPHtolm.zarvel.4  zarvel.1  DEFAULT: \n",
         "", "", 4},
        {"a subtest of more than 80 characters shows its first 80",
         {"zarvel", "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", 3, "st",
          0, -1, "d", "INFO", "v", nullptr, "\n"},
         nullptr, std::string(80, 'S'), "v", 3},
        {"a line longer than the record is cut to fit; its ending stays",
         {"zarvel", nullptr, kp::CAUSE_ACTION_ID, "st", 0, -1, "d", "INFO", nullptr, nullptr, "\n"}, nullptr, "", "",
         9999},
    };
    // The text shows its first 1024 characters; the cause text then runs
    // past the record's end.
    std::string long_text = text1024 + "beyond";
    // The row keeps only pointers to these two strings, so they must live until the last use of
    // rows at the end of the test.
    std::string long_cause(200, 'c');
    // Index 10 is the last row, the one for the overlong line. A row added before it shifts the
    // index here and in the checks below.
    rows[10].in.text = long_text.c_str();
    rows[10].in.cause_action = long_cause.c_str();
    for (Row& r : rows) {
        SCOPED_TRACE(r.name);
        char line[kp::TEXT_SIZE];
        kp::format_headed_line(line, sizeof line, r.in);
        if (r.line != nullptr) {
            EXPECT_STREQ(r.line, line);
        }
        kp::headed_line back;
        // A failed parse ends the test at once, since the fields compared next would mean nothing.
        ASSERT_TRUE(kp::parse_headed_line(line, "zarvel", back)) << line;
        EXPECT_EQ(r.subtest, back.subtest);
        EXPECT_EQ(r.id, back.id);
        // The stamp may hold blanks or be empty, so the parser cannot simply count words. With
        // "Mon 21 Dec 2026 11:48:01 PM" it has to find the stamp's end at "zarvel.3(P2)", and not
        // at the "zarvel.4" inside the text. An empty stamp or device leaves two blanks in a row,
        // which must read as an empty field.
        EXPECT_EQ(r.in.stamp, back.stamp);
        EXPECT_EQ(r.in.instance, back.instance);
        // An unbound row has no processor in its line, so the parser must supply the -1 itself.
        EXPECT_EQ(r.in.processor, back.processor);
        EXPECT_EQ(r.in.device, back.device);
        EXPECT_EQ(r.in.type_name, back.type_name);
        // Rows are told apart by address, which works because the loop takes them by reference.
        // The overlong row's text depends on the room left in the record, so it is not compared;
        // its other fields still are.
        if (&r != &rows[10]) {
            EXPECT_EQ(r.text, back.text);
        }
    }
    // The long one: cut to the record, the text ends where the room ends
    // and the newline stays.
    char line[kp::TEXT_SIZE];
    kp::format_headed_line(line, sizeof line, rows[10].in);
    // The record's size includes the terminating zero, so one less is the longest line that fits.
    // A shorter result would mean that room was wasted.
    EXPECT_EQ(kp::TEXT_SIZE - 1, static_cast<int>(strlen(line)));
    EXPECT_EQ('\n', line[strlen(line) - 1]);
    // "beyond" follows the 1024th character of the text, so the limit on the text must have
    // dropped it before the cause text was added.
    EXPECT_EQ(std::string::npos, std::string(line).find("beyond"));
}

// The parser is asked for the test "zarvel" and must refuse each line. After the plain texts come
// lines that begin like a headed line but name another test, have a bad id, subtest, instance or
// type, or stop too early. The name has to match as a whole in both places, so "zarvelx" and
// "zarvelish" are refused although they start with it.
TEST(HeadedLine, OtherLinesAreNotHeadedLinesOfTheTest) {
    for (const char* line : {
             "plain text\n",
             "plain console text",
             "",
             "ZEPHtolm.other.5 st other cpu-unit0 INFO: x\n",  // another test
             "ZEPHtolm.other.0 st other.1 d INFO: x",
             "ZEPHtolm.zarvelx.0 st zarvelx.1 d INFO: x",       // a longer name
             "ZEPHtolm.zarvel.5 st zarvelish cpu-unit0 INFO: x\n",
             "ZEPHtolm.zarvel.x st zarvel cpu-unit0 INFO: x\n",  // no id
             "ZEPHtolm.zarvel.CUC st zarvel.1 d INFO: x",
             "ZEPHtolm.zarvel..3 st zarvel.1 d INFO: x",        // empty subtest
             "ZEPHtolm.zarvel.5 st zarvel cpu-unit0 NOTATYPE: x\n",  // no such type
             "ZEPHtolm.zarvel.3 st zarvel.1 d BOGUS: x",
             "ZEPHtolm.zarvel.3 st zarvel.1(P3 d INFO: x",
             "ZEPHtolm.zarvel.3 st zarvel.x d INFO: x",
             "ZEPHtolm.zarvel.3 st zarvel.1 d INFO",
             "ZEPHtolm.zarvel.5",
             "ZEPHtolm.zarvel.3",
             "ZEPHtolm.zarvel.99999999999 st zarvel.1 d INFO: x",
         }) {
        SCOPED_TRACE(line);
        kp::headed_line h;
        EXPECT_FALSE(kp::parse_headed_line(line, "zarvel", h));
    }
}

}  // namespace

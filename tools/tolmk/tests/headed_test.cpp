/*
 * Feeds whole record lines to parse_headed_line under the test name "zarvel" and compares each
 * field it fills in with the expected one. The rows cover lines with and without a subtest, an
 * instance, a processor, a time stamp, a device, a text and a closing newline.
 */
#include "libtest/kernel_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Headed, FieldsOfEveryForm) {
    struct Row {
        const char* line;
        // What stands between the test's name and the last dot before the id: "a.b.7" gives "a.b"
        // and 7, and "5" alone gives an empty subtest.
        const char* subtest;
        long id;
        const char* stamp;
        // Taken from the name's second appearance: "zarvel.2(P3)" gives 2 and 3. Without a number
        // the instance is 0, and without "(P...)" the processor is -1, since 0 is a real
        // processor.
        int instance, processor;
        const char* device;
        const char* type;
        const char* text;
    } rows[] = {
        {"ZEPHtolm.zarvel.CUC.13 12/21/26 23:48:01 zarvel.2(P3) cpu-unit3 VERBOSE: \"Pass 1 good (pass 1).\"\n",
         "CUC", 13, "12/21/26 23:48:01", 2, 3, "cpu-unit3", "VERBOSE", "\"Pass 1 good (pass 1).\""},
        // before the binding, and cut to fit the record (no newline)
        {"ZEPHtolm.zarvel.0 12/21/26 23:48:01 zarvel.12 cpu-unit3 VERBOSE: \"Started.\"", "", 0,
         "12/21/26 23:48:01", 12, -1, "cpu-unit3", "VERBOSE", "\"Started.\""},
        {"ZEPHtolm.zarvel.5 st zarvel(P7) cpu-unit7 INFO: x\n", "", 5, "st", 0, 7, "cpu-unit7", "INFO", "x"},
        {"ZEPHtolm.zarvel.5 st zarvel cpu-unit7 INFO: x\n", "", 5, "st", 0, -1, "cpu-unit7", "INFO", "x"},
        {"ZEPHtolm.zarvel.5  zarvel.1 d INFO: empty time stamp\n", "", 5, "", 1, -1, "d", "INFO", "empty time stamp"},
        {"ZEPHtolm.zarvel.9999 st zarvel.1(P0) cpu-unit0 ERROR: text and its causes\n", "", 9999, "st", 1, 0,
         "cpu-unit0", "ERROR", "text and its causes"},
        // the test's name and ": " in the text do not confuse the fields
        {"ZEPHtolm.zarvel.CUC.6001 a b zarvel.3(P2) cpu-unit2 ERROR: zarvel.4 says: no\n", "CUC", 6001, "a b", 3, 2,
         "cpu-unit2", "ERROR", "zarvel.4 says: no"},
        {"ZEPHtolm.zarvel.a.b.7 st zarvel.1  DEFAULT: \n", "a.b", 7, "st", 1, -1, "", "DEFAULT", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        // Fresh for each row, so no field can be left over from the line before.
        kernel_protocol::headed_line h;
        ASSERT_TRUE(kernel_protocol::parse_headed_line(r.line, "zarvel", h));
        EXPECT_EQ(r.subtest, h.subtest);
        EXPECT_EQ(r.id, h.id);
        EXPECT_EQ(r.stamp, h.stamp);
        EXPECT_EQ(r.instance, h.instance);
        EXPECT_EQ(r.processor, h.processor);
        EXPECT_EQ(r.device, h.device);
        EXPECT_EQ(r.type, h.type_name);
        EXPECT_EQ(r.text, h.text);
    }
}

}  // namespace

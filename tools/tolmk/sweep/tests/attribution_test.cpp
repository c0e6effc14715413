/*
 * Checks how a line is traced to the processor and round it came from, how records add up in a
 * round, and how raw output is cut into lines. Each test builds its own objects, so the order of
 * the tests does not matter.
 */
#include "attribution.h"

#include <gtest/gtest.h>

#include <string>

#include "libtest/testinfo.h"
#include "output_lines.h"

namespace {

// assign() takes a processor and a round index and hands out 1, 2, 3; find() must turn the number
// in a line back into that pair. Lines it cannot place are checked for found alone.
TEST(SweepAttribution, EveryRoundHasANumberOfItsOwn) {
    tolmk::Attribution a("zarvel");
    EXPECT_EQ(1, a.assign(0, 0));
    EXPECT_EQ(2, a.assign(1, 0));
    EXPECT_EQ(3, a.assign(0, 1));  // processor 0's second round
    struct Row {
        const char* line;
        bool found;
        size_t processor, round;
    } rows[] = {
        {"ZEPHtolm.zarvel.CUC.13 12/22/26 06:32:43 zarvel.3(P0) cpu-unit0 VERBOSE: \"Pass 1 good.\"\n", true, 0, 1},
        {"ZEPHtolm.zarvel.0 12/22/26 06:32:43 zarvel.2 cpu-unit1 VERBOSE: \"Started.\"\n", true, 1, 0},
        {"ZEPHtolm.zarvel.0 12/22/26 06:32:43 zarvel.4 cpu-unit1 VERBOSE: x\n", false, 0, 0},  // not given
        {"ZEPHtolm.zarvel.0 12/22/26 06:32:43 zarvel cpu-unit1 VERBOSE: x\n", false, 0, 0},    // no number
        {"ZEPHtolm.other.0 12/22/26 06:32:43 other.1 cpu-unit1 VERBOSE: x\n", false, 0, 0},    // another test
        {"plain console text", false, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        tolmk::Attribution::Where w = a.find(r.line);
        EXPECT_EQ(r.found, w.found);
        if (!r.found) continue;
        EXPECT_EQ(r.processor, w.processor);
        EXPECT_EQ(r.round, w.round);
    }
    // The first row carried number 3 and was found above. Once forgotten it no longer matches, and
    // the same processor and round then get 4.
    a.forget(3);
    EXPECT_FALSE(a.find(rows[0].line).found);
    EXPECT_EQ(4, a.assign(0, 1));  // a number is never given twice
}

TEST(SweepAttribution, RecordsFillTheRound) {
    tolmk::Round r;
    // The round belongs to processor 3, which is also the default here, so only the one record
    // taken with 5 counts as coming from elsewhere.
    auto take = [&](int64_t type, const char* subtest, long id, const char* text, int processor = 3) {
        tolmk::Headed h;
        h.subtest = subtest;
        h.id = id;
        h.text = text;
        h.processor = processor;
        tolmk::note_record(r, 3, type, h);
    };
    take(VERBOSE, "CUC", 3, "\"Running 2 passes of subtest CUC (pass 1).\"");
    take(VERBOSE, "CUC", 13, "\"Pass 1 good.\"");
    take(VERBOSE, "CUC", 14, "\"Pass 2 FAILED.\"");
    take(ERROR, "CUC", 6001, "\"Data error.\"");
    take(VERBOSE, "g0", 13, "x", 5);
    take(FATAL, "", 8004, "\"later\"");
    // A failed pass counts as run, so CUC stands at 2, and its total comes from the "Running 2
    // passes" text. No such text came for g0, hence the question mark.
    EXPECT_EQ("CUC 2/2 g0 1/?", tolmk::passes_text(r.passes));
    // The later FATAL does not replace the first error text, though it does set the fatal id and
    // the last record.
    EXPECT_EQ("\"Data error.\"", r.first_error);
    EXPECT_EQ("CUC", r.data_error_subtest);
    EXPECT_EQ(8004, r.first_fatal_id);
    EXPECT_EQ(6u, r.records);
    EXPECT_EQ(1u, r.elsewhere);
    EXPECT_EQ(5, r.other_processor);
    EXPECT_EQ("\"later\"", r.last_record);
    EXPECT_EQ("-", tolmk::passes_text({}));
}

TEST(SweepOutputLines, WholeLinesAndLongOnesInPieces) {
    tolmk::OutputLines o;
    // feed() returns only lines that are complete. "par" waits for "tial", the empty line between
    // two newlines is kept, and "last" comes out only with finish().
    EXPECT_TRUE(o.feed("par").empty());
    EXPECT_EQ((std::vector<std::string>{"partial", "", "next"}), o.feed("tial\n\nnext\nlast"));
    EXPECT_EQ((std::vector<std::string>{"last"}), o.finish());
    EXPECT_TRUE(o.finish().empty());
    // Two full pieces and a rest of 5 characters make three.
    std::vector<std::string> pieces = o.feed(std::string(2 * tolmk::OutputLines::max_line + 5, 'x') + "\n");
    ASSERT_EQ(3u, pieces.size());
    EXPECT_EQ(tolmk::OutputLines::max_line, pieces[0].size());
    EXPECT_EQ(5u, pieces[2].size());
}

}  // namespace

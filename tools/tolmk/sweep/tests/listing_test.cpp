/*
 * Checks the reader that turns a byte-difference listing, of the form cmp -l prints, into a
 * Miscompare. Text goes in through feed in pieces of any size, and finish closes a last open line
 * and returns the sums. describe_bits then puts the flipped bits into words.
 */
#include "listing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tolmk::ListingReader;
using tolmk::Miscompare;

Miscompare read(const std::string& text, size_t piece) {
    ListingReader r;
    // substr stops at the end of the text, so the last piece may be shorter. A piece of 0 would
    // never advance. An empty text feeds nothing and goes straight to finish.
    for (size_t at = 0; at < text.size(); at += piece) r.feed(std::string_view(text).substr(at, piece));
    return r.finish();
}

TEST(Listing, SumsTheDifferencesWhateverThePieces) {
    // Offsets in the listing are decimal and count from 1, the two byte values are octal. Offset
    // 101 is therefore stored as 100, and 62 as 062.
    const std::string listing = "   101  62 377\n  2000   1   3\n";
    for (size_t piece : {1, 2, 7, 1000}) {
        SCOPED_TRACE(piece);
        Miscompare m = read(listing, piece);
        EXPECT_EQ(2u, m.bytes);
        ASSERT_EQ(2u, m.first.size());
        EXPECT_EQ(100u, m.first[0].offset);
        EXPECT_EQ(062u, m.first[0].expected);
        EXPECT_EQ(0377u, m.first[0].actual);
        EXPECT_EQ(1999u, m.first[1].offset);
        // The mask gathers the differing bits of all rows: 062 ^ 0377 is 0xcd, 1 ^ 3 is 0x02,
        // together 0xcf.
        EXPECT_EQ((062u ^ 0377u) | (1u ^ 3u), m.flipped);
        EXPECT_EQ(0u, m.malformed);
    }
}

TEST(Listing, KeepsTheFirstFewAndCountsAll) {
    std::string listing;
    for (int i = 1; i <= 1000; ++i) listing += std::to_string(i * 2) + " 0 20\n";
    Miscompare m = read(listing, 4096);
    EXPECT_EQ(1000u, m.bytes);
    ASSERT_EQ(Miscompare::max_first, m.first.size());
    // The rows have offsets 2, 4, 6 and so on, stored as 1, 3, 5, 7, 9, so the last one kept is
    // the fifth.
    EXPECT_EQ(9u, m.first.back().offset);
    EXPECT_EQ(020u, m.flipped);  // one bit in every row: a stuck data-path bit
}

TEST(Listing, LinesNotOfTheFormAreCountedApart) {
    // Some of these fail on their values alone: offset 0 cannot occur when counting from 1, octal
    // 400 is 256 and no byte, 8 is no octal digit, and "5 1 1" shows no difference.
    for (const char* line : {"abc", "101 62", "0 1 2", "5 400 1", "5 8 1", "5 1 1", "5 1 2 3", "5  1  2x",
                             "cmp: EOF on /tmp/zarvel.00.U after byte 4"}) {
        SCOPED_TRACE(line);
        Miscompare m = read(std::string("7 1 3\n") + line + "\n", 3);
        EXPECT_EQ(1u, m.bytes);
        EXPECT_EQ(1u, m.malformed);
    }
    // An over-long line, in pieces, and a last line without its newline.
    Miscompare m = read(std::string(200, '1') + " 1 2\n9 1 2", 16);
    EXPECT_EQ(1u, m.malformed);
    EXPECT_EQ(1u, m.bytes);
    EXPECT_EQ(8u, m.first.at(0).offset);
    EXPECT_EQ(0u, read("", 1).bytes);
}

TEST(Listing, FlippedBitsAreNamed) {
    EXPECT_EQ("none", tolmk::describe_bits(0));
    EXPECT_EQ("0x08 (bit 3)", tolmk::describe_bits(0x08));
    EXPECT_EQ("0x14 (bits 2, 4)", tolmk::describe_bits(0x14));
    EXPECT_EQ("0xff (bits 0, 1, 2, 3, 4, 5, 6, 7)", tolmk::describe_bits(0xff));
}

}  // namespace

/*
 * Runs parse_number over a table of texts with the range 0 to 1000, expecting a value for plain
 * decimal digits within it and an empty optional for the rest.
 */
#include "common/numbers.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(Numbers, DecimalDigitsWithinTheRangeOnly) {
    struct Row {
        const char* text;
        std::optional<unsigned long> want;
    } rows[] = {
        {"0", 0}, {"7", 7}, {"0010", 10}, {"1000", 1000},
        {"1001", std::nullopt},  // above the range
        {"", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"1x", std::nullopt}, {"0x10", std::nullopt},
        {"99999999999999999999999", std::nullopt},  // beyond the type
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.want, tolmk::parse_number<unsigned long>(r.text, 0, 1000));
    }
    // The table's range starts at 0, so the lower bound needs a call of its own.
    EXPECT_EQ(std::nullopt, tolmk::parse_number<int>("0", 1, 5));  // below the range
}

}  // namespace

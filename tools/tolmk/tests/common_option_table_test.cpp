/*
 * Runs one small table of options through parse_option_table and option_table_help, so that
 * parsing and help text are checked against the same rows. The parser turns arguments into
 * options, each an id with its value, and the operands that follow them; on failure it gives a
 * one-line error, compared here word for word. The help tests compare the complete text, spaces
 * included, so a change of column or wording shows up here.
 */
#include "common/option_table.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using tolmk::OptionRow;

enum { A, B, LONG_VALUE, VERY_LONG };

// A letter of 0 means the option has no short form, and a null value name means it takes no value.
// The last name begins with "a" like alpha, which makes --a ambiguous while --al still finds
// alpha.
constexpr std::array<OptionRow, 4> table{{
    {A, "alpha", 'a', nullptr, "first\nsecond line"},
    {B, "beta", 'b', "N", "takes a value"},
    {LONG_VALUE, "gamma", 0, "TEXT", "long only"},
    {VERY_LONG, "a-name-longer-than-the-column", 0, "VALUE", "help below"},
}};

// A copy of the parser's id and value with a defaulted ==, so that whole vectors can be compared
// in one expectation.
struct Given {
    int id;
    std::string value;
    bool operator==(const Given&) const = default;
};

// In -ab3, a takes no value, so b follows in the same argument and takes the rest, "3". An option
// that needs a value takes the next argument even when it looks like an option, as --gamma -a
// does. The first -- is dropped and a second one is an operand, as is a lone "-".
TEST(OptionTable, ParsesInOrderAndStopsAtTheFirstOperand) {
    struct Row {
        std::vector<std::string> args;
        std::vector<Given> options;
        std::vector<std::string> operands;
    } rows[] = {
        {{}, {}, {}},
        {{"-a", "-b", "3", "prog", "-a"}, {{A, ""}, {B, "3"}}, {"prog", "-a"}},
        {{"-ab3", "x"}, {{A, ""}, {B, "3"}}, {"x"}},
        {{"--beta=4", "--gamma", "-a", "--", "-a"}, {{B, "4"}, {LONG_VALUE, "-a"}}, {"-a"}},
        {{"--al", "-", "y"}, {{A, ""}}, {"-", "y"}},
        {{"--", "--", "z"}, {}, {"--", "z"}},
        {{"--gamma="}, {{LONG_VALUE, ""}}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        tolmk::ParsedCommandLine got;
        std::string error;
        ASSERT_TRUE(tolmk::parse_option_table(table, r.args, got, error)) << error;
        std::vector<Given> options;
        for (const tolmk::GivenOption& o : got.options) options.push_back({o.id, o.value});
        EXPECT_EQ(r.options, options);
        EXPECT_EQ(r.operands, got.operands);
    }
}

TEST(OptionTable, SaysWhatIsWrongWithAnOption) {
    struct Row {
        std::vector<std::string> args;
        const char* error;
    } rows[] = {
        {{"-x"}, "unknown option -x"},
        {{"--delta"}, "unknown option --delta"},
        {{"--alpha=1"}, "option --alpha takes no value"},
        {{"-b"}, "option -b needs a value"},
        {{"--beta"}, "option --beta needs a value"},
        {{"--gamma"}, "option --gamma needs a value"},
        {{"--a"}, "ambiguous option --a"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error);
        tolmk::ParsedCommandLine got;
        std::string error;
        EXPECT_FALSE(tolmk::parse_option_table(table, r.args, got, error));
        EXPECT_EQ(r.error, error);
    }
}

// Help starts at column 26, counted from 0: "  -a, --alpha" is 13 characters and gets 13 spaces. A
// longer left part, as in the last row, stands alone and its help begins on the next line.
TEST(OptionTable, HelpComesFromTheSameRows) {
    EXPECT_EQ("  -a, --alpha             first\n"
              "                          second line\n"
              "  -b, --beta N            takes a value\n"
              "  --gamma TEXT            long only\n"
              "  --a-name-longer-than-the-column VALUE\n"
              "                          help below\n",
              tolmk::option_table_help(table));
}

// Eighty columns less 26 leave 54 for the help. The first line stops after 49 characters, since "
// eighty" would make 56. Once a text is cut, its own newline becomes a space; a text whose lines
// fit keeps it. A word of more than 54 characters is not split and runs past the edge.
TEST(OptionTable, HelpIsCutAtSpacesToEightyColumns) {
    const std::array<tolmk::OptionRow, 3> rows{{
        {0, "long", 0, nullptr,
         "a help text that runs on well past the edge of an eighty column terminal\nand then some more"},
        {1, "word", 0, nullptr, "a-word-longer-than-the-fifty-four-columns-left-of-the-line-which-stands-alone then"},
        {2, "kept", 0, nullptr, "lines that fit\nstay as written"},
    }};
    EXPECT_EQ("  --long                  a help text that runs on well past the edge of an\n"
              "                          eighty column terminal and then some more\n"
              "  --word                  a-word-longer-than-the-fifty-four-columns-left-of-the-line-which-stands-alone\n"
              "                          then\n"
              "  --kept                  lines that fit\n"
              "                          stay as written\n",
              tolmk::option_table_help(rows));
}

}  // namespace

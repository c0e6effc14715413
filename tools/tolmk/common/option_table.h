// One table per command: its options for getopt_long and the option part
// of its usage text, from the same rows, so the two cannot drift apart.
//
// parse_option_table stops at the first operand (or after "--"), as the
// operands belong to the program being run; it is not re-entrant (getopt's
// state is process-wide) and is meant for main's thread only.
#ifndef TOLMK_COMMON_OPTION_TABLE_H
#define TOLMK_COMMON_OPTION_TABLE_H

#include <span>
#include <string>
#include <vector>

namespace tolmk {

struct OptionRow {
    int id;                  // what the parser hands back for this option
    const char* name;        // long name, without "--"
    char letter;             // short letter, or 0
    const char* value_name;  // "N", "TEXT", ...; null: the option takes no value
    const char* help;        // one or more lines of text ('\n' between them)
};

struct GivenOption {
    int id;
    std::string value;  // empty for an option without a value
};

struct ParsedCommandLine {
    std::vector<GivenOption> options;  // in the order given
    std::vector<std::string> operands; // from the first operand on
};

// Parses args (without the program name). False with a one-line reason
// in error for an unknown or ambiguous option, a missing value, or a value
// given to an option that takes none.
bool parse_option_table(std::span<const OptionRow> table, const std::vector<std::string>& args,
                        ParsedCommandLine& out, std::string& error);

// The rows as usage text: "  -h, --help          text", the help aligned
// in one column and continued on the lines below, cut at spaces so that
// every line fits 80 columns.
std::string option_table_help(std::span<const OptionRow> table);

}  // namespace tolmk

#endif

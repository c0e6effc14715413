/*
 * Parses a command line against a table of options and prints the help from the same table.
 * Parsing translates the rows into getopt_long's short string and long array, then maps each code
 * that getopt returns back to its row and collects ids, values and operands. Errors are worded
 * here, from the argument noted before each call and from optopt. The parser works through
 * getopt's global variables, so two parses must not run at the same time.
 */
#include "common/option_table.h"

#include <getopt.h>
#include <string.h>

namespace tolmk {

namespace {

// Options without a short letter get codes above every character.
constexpr int long_only_base = 0x1000;

std::string display_name(const OptionRow& row) { return std::string("--") + row.name; }

}  // namespace

bool parse_option_table(std::span<const OptionRow> table, const std::vector<std::string>& args,
                        ParsedCommandLine& out, std::string& error) {
    out = ParsedCommandLine{};
    // '+': stop at the first operand; ':': report a missing value as ':'.
    std::string shorts = "+:";
    std::vector<option> longs;
    for (size_t i = 0; i < table.size(); ++i) {
        const OptionRow& row = table[i];
        // The row's index is part of the code, so a row without a letter at index 3 becomes 0x1003
        // and is found again by subtracting the base.
        int code = row.letter != 0 ? row.letter : long_only_base + static_cast<int>(i);
        longs.push_back({row.name, row.value_name != nullptr ? required_argument : no_argument, nullptr, code});
        if (row.letter != 0) {
            shorts += row.letter;
            if (row.value_name != nullptr) shorts += ':';
        }
    }
    // getopt_long finds the end of the array by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});

    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back("tolmk");
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of storage, which must therefore stay unchanged in size while
    // getopt runs.
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    optind = 0;  // a full reset of getopt's state
    opterr = 0;
    for (;;) {
        // The argument getopt works on in this call, for the messages.
        const size_t at = optind == 0 ? 1 : static_cast<size_t>(optind);
        // Noted before the call, because getopt moves optind on once it is done with an argument.
        const std::string arg = at < storage.size() ? storage[at] : "";
        int index = -1;
        int c = getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), &index);
        if (c == -1) break;
        if (c == '?' || c == ':') {
            const bool is_long = arg.rfind("--", 0) == 0;
            // For a long option the name is cut at the equals sign, so --out=x is reported as
            // --out. In a group such as -abc, optopt tells which letter was meant.
            std::string given = is_long ? arg.substr(0, arg.find('='))
                                : optopt > 0 && optopt < 0x7f ? std::string("-") + static_cast<char>(optopt)
                                                              : arg;
            if (c == ':') {
                error = "option " + given + " needs a value";
            } else if (is_long && optopt != 0) {
                // getopt sets optopt to the option's code when a flag was given a value, and to 0
                // when the long name is unknown or ambiguous.
                error = "option " + given + " takes no value";
            } else {
                // getopt accepts a unique beginning of a long name, so the rows that begin with
                // the given text are counted: with verbose and version in the table, --ver matches
                // two and is ambiguous.
                size_t matches = 0;
                for (const OptionRow& r : table)
                    if (is_long && std::string(r.name).rfind(given.substr(2), 0) == 0) ++matches;
                error = (matches > 1 ? "ambiguous option " : "unknown option ") + given;
            }
            return false;
        }
        const OptionRow* row = nullptr;
        if (c >= long_only_base)
            row = &table[static_cast<size_t>(c - long_only_base)];
        else
            for (const OptionRow& r : table)
                if (r.letter == c) row = &r;
        if (row == nullptr) {
            error = "unknown option " + arg;
            return false;
        }
        out.options.push_back({row->id, row->value_name != nullptr && optarg != nullptr ? optarg : ""});
    }
    // optind is now the index of the first operand, past a "--" if there was one; storage and argv
    // share their indexes.
    out.operands.assign(storage.begin() + optind, storage.end());
    return true;
}

// The help as lines of at most width columns: as written when every line
// fits, else run together and cut anew at spaces (a word longer than the
// width stands alone).
static std::string wrap_lines(const std::string& help, size_t width) {
    bool fits = true;
    // With <= the last line is measured too, even when it is empty.
    for (size_t start = 0; start <= help.size();) {
        size_t nl = help.find('\n', start);
        if (nl == std::string::npos) nl = help.size();
        fits = fits && nl - start <= width;
        start = nl + 1;
    }
    if (fits) return help;
    std::string out, line;
    size_t at = 0;
    while (at < help.size()) {
        const size_t end = help.find_first_of(" \n", at);
        const std::string word = help.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? help.size() : end + 1;
        // Neighbouring separators give empty words; skipping them leaves one space between words.
        if (word.empty()) continue;
        // The 1 is the joining space: at width 54, a line of 50 takes a word of 3 but not one of
        // 4.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line;
}

// Each row gives its option text in the left column and its help on the right, with further help
// lines indented to the same column.
std::string option_table_help(std::span<const OptionRow> table) {
    constexpr size_t column = 26;
    // A help text fits 80 columns.
    constexpr size_t width = 80 - column;
    std::string text;
    for (const OptionRow& row : table) {
        std::string head = "  ";
        head += row.letter != 0 ? std::string("-") + row.letter + ", " : "";
        head += display_name(row);
        if (row.value_name != nullptr) head += std::string(" ") + row.value_name;
        std::string help = wrap_lines(row.help, width);
        size_t start = 0;
        bool first = true;
        // The body runs before the end is tested, so a row with an empty help still shows its
        // option.
        for (;;) {
            size_t nl = help.find('\n', start);
            std::string part = help.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            std::string lead = first ? head : "";
            // At least one blank must separate the option from its help: a lead of 25 characters
            // still fits in column 26, while one of 26 gets a line of its own and the help starts
            // below it.
            if (lead.size() + 1 > column) {
                text += lead + "\n";
                lead.clear();
            }
            // Pads with blanks up to the column: "  -o, --output FILE" has 19 characters and gets
            // 7 more.
            lead.resize(column, ' ');
            text += lead + part + "\n";
            first = false;
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    return text;
}

}  // namespace tolmk

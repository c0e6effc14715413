// The man pages are the reference: each names the options its command's
// own usage text names, no more and no fewer.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "sandbox.h"

namespace {

using Names = std::set<std::string>;

// A file that cannot be opened reads as "". Its sections and option sets are then empty too, so
// the mismatch shows up in the comparison at the end.
std::string read_source(const std::string& name) {
    std::ifstream in(e2e::source_dir() + "/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The part of a page from the line `from` to the next line that starts
// with one of `ends` (".SH", ".SS").
std::string section(const std::string& page, const std::string& from, const std::vector<std::string>& ends) {
    // The newlines on both sides make the heading match a whole line: ".SS tolmk" does not stop at
    // ".SS tolmk sweep".
    size_t start = page.find("\n" + from + "\n");
    if (start == std::string::npos) return "";
    // The 2 counts those two newlines, so the text starts on the line after the heading.
    start += from.size() + 2;
    size_t end = page.size();
    for (const std::string& e : ends) end = std::min(end, page.find("\n" + e, start) + 1);
    return page.substr(start, end - start);
}

// The options the items of a section define: the tag line after each .TP.
Names man_options(const std::string& text, bool suboptions) {
    Names out;
    std::istringstream in(text);
    std::string line;
    bool tag = false;
    while (std::getline(in, line)) {
        if (line == ".TP") {
            tag = true;
            continue;
        }
        if (!tag) continue;
        tag = false;
        // Markup goes first, because the patterns below expect plain hyphens: "\fB\-\-cpus\fR"
        // becomes "--cpus".
        line = std::regex_replace(line, std::regex(R"(\\f[RBIP])"), "");
        line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
        std::smatch m;
        if (suboptions) {
            // ".BI dev= name" gives "dev=". The "=" is put back because the usage pattern for
            // sub-options captures it as well.
            if (std::regex_search(line, m, std::regex(R"(^\.B[IR]? ([a-z]+)=)"))) out.insert(m[1].str() + "=");
            continue;
        }
        // The lookahead leaves the separator unread, so in "-h --help" the one space both ends
        // "-h" and introduces "--help".
        static const std::regex option(R"((^|[\s"])(--[a-z][a-z0-9-]*|-[a-zA-Z])(?=[\s"]|$))");
        for (std::sregex_iterator i(line.begin(), line.end(), option), e; i != e; ++i)
            out.insert((*i)[2].str());
    }
    return out;
}

// The options a usage text names: its option lines' heads.
Names usage_options(const std::string& text, const std::string& pattern) {
    Names out;
    std::istringstream in(text);
    std::string line;
    const std::regex re(pattern);
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, re)) continue;
        // "  -h, --help" yields both names. With "  --cpus LIST" the first group is unmatched and
        // skipped, or an empty name would enter the set.
        for (size_t k = 1; k < m.size(); ++k)
            if (m[k].matched) out.insert(m[k].str());
    }
    return out;
}

// Both streams are merged, so it does not matter which one a command prints its usage on. The exit
// status is not checked here.
std::string usage(const std::string& command) {
    e2e::Run r = e2e::sandbox("$STAGE/bin/" + command + " 2>&1");
    return r.out;
}

// Sets iterate in sorted order, so equal sets give equal strings, and a failure prints both lists
// in full.
std::string join(const Names& n) {
    std::string s;
    for (const std::string& x : n) s += x + " ";
    return s;
}

const std::string option_line = R"(^  (?:(-[a-zA-Z]), )?(--[a-z][a-z0-9-]*))";

TEST(ManPages, NameTheOptionsOfTheUsageTexts) {
    const std::string tolmk = read_source("tools/tolmk/tolmk.1");
    const std::string zarvel = read_source("zarvel/zarvel.1");
    const std::string healthcheck = read_source("fleet/zarvel-healthcheck.8");
    struct Case {
        const char* what;
        Names page, usage;
    } cases[] = {
        {"tolmk", man_options(section(tolmk, ".SS tolmk", {".SS", ".SH"}), false),
         usage_options(usage("tolmk --help"), option_line)},
        {"tolmk sweep", man_options(section(tolmk, ".SS tolmk sweep", {".SS", ".SH"}), false),
         usage_options(usage("tolmk sweep --help"), option_line)},
        {"zarvel-healthcheck", man_options(section(healthcheck, ".SH OPTIONS", {".SH"}), false),
         usage_options(usage("zarvel-healthcheck --help"), option_line)},
        {"zarvel", man_options(section(zarvel, ".SH OPTIONS", {".SH"}), false),
         usage_options(usage("zarvel -u"), R"(^(?:        |\t)(-[a-z])\s)")},
        {"zarvel's sub-options", man_options(section(zarvel, ".SH SUB-OPTIONS", {".SH"}), true),
         usage_options(usage("zarvel -u"), R"(^        ([a-z]+=))")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a command that printed no options and a page section that was not found
        // would compare equal as two empty sets.
        EXPECT_FALSE(c.usage.empty());
        EXPECT_EQ(join(c.usage), join(c.page));
    }
}

}  // namespace

// Ten thousand random and hostile command lines for zarvel, in ten cases
// of a thousand: standard options valid and not, clusters, unknown letters,
// numbers that are empty, negative, huge or not numbers at all, and -o
// lists with long values, '%' conversions, commas, "=" runs, control and
// non-ASCII bytes, 0 and negative counts, huge numbers. Every line ends
// with "-o count=1,size=1", so that a line that gets as far as the
// subtests runs them briefly; -u is left out (it only lists the usage).
//
// Every run must end with an exit code that such a line can give, with
// the line that goes with it, never on a signal; every byte it writes must
// come from the fixed texts or from the command line (nothing uninitialised
// or foreign); and nothing may be left running.
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "leftovers.h"

namespace {

constexpr int lines_per_case = 1000;

class Generator {
  public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    // Half the lines are tame: their sub-options are all acceptable, so that
    // they get past the parser and carry hostile device texts, instances
    // and modes into the lines of a run.
    std::vector<std::string> line() {
        tame_ = chance(50);
        std::vector<std::string> args;
        for (int n = below(6); n > 0; --n) standard(args);
        if (chance(3)) args.push_back(word());  // an operand: the scan stops there
        args.push_back("-o");
        args.push_back("count=1,size=1");
        return args;
    }

  private:
    std::mt19937 rng_;
    bool tame_ = false;

    int below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    template <class T, size_t N>
    const T& any(const T (&v)[N]) {
        return v[below(static_cast<int>(N))];
    }

    void standard(std::vector<std::string>& args) {
        static const char* const flags[] = {"-v", "-r", "-c", "-d", "-s", "-t", "-e", "-l", "-f", "-n"};
        static const char* const odd[] = {"-x", "-q", "-Z", "-", "--", "-vdt", "-lfn", "-rv", "-vx", "-o", "-p"};
        switch (below(10)) {
            case 0:
            case 1: args.push_back(any(flags)); break;
            case 2: args.push_back(any(odd)); break;
            case 3: {
                static const char* const numeric[] = {"-p", "-i", "-w"};
                std::string o = any(numeric);
                if (chance(30)) {
                    args.push_back(o + number());
                } else {
                    args.push_back(o);
                    args.push_back(number());
                }
                break;
            }
            default:
                args.push_back("-o");
                args.push_back(suboptions());
        }
    }

    std::string number() {
        static const char* const numbers[] = {"0",          "1",  "-1",  "7",    "99999999999999999999", "4294967296",
                                              "2147483648", "",   "abc", "007",  "-2147483649",          "1e9",
                                              " 5",         "5 ", "0x10", "+3"};
        if (chance(20)) return std::to_string(static_cast<int>(rng_()));
        return any(numbers);
    }

    // Decimal digits only: what count, size and cpuid accept, huge or not.
    std::string digits() {
        static const char* const some[] = {"0", "1", "2", "007", "0000", "4294967295", "4294967296",
                                           "99999999999999999999999", "2097151", "2097152"};
        if (chance(50)) return std::to_string(rng_() % 64);
        return any(some);
    }

    std::string suboptions() {
        std::string s;
        if (chance(10)) s += ",";
        for (int n = 1 + below(4); n > 0; --n) {
            if (!s.empty() && s.back() != ',') s += chance(5) ? ",," : ",";
            s += suboption();
        }
        if (chance(10)) s += ",";
        return s;
    }

    std::string suboption() {
        static const char* const names[] = {"dev", "count", "size", "retain", "cpuid", "pat", "test"};
        static const char* const wrong[] = {"DEV", "Count", "", "x", "dev ", "devv", "c", "tests"};
        if (tame_) {
            static const char* const accepted[] = {"dev", "dev", "dev", "count", "size", "retain", "pat", "test"};
            std::string name = any(accepted);
            return name + "=" + value(name);
        }
        std::string name = chance(92) ? any(names) : chance(20) ? std::string(2 + below(200), 'n') : any(wrong);
        if (chance(8)) return name;  // no "="
        std::string eq = chance(5) ? std::string(2 + below(5), '=') : "=";
        return name + eq + value(name);
    }

    std::string value(const std::string& name) {
        if (tame_) {
            // A processor name with hostile text after its number is taken,
            // and shown in every line that carries the device.
            if (name == "dev") return "cpu-unit0" + hostile().substr(0, static_cast<size_t>(below(70)));
            if (name == "count" || name == "size") return std::to_string(rng_() % 64);
            static const char* const ok[] = {"purge", "save", "o", "CUC", "g0", "c+g", "BASE", "b"};
            if (name == "retain") return any(ok) + std::string(below(2) ? "" : "xyz");
            return name == "pat" ? "base" : chance(50) ? "c" : "ALL";
        }
        if (chance(75)) {
            if (name == "dev") {
                static const char* const devs[] = {"cpu-unit0", "cpu-unit0", "cpu-unit0", "cpu-unit1", "cpu-unit",
                                                   "cpu5",      "disk0",     "cpu-unit-1", "cpu-unit99999999999",
                                                   "CPU-unit0", "cpu-unit0x", "/dev/cpu-unit0"};
                return any(devs);
            }
            if (name == "count" || name == "size" || name == "cpuid") return chance(80) ? digits() : number();
            if (name == "retain") {
                static const char* const modes[] = {"purge", "save", "onerror", "P", "s", "O", "keep", ""};
                return any(modes);
            }
            if (name == "test") {
                static const char* const tests[] = {"CUC", "g0", "c+g", "ALL", "CUC+", "+", "g0+g0+c", "x"};
                return any(tests);
            }
            if (name == "pat") {
                static const char* const pats[] = {"BASE", "b+B", "x", "", "base+"};
                return any(pats);
            }
        }
        return hostile();
    }

    std::string word() { return chance(50) ? "extra" : hostile(); }

    // Bytes 1 to 255 except newline and the two separators the case uses.
    char byte(int lo, int hi) {
        for (;;) {
            int c = lo + below(hi - lo + 1);
            if (c != '\n' && c != 0x1e && c != 0x1f) return static_cast<char>(c);
        }
    }

    std::string hostile() {
        std::string s;
        for (int pieces = 1 + below(3); pieces > 0; --pieces) {
            switch (below(8)) {
                case 0: s += std::string(static_cast<size_t>(50 + below(3000)), byte(0x21, 0x7e)); break;
                case 1: {
                    static const char* const conversions[] = {"%s", "%n", "%p", "%x", "%.9999d", "%*d", "%%", "%1$s",
                                                              "%c", "%ls"};
                    for (int n = 1 + below(8); n > 0; --n) s += any(conversions);
                    break;
                }
                case 2: s += std::string(static_cast<size_t>(1 + below(6)), below(2) ? ',' : '='); break;
                case 3:
                    for (int n = 1 + below(20); n > 0; --n) s += byte(0x80, 0xff);
                    break;
                case 4:
                    for (int n = 1 + below(6); n > 0; --n) s += byte(0x01, 0x1f);
                    break;
                case 5: s += number(); break;
                case 6: s += "cpu-unit" + number(); break;
                default:
                    for (int n = 1 + below(12); n > 0; --n) s += byte(0x20, 0x7e);
            }
        }
        return s;
    }
};

std::string escaped(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) {
        s += " '";
        for (unsigned char c : a) {
            char buf[8];
            if (c < 0x20 || c >= 0x7f || c == '\\' || c == '\'') {
                snprintf(buf, sizeof buf, "\\x%02x", c);
                s += buf;
            } else {
                s += static_cast<char>(c);
            }
        }
        s += "'";
    }
    return s;
}

// The codes a command line can give on a sound machine, and a part of the
// line that must come with each.
const char* expected_text(int code) {
    switch (code) {
        case 0: return "";
        case 5: return "Cannot run bound to processor";  // refused or not bound
        case 10: return "FATAL: \"Invalid sub-option value: ";
        case 93: return "";
        case 96: return "FATAL: \"Invalid command argument.\"";
        case 97: return "ZEPHtolm.libtest.8011 FATAL: function ftok failed";  // -s without a kernel
        default: return nullptr;
    }
}

class HostileCommandLines : public ::testing::TestWithParam<int> {};

TEST_P(HostileCommandLines, EndWithACodeFromTheTableAndShowNoForeignBytes) {
    const int seed = GetParam();
    Generator gen(static_cast<unsigned>(seed));
    std::vector<std::vector<std::string>> runs;
    const std::string name = "cmdlines-" + std::to_string(seed);
    {
        std::ofstream f(e2e::build_dir() + "/e2e-out/" + name, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < lines_per_case; ++i) {
            runs.push_back(gen.line());
            for (size_t k = 0; k < runs.back().size(); ++k) f << (k ? "\x1f" : "") << runs.back()[k];
            f << "\n";
        }
    }
    // Each run's standard error, then a record "\n\x1e<code>\n".
    e2e::Run r = rel::sandbox(R"sh(
        LC_ALL=C
        while IFS=$'\x1f' read -r -a args; do
            LC_ALL= "$Z" "${args[@]}" 2>&1 > /dev/null
            printf '\n\x1e%d\n' $?
        done < "$BUILD/e2e-out/)sh" + name + R"sh("
        echo "$(state)" >&2
    )sh",
                              280);
    std::vector<std::string> outputs;
    std::vector<int> codes;
    size_t at = 0;
    for (size_t mark; (mark = r.out.find("\n\x1e", at)) != std::string::npos;) {
        outputs.push_back(r.out.substr(at, mark - at));
        size_t end = r.out.find('\n', mark + 2);
        codes.push_back(std::stoi(r.out.substr(mark + 2, end - mark - 2)));
        at = end + 1;
    }
    ASSERT_EQ(runs.size(), codes.size()) << r.err;
    std::map<int, int> tally;
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("zarvel" + escaped(runs[i]));
        const std::string& out = outputs[i];
        ++tally[codes[i]];
        const char* text = expected_text(codes[i]);
        if (text == nullptr) {
            ADD_FAILURE() << "exit code " << codes[i] << "\n" << out;
            continue;
        }
        EXPECT_TRUE(rel::has(out, text)) << "exit " << codes[i] << " without \"" << text << "\"\n" << out;
        std::set<unsigned char> given;
        for (const std::string& a : runs[i]) given.insert(a.begin(), a.end());
        for (unsigned char c : out) {
            bool plain = (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t';
            if (!plain && given.count(c) == 0) {
                ADD_FAILURE() << "byte " << static_cast<int>(c) << " comes from nowhere\n" << out;
                break;
            }
        }
        if (!rel::has(escaped(runs[i]), "(null)")) {
            EXPECT_FALSE(rel::has(out, "(null)")) << out;
        }
        for (const std::string& l : e2e::lines(out)) EXPECT_LE(l.size(), 1096u) << l;
    }
    // Nothing running, no semaphore, only the reply queue; work files are
    // kept as the lines' retain modes say.
    std::string left = rel::state_of(r.err);
    left = left.substr(0, left.find('\n'));
    EXPECT_EQ("", rel::field(left, "left")) << left;
    EXPECT_EQ("0xffffffff", rel::field(left, "queues")) << left;
    EXPECT_EQ("", rel::field(left, "sems")) << left;
    std::string tallied;
    for (const auto& [code, n] : tally) tallied += " " + std::to_string(code) + ":" + std::to_string(n);
    RecordProperty("exit_codes", tallied);
    std::cout << "exit codes (code:runs):" << tallied << "\n";
}

INSTANTIATE_TEST_SUITE_P(Zarvel, HostileCommandLines, ::testing::Range(1, 11));

}  // namespace

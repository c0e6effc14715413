/*
 * Turns the arguments after "tolmk sweep" into a SweepOptions record and builds the usage text and
 * the default time limit. parse_sweep_options runs the common table parser over rows made from
 * sweep_rows, hands each option found to take_option, then checks the options against each other.
 * What follows "--" goes to check_zarvel_args, which walks it letter by letter and passes each -o
 * value to check_suboptions. That last step also fills in retain, count and size_kb, so
 * default_timeout gives the right figure only on a record that has been through it. A refusal
 * returns false with the reason in error and may leave the record partly filled.
 */
#include "options.h"

#include <stdio.h>

#include <charconv>
#include <cmath>

#include "common/numbers.h"
#include "common/option_table.h"
#include "common/wrap.h"
#include "verdict.h"
#include "zarvel/facts.h"
#include "zarvel/suboptions.h"

namespace tolmk {

namespace {

// The keys travel through the option table and come back as GivenOption::id, which take_option
// switches on. The switch's default takes --json, --prom, --kmsg and --zarvel, so a new key
// without a case of its own would be stored as the zarvel program.
enum Key {
    k_help,
    k_quiet,
    k_cpus,
    k_jobs,
    k_serial,
    k_duration,
    k_timeout,
    k_retest,
    k_limit,
    k_json,
    k_prom,
    k_kmsg,
    k_zarvel,
    k_keep,
    k_force,
};

// The source form of an option. A letter of 0 marks one with only a long name.
struct Row {
    const char* name;
    int key;
    char letter;
    const char* value;  // nullptr: takes none
    const char* help;   // one paragraph; the usage wraps it
};

// The one table of the sweep's options: the parser's table and the usage
// text are made from it.
const Row sweep_rows[] = {
    {"help", k_help, 'h', nullptr, "this text"},
    {"cpus", k_cpus, 0, "LIST",
     "processors to test, e.g. 0-3,8 (default: every online processor, from "
     "/sys/devices/system/cpu/online)"},
    {"duration", k_duration, 0, "SECONDS",
     "run rounds back to back on each processor until SECONDS have passed (no round starts after that); "
     "default: one round"},
    {"timeout", k_timeout, 0, "SECONDS",
     "end an instance that makes no progress for SECONDS (no read or write, no tool started or ended, no record) "
     "while not waiting for its processor, with its process group, and call it hung; one still progressing at four "
     "times SECONDS is ended as starved (default: 90 s plus 0.1 s per pass per 128 KB)"},
    {"retest", k_retest, 0, "N", "run a processor with a fault N more times, alone, to tell confirmed from intermittent"},
    {"limit", k_limit, 0, "SECONDS",
     "end the sweep after SECONDS (its instances still running are ended, their processors not tested); a retest "
     "that could not tell a hang within them is not started (\"not retested: no time left\")"},
    {"json", k_json, 0, "FILE", "write the JSON lines to FILE (- for standard output; the table then goes to standard error)"},
    {"prom", k_prom, 0, "FILE", "write the metrics for node_exporter's textfile collector to FILE, atomically"},
    {"kmsg", k_kmsg, 0, "FILE",
     "watch FILE for machine-check and hardware-error lines (default: /dev/kmsg when readable; none: no watch)"},
    {"quiet", k_quiet, 'q', nullptr, "no progress lines, only the table and tolmk's own diagnostics"},
    {"jobs", k_jobs, 0, "N", "run at most N instances at once (default: all)"},
    {"serial", k_serial, 0, nullptr, "one instance at a time (--jobs 1)"},
    {"zarvel", k_zarvel, 0, "PATH",
     "the program to run (default: the zarvel beside this tolmk; a name without '/' is looked up in PATH as execvp "
     "does)"},
    {"keep", k_keep, 0, nullptr, "keep every instance's work files and list them"},
    {"force", k_force, 0, nullptr, "take /tmp/tolm.pid over from a running kernel"},
};

// zarvel's standard options; p, i, w and o take a value.
constexpr const char* zarvel_letters = "vrcudstelnfpiwo";

// Both this limit and max_retest fit an unsigned, so the casts in take_option lose nothing.
constexpr unsigned long max_jobs = 65536;
constexpr unsigned long max_retest = 1000;
// 31 days, that is 2678400 seconds, the upper bound for --duration, --timeout and --limit alike.
constexpr double max_seconds = 31.0 * 24 * 3600;

// Leaves out untouched on failure. Zero is within the range asked for, so a caller that cannot use
// it has to refuse it itself, as --jobs does.
bool parse_unsigned(const std::string& text, unsigned long limit, unsigned long& out) {
    std::optional<unsigned long> n = parse_number<unsigned long>(text, 0, limit);
    if (n) out = *n;
    return n.has_value();
}

// The rows as the common option table, the help wrapped to the usage's
// column.
struct Table {
    // Owns the wrapped texts that the rows in options point into. It must not change once options
    // is filled, and a copy of a Table would still point into the original's strings.
    std::vector<std::string> help;
    std::vector<OptionRow> options;
    Table() {
        // All texts are made before the first c_str() is taken: a later push_back could move the
        // strings and leave earlier rows with dangling pointers.
        for (const Row& r : sweep_rows) help.push_back(wrap(r.help, 52));
        for (size_t i = 0; i < help.size(); ++i) {
            const Row& r = sweep_rows[i];
            options.push_back({r.key, r.name, r.letter, r.value, help[i].c_str()});
        }
    }
    // One paragraph as lines of at most width characters.
    static std::string wrap(const std::string& text, size_t width) {
        // Finished lines collect in out, each with its newline, while line holds the one being
        // filled.
        std::string out, line;
        size_t at = 0;
        while (at < text.size()) {
            size_t space = text.find(' ', at);
            std::string word = text.substr(at, space == std::string::npos ? std::string::npos : space - at);
            at = space == std::string::npos ? text.size() : space + 1;
            // The 1 is the space that would join the word on. At width 52, a line of 48 takes a
            // word of 3 (48 + 1 + 3 = 52), but a word of 4 makes 53 and starts a new line. A word
            // longer than the width is not split: it gets a line to itself that overruns.
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                out += line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
        }
        // The last line goes out without a newline.
        return out + line;
    }
};

// Built on the first call and kept in place until the program ends, so the help pointers in its
// rows stay valid.
const Table& table() {
    static const Table t;
    return t;
}

// Seconds: a decimal number above 0, e.g. 30 or 0.5.
bool parse_seconds(const std::string& text, double& out) {
    // from_chars would take a leading minus by itself, so signs are refused beforehand.
    if (text.empty() || text.size() > 32 || text[0] == '+' || text[0] == '-') return false;
    const char* end = text.data() + text.size();
    // The fixed format has no exponent: for "1e3" the parse stops at the e, at is not end, and the
    // text is refused, as is "30s".
    auto [at, ec] = std::from_chars(text.data(), end, out, std::chars_format::fixed);
    // from_chars also reads "inf" and "nan", which isfinite turns away. out may already hold the
    // refused number, so callers should use it only after true.
    return ec == std::errc() && at == end && std::isfinite(out) && out > 0 && out <= max_seconds;
}

// The sub-options of one zarvel -o value, checked with zarvel's own parser
// code, so that a value zarvel would refuse is said here, once, before any
// instance starts: refuses those that name the processor and notes retain,
// count and size.
bool check_suboptions(std::string_view value, SweepOptions& out, std::string& error) {
    std::string known;
    for (const char* name : zarvel::SUBOPTIONS) known += (known.empty() ? "" : ", ") + std::string(name);
    std::string buf(value);  // getsubopt cuts the items in place
    char* rest = buf.data();
    while (*rest != '\0') {
        char* start = rest;
        char* v = nullptr;
        // Moves rest on to the next item, which is why start was saved first: the messages need
        // the item's own name.
        int token = zarvel::next_suboption(&rest, &v);
        std::string_view item(start);
        std::string name(item.substr(0, item.find('=')));
        // For a name it does not know, getsubopt puts the whole item into v instead of a value, so
        // v counts only when token is not negative.
        std::string text = v != nullptr && token >= 0 ? v : "";
        // Comes before the value check, so dev= and cpuid= get the pointer to --cpus whatever
        // their value is.
        if (token == zarvel::TOKEN_DEV || token == zarvel::TOKEN_CPUID) {
            error = "the sweep names each instance's processor itself; choose processors with --cpus, not " + name +
                    "=";
            return false;
        }
        switch (zarvel::check_suboption(token, token >= 0 ? v : nullptr)) {
            case zarvel::value_check::accepted: break;
            case zarvel::value_check::error:
                // This result covers two cases: a name not in the list (empty for the middle item
                // of "a,,b") and a known name that lacks its value.
                if (token < 0)
                    error = name.empty() ? "zarvel's -o " + std::string(value) + " has an empty sub-option"
                                         : "unknown sub-option \"" + name + "\" (zarvel's are " + known + ")";
                else
                    error = "sub-option " + name + "= needs a value";
                return false;
            case zarvel::value_check::rejected: {
                // The first snprintf only measures. The second writes into a string of that size,
                // its terminating zero falling on the string's own, hence size() + 1. A negative
                // result from the first leaves the message empty.
                int size = snprintf(nullptr, 0, zarvel::BAD_SUBOPTION_TEXT, name.c_str(), text.c_str());
                error.assign(static_cast<size_t>(size > 0 ? size : 0), '\0');
                snprintf(error.data(), error.size() + 1, zarvel::BAD_SUBOPTION_TEXT, name.c_str(), text.c_str());
                return false;
            }
        }
        unsigned long n = 0;
        if (token == zarvel::TOKEN_RETAIN) {
            switch (zarvel::retain::from_value(text)) {
                case zarvel::retain::PURGE: out.retain = Retain::purge; break;
                case zarvel::retain::SAVE: out.retain = Retain::save; break;
                default: out.retain = Retain::on_error; break;
            }
        }
        // Digits only by now; one too large for the timeout's sum keeps the
        // default.
        if (token == zarvel::TOKEN_COUNT) out.count = parse_unsigned(text, 1UL << 31, n) ? n : 0;
        // As with count, 0 stands for no size noted, which default_timeout reckons as one block.
        if (token == zarvel::TOKEN_SIZE) out.size_kb = parse_unsigned(text, MAX_SIZE_KB, n) ? n : 0;
    }
    return true;
}

}  // namespace

// Reads the arguments the way getopt does: letters may be bundled, and the first one that takes a
// value claims the rest of its argument or, if nothing is left, the next one. In {"-sco",
// "count=5"}, s and c are passed over and o gets "count=5".
bool check_zarvel_args(const std::vector<std::string>& args, SweepOptions& out, std::string& error) {
    const std::string_view letters = zarvel_letters;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Also stops an empty argument, a lone "-" and a further "--".
        if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
            error = "zarvel takes options only, not '" + arg + "'";
            return false;
        }
        for (size_t j = 1; j < arg.size(); ++j) {
            char c = arg[j];
            if (letters.find(c) == std::string_view::npos) {
                error = std::string("zarvel has no option -") + c;
                return false;
            }
            if (c == 'u') {
                error = "-u makes zarvel print its usage and test nothing; run zarvel -u by itself";
                return false;
            }
            // Letters without a value are done here; the loop goes on to the next letter of the
            // bundle.
            if (c != 'p' && c != 'i' && c != 'w' && c != 'o') continue;
            std::string value;
            if (j + 1 < arg.size()) {
                value = arg.substr(j + 1);
            } else if (i + 1 < args.size()) {
                // Advancing i keeps the outer loop from judging the value as an option of its own.
                value = args[++i];
            } else {
                error = std::string("zarvel's option -") + c + " needs a value";
                return false;
            }
            if (c == 'i' || c == 'w') {
                error = "the sweep sets -i (instances) and -w (instance number) itself";
                return false;
            }
            if (c == 'o' && !check_suboptions(value, out, error)) return false;
            // The rest of this argument was the value, not more letters. The value of -p is
            // stepped over without a check.
            break;
        }
    }
    return true;
}

namespace {

// One option of the sweep's own into out; serial and jobs_given note
// --serial and --jobs for the checks of the whole line. False with the
// reason in error.
bool take_option(const GivenOption& given, SweepOptions& out, bool& serial, bool& jobs_given, std::string& error) {
    const std::string& v = given.value;
    unsigned long n = 0;
    switch (given.id) {
        case k_help: out.help = true; break;
        case k_quiet: out.quiet = true; break;
        case k_force: out.force = true; break;
        case k_keep: out.keep = true; break;
        case k_serial: serial = true; break;
        case k_jobs:
            // 0 is refused because in SweepOptions::jobs it means all at once.
            if (!parse_unsigned(v, max_jobs, n) || n == 0) {
                error = "--jobs wants a number of instances from 1 to " + std::to_string(max_jobs) + ", not '" +
                        v + "'";
                return false;
            }
            out.jobs = static_cast<unsigned>(n);
            jobs_given = true;
            break;
        case k_retest:
            if (!parse_unsigned(v, max_retest, n)) {
                error = "--retest wants a number of runs from 0 to " + std::to_string(max_retest) + ", not '" + v +
                        "'";
                return false;
            }
            out.retest = static_cast<unsigned>(n);
            break;
        case k_duration:
        case k_timeout:
        case k_limit: {
            double s = 0;
            // This choice and the one that stores s below must pair each key with the same option;
            // a further key in this group needs both extended.
            const char* name = given.id == k_duration ? "--duration" : given.id == k_timeout ? "--timeout" : "--limit";
            if (!parse_seconds(v, s)) {
                error = std::string(name) + " wants seconds above 0 (e.g. 30 or 0.5), not '" + v + "'";
                return false;
            }
            (given.id == k_duration ? out.duration : given.id == k_timeout ? out.timeout : out.limit) = s;
            break;
        }
        case k_cpus: {
            // Parsed into a local list, so out.cpus stays unset when the list is refused.
            std::vector<int> cpus;
            if (!parse_cpu_list(v, cpus, error)) {
                error = "--cpus: " + error;
                return false;
            }
            out.cpus = std::move(cpus);
            break;
        }
        default: {
            const int id = given.id;
            const char* name = id == k_json ? "--json" : id == k_prom ? "--prom" : id == k_kmsg ? "--kmsg" : "--zarvel";
            // Only emptiness is checked; special names such as "-" and "none" are stored like any
            // other.
            if (v.empty()) {
                error = std::string(name) + " needs a file name";
                return false;
            }
            (id == k_json ? out.json_path : id == k_prom ? out.prom_path : id == k_kmsg ? out.kmsg_path : out.zarvel) = v;
            break;
        }
    }
    return true;
}

}  // namespace

bool parse_sweep_options(const std::vector<std::string>& args, SweepOptions& out, std::string& error) {
    // Starts from the defaults, so nothing from an earlier parse into the same record survives.
    out = SweepOptions{};
    ParsedCommandLine parsed;
    if (!parse_option_table(table().options, args, parsed, error)) {
        // One of zarvel's letters given before "--", as in "-o count=5".
        const std::string unknown = "unknown option -";
        // The length test admits a message that ends in exactly one letter. "unknown option -o"
        // gets the hint since o is one of zarvel's letters, while a message naming a long option
        // is too long to match.
        if (error.size() == unknown.size() + 1 && error.rfind(unknown, 0) == 0 &&
            std::string_view(zarvel_letters).find(error.back()) != std::string_view::npos)
            error += " (zarvel's options go after --)";
        return false;
    }
    bool serial = false, jobs_given = false;
    // The checks between options wait until all are taken, so their order on the command line does
    // not matter.
    for (const GivenOption& given : parsed.options) {
        if (!take_option(given, out, serial, jobs_given, error)) return false;
    }
    // Help wins over the checks below, so "-h" succeeds even with unusable zarvel options, and
    // zarvel_args stays empty. A bad value in one of the sweep's own options has already failed
    // above.
    if (out.help) return true;
    // The parser stops at "--" (zarvel's options follow) or at the first
    // operand, which the sweep does not take.
    const size_t first = args.size() - parsed.operands.size();
    // first is the index in args of the first operand. For {"-q", "--", "-v"} it is 2 and args[1]
    // is "--", so "-v" is zarvel's. For {"-q", "foo"} it is 1 and args[0] is "-q", so "foo" is
    // refused. The test for 0 keeps the index from going below the start.
    if (!parsed.operands.empty() && (first == 0 || args[first - 1] != "--")) {
        error = "unknown argument " + parsed.operands[0] + " (zarvel's options go after --)";
        return false;
    }
    // --serial together with --jobs 1 agrees and passes; jobs_given is needed because jobs is 0
    // both by default and for "all".
    if (serial) {
        if (jobs_given && out.jobs != 1) {
            error = "--serial runs one instance at a time; it cannot go with --jobs " + std::to_string(out.jobs);
            return false;
        }
        out.jobs = 1;
    }
    if (out.json_path && out.prom_path && *out.json_path == *out.prom_path) {
        error = "--json and --prom name the same file";
        return false;
    }
    out.zarvel_args = parsed.operands;
    return check_zarvel_args(out.zarvel_args, out, error);
}

// With no count or size this is 90 + 0.1 * 200 * 1 = 110 seconds. With count=1000,size=300 the
// size rounds up to 3 blocks, giving 90 + 0.1 * 1000 * 3 = 390.
double default_timeout(const SweepOptions& o) {
    const double passes = o.count != 0 ? static_cast<double>(o.count) : 200;
    const double blocks = o.size_kb != 0 ? std::ceil(static_cast<double>(o.size_kb) / 128) : 1;
    return 90 + 0.1 * passes * blocks;
}

// Fixed text around two generated lists, the causes for "not tested" and the options, so a new
// cause or row shows up here by itself. The exit codes and refused options are written out by hand
// and must be kept in step with the code.
std::string sweep_usage_text() {
    std::string out = R"usage(usage: tolmk sweep [options] [-- zarvel options]

Tests every chosen processor at once: acts as the suite kernel (pid file
/tmp/tolm.pid, kernel queue, reply queue, as plain "tolmk" does) and starts
one instance of zarvel per processor, all reporting to the one queue:

    zarvel -s -v -i <processors> -w <k> -o dev=cpu-unit<n> [zarvel options]

Each run of zarvel (a round) has an instance number k of its own: the first
round of each processor k = 1, 2, ... in processor order, later rounds and
retests the numbers after those. Each record goes to its round, and so to
its processor, by the instance number in its headed line; a record that
names no round of the sweep is counted as unattributed.

Progress goes to standard error: on a terminal one line per processor,
redrawn in place (plain lines when TERM is dumb); otherwise a line per
processor when it starts, at each failure and when it ends, and a
heartbeat line after 30 s without one. What an
instance writes itself is shown as "cpu <n> output: <line>".

At the end, standard output gets the verdict table, one row per processor,
with its class, its verdict, the rounds run, the exit code and its meaning,
the passes run, and the text of its first ERROR or FATAL record. Below a
CUC data difference comes the miscompare summary from the comparison
listing (/tmp/zarvel.<nn>.C, cmp -l), then any evidence from the kernel log.

Classes: good; fault (a data difference or zero-register error, or a hang
or crash on that processor while others did fine, or a hang while others,
starved by load, progressed); not tested:
)usage";
    for (const char* cause : not_tested_causes) out += wrapped(std::string("- ") + cause + ";", 76, "  ");
    out += R"usage(A data difference on every processor tested is still a fault, but the
verdict calls it the host's.

Options:
)usage";
    out += option_table_help(table().options);
    out += R"usage(
zarvel options that would contradict the sweep are refused: -i, -w, -u,
and the sub-options dev= and cpuid= (use --cpus). The sub-options are
checked with zarvel's own parser before any instance starts: one zarvel
would refuse ends the sweep with 64 and a line that says which and why.

SIGINT, SIGTERM and SIGHUP are passed on to every running instance (to its
process group, so its tool children get it too); each ends with its own
clean-up, no more rounds are started, and the table shows what ran.

Exit status: 0 when every processor was tested and is good; 1 when at
least one has a fault; 2 when none has a fault but some processor was not
tested; 64 on a usage error; 128 + N when signal N interrupted the sweep;
141 (128 + SIGPIPE), quietly, when the reader of --json - has gone; 125
when tolmk itself fails (pid file, queues, output files).
)usage";
    return out;
}

}  // namespace tolmk

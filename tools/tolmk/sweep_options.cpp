/*
 * Parses the command line of the sweep and the processor lists it uses. parse_sweep_options()
 * reads its own options up to "--", settles how --serial and --jobs go together, and hands the
 * rest to check_zarvel_args(), which looks into each -o value through check_suboptions(). These
 * functions return false with a message in error at the first problem, and the output may then be
 * partly filled. parse_cpu_list() and format_cpu_list() turn lists such as "0-3,8" into processor
 * numbers and back.
 */
#include "sweep_options.h"

#include <algorithm>

#include "options.h"

namespace tolmk {

namespace {

// Decimal digits only, at most limit.
bool parse_number(std::string_view text, unsigned long limit, unsigned long& out) {
    // Ten digits make at most 9999999999, which a 64-bit unsigned long holds, so the value cannot
    // wrap before it is compared with limit. Empty text is refused, not read as 0.
    if (text.empty() || text.size() > 10) return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > limit) return false;
    // Written only on success, so a failed parse leaves the caller's value alone.
    out = v;
    return true;
}

constexpr unsigned long max_jobs = 65536;

// The sub-options of one zarvel -o value: refuses those that name the
// processor and notes the retain mode.
bool check_suboptions(std::string_view value, Retain& retain, std::string& error) {
    // Takes one item per turn: "retain=save,dev=x" first notes save, then is refused at dev. A
    // trailing comma simply ends the loop.
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        size_t eq = item.find('=');
        std::string_view name = item.substr(0, eq);
        // An item without "=" has an empty text, so a bare "retain" leaves the mode unchanged.
        std::string_view text = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        // Only these two names are refused; other names pass without complaint and are left for
        // zarvel to judge.
        if (name == "dev" || name == "cpuid") {
            error = "the sweep names each instance's processor itself; choose processors with --cpus, not " +
                    std::string(name) + "=";
            return false;
        }
        // zarvel decides on the first character; anything else it refuses.
        if (name == "retain" && !text.empty()) {
            // A later item overrides an earlier one: "retain=purge,retain=save" ends as save.
            switch (text[0]) {
                case 'p': case 'P': retain = Retain::purge; break;
                case 's': case 'S': retain = Retain::save; break;
                case 'o': case 'O': retain = Retain::on_error; break;
                default: break;
            }
        }
    }
    return true;
}

}  // namespace

bool parse_cpu_list(std::string_view text, std::vector<int>& out, std::string& error) {
    // Marks each processor in a table before listing them, so order, duplicates and overlaps in
    // the text do not matter: "8,0-3,2" gives 0, 1, 2, 3, 8.
    out.clear();
    std::string_view list = text;
    // One newline at the end is accepted, as the kernel's own processor lists under /sys end with
    // one.
    if (!list.empty() && list.back() == '\n') list.remove_suffix(1);
    if (list.empty()) {
        error = "the processor list is empty";
        return false;
    }
    std::vector<bool> chosen;
    while (true) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        size_t dash = item.find('-');
        unsigned long first = 0, last = 0;
        // A single number is parsed twice to make a range of one: "5" gives 5 to 5. A range splits
        // at its first dash, so "1-2-3" fails on "2-3", and "3-1" fails because it descends. An
        // empty item, as in "1,,2" or after a trailing comma, fails too.
        bool ok = dash == std::string_view::npos
                      ? parse_number(item, max_cpu, first) && parse_number(item, max_cpu, last)
                      : parse_number(item.substr(0, dash), max_cpu, first) &&
                            parse_number(item.substr(dash + 1), max_cpu, last) && first <= last;
        if (!ok) {
            error = "'" + std::string(item) + "' in the processor list is not a processor (0 to " +
                    std::to_string(max_cpu) + ") or an ascending range of them";
            return false;
        }
        // last is at most max_cpu by now, which bounds the size of the table and keeps the marks
        // below inside it.
        if (chosen.size() <= last) chosen.resize(last + 1, false);
        for (unsigned long c = first; c <= last; ++c) chosen[c] = true;
        if (comma == std::string_view::npos) break;
        list = list.substr(comma + 1);
    }
    for (size_t c = 0; c < chosen.size(); ++c)
        if (chosen[c]) out.push_back(static_cast<int>(c));
    return true;
}

// Expects ascending numbers without duplicates, as parse_cpu_list() gives them; 0, 1, 2, 3, 8
// becomes "0-3,8".
std::string format_cpu_list(const std::vector<int>& cpus) {
    std::string s;
    for (size_t i = 0; i < cpus.size();) {
        // j moves to the last number of the run of neighbours that starts at i.
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!s.empty()) s += ',';
        s += std::to_string(cpus[i]);
        // A run of two is written with a comma, "4,5", and only a longer one with a dash, "4-6". A
        // run of one adds nothing here.
        if (j > i) s += (j == i + 1 ? "," : "-") + std::to_string(cpus[j]);
        i = j + 1;
    }
    return s;
}

bool check_zarvel_args(const std::vector<std::string>& args, Retain& retain, std::string& error) {
    // The letters of zarvel's standard options; p, i, w and o take a value.
    const std::string_view letters = "vrcudstelnfpiwo";
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Refuses plain words, a lone "-" and a second "--". A long option such as "--all" passes
        // this test but fails below, since "-" is not among the letters.
        if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
            error = "zarvel takes options only, not '" + arg + "'";
            return false;
        }
        // Letters may be joined behind one dash: "-sp5" is -s, then -p with the value "5".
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
            // A letter without a value needs no more checks, so the next letter of the same
            // argument follows.
            if (c != 'p' && c != 'i' && c != 'w' && c != 'o') continue;
            std::string value;
            if (j + 1 < arg.size()) {
                value = arg.substr(j + 1);
            } else if (i + 1 < args.size()) {
                // Moving i on keeps the value from being checked as an option of its own in the
                // next turn.
                value = args[++i];
            } else {
                error = std::string("zarvel's option -") + c + " needs a value";
                return false;
            }
            if (c == 'i' || c == 'w') {
                error = "the sweep sets -i (instances) and -w (instance number) itself";
                return false;
            }
            if (c == 'o' && !check_suboptions(value, retain, error)) return false;
            // The value took the rest of the argument, so no letters are left in it.
            break;
        }
    }
    return true;
}

bool parse_sweep_options(const std::vector<std::string>& args, SweepOptions& out, std::string& error) {
    // Clears whatever the caller's structure held, so options not given have their defaults.
    out = SweepOptions{};
    bool serial = false, jobs_given = false;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            // Leaves i at the first argument for zarvel. Without a "--" the loop ends with i at
            // args.size(), and zarvel_args becomes empty.
            ++i;
            break;
        }
        // Cuts at the first "=": "--jobs=4" gives "--jobs", and an argument without one is its own
        // name.
        std::string name = arg.substr(0, arg.find('='));
        bool takes_value = name == "--jobs" || name == "--cpus" || name == "--json" || name == "--zarvel";
        // "--keep=1" is refused here, before the comparisons below. An unknown option with "="
        // gets this message too.
        if (!takes_value && name != arg) {
            error = "option " + name + " takes no value";
            return false;
        }
        std::string v;
        if (takes_value && !option_value(args, i, name, v, error)) return false;
        if (arg == "-h" || arg == "--help") {
            out.help = true;
        } else if (arg == "--force") {
            out.force = true;
        } else if (arg == "--keep") {
            out.keep = true;
        } else if (arg == "--serial") {
            serial = true;
        } else if (name == "--jobs") {
            unsigned long n = 0;
            // Zero is refused apart, since parse_number() checks only the upper limit.
            if (!parse_number(v, max_jobs, n) || n == 0) {
                error = "--jobs wants a number of instances from 1 to " + std::to_string(max_jobs) + ", not '" + v +
                        "'";
                return false;
            }
            out.jobs = static_cast<unsigned>(n);
            jobs_given = true;
        } else if (name == "--cpus") {
            // Parsed into a list of its own, so a bad list does not disturb an earlier --cpus; of
            // several good ones, the last counts.
            std::vector<int> cpus;
            if (!parse_cpu_list(v, cpus, error)) {
                error = "--cpus: " + error;
                return false;
            }
            out.cpus = std::move(cpus);
        } else if (name == "--json" || name == "--zarvel") {
            if (v.empty()) {
                error = name + " needs a file name";
                return false;
            }
            (name == "--json" ? out.json_path : out.zarvel) = v;
        } else {
            // A word without a leading dash gets the extra hint, as it may be meant for zarvel.
            error = "unknown option " + arg + (arg.empty() || arg[0] != '-' ? " (zarvel's options go after --)" : "");
            return false;
        }
    }
    // Help skips the checks below, so a clash of --serial and --jobs or a bad zarvel option does
    // not hide it. A mistake in the sweep's own options has already returned false above.
    if (out.help) return true;
    if (serial) {
        // Checked after the loop, so the order of the two options does not matter. "--serial
        // --jobs 1" is accepted and "--serial --jobs 4" is refused.
        if (jobs_given && out.jobs != 1) {
            error = "--serial runs one instance at a time; it cannot go with --jobs " + std::to_string(out.jobs);
            return false;
        }
        out.jobs = 1;
    }
    out.zarvel_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    // The retain mode found in the -o values lands in out.retain, next to the untouched arguments.
    return check_zarvel_args(out.zarvel_args, out.retain, error);
}

// A raw string: line breaks, quotes and backslashes are printed as they stand, up to the closing
// delimiter. The options and defaults it describes are parsed above, so a change there needs one
// here.
const char* sweep_usage_text() {
    return R"usage(usage: tolmk sweep [options] [-- zarvel options]

Tests every chosen processor at once: acts as the suite kernel (pid file
/tmp/tolm.pid, kernel queue, reply queue, as plain "tolmk" does) and starts
one instance of zarvel per processor, all reporting to the one queue:

    zarvel -s -v -i <instances> -w <k> -o dev=cpu-unit<n> [zarvel options]

with k = 1, 2, ... in processor order. Each record is given to its
instance, and so to its processor, by the instance number in its headed
line ("zarvel.<k>" or "zarvel.<k>(P<n>)"); a record that names no instance
of the sweep is counted as unattributed. -v is always passed, since the
progress comes from the VERBOSE pass messages.

While it runs, standard error shows one progress line per processor (the
passes done of the passes asked, per subtest): redrawn in place on a
terminal (one summary line when the terminal is too short for them all),
plain lines on each change otherwise. What an instance writes to its own
standard output or error is shown there too, as "cpu <n> output: <line>".

At the end, standard output gets the verdict table, one row per processor:
the verdict (good, data error, fatal, not run), the instance's exit code
and its meaning, the passes run, and the text of its first ERROR or FATAL
record (escaped as plain tolmk prints records). Below a CUC data
difference comes the miscompare summary, read from the kept comparison
listing (/tmp/zarvel.<nn>.C, cmp -l): the number of differing bytes, the
first offsets (from 0) with the expected and actual values, and the OR of
the flipped bits; a stuck or flipping data-path bit shows as the same
single bit in every row. A last line names the failing processors.

Options:
  -h, --help        this text
  --cpus LIST       processors to test, e.g. 0-3,8 (default: every online
                    processor, from /sys/devices/system/cpu/online); a
                    processor that cannot be used gets a fatal row of its own
  --jobs N          run at most N instances at once (default: all)
  --serial          one instance at a time (--jobs 1)
  --json FILE       write every record as one JSON object per line, as it
                    arrives: {"kind":"record","record":<n>,"processor":<n>,
                    "instance":<k>,"type":<type word>,"type_name":...,
                    "id":<message id>,"subtest":...,"time":<time stamp>,
                    "text":...} (processor, instance, id, subtest and time
                    are null for an unattributed record, whose text is the
                    whole record); then one {"kind":"verdict",...} object per
                    processor with the table's facts, and last one
                    {"kind":"summary",...} object. Bytes that are not UTF-8
                    become U+FFFD.
  --zarvel PATH     the program to run (default: the zarvel in the same
                    directory as this tolmk, found through /proc/self/exe)
  --keep            keep every instance's work files (/tmp/zarvel.<nn>.P, .Z,
                    .U and .C) and list the ones left; without it the sweep
                    removes them once it has read the listing, unless the
                    zarvel options ask for retain=save
  --force           take /tmp/tolm.pid over from a running kernel

zarvel options that would contradict the sweep are refused: -i, -w, -u,
and the sub-options dev= and cpuid= (use --cpus).

SIGINT, SIGTERM and SIGHUP are passed on to every running instance (to its
process group, so its tool children get it too); each ends with its own
clean-up, instances not yet started are not started, and the table shows
what ran.

Exit status: 0 when every processor passed; 1 when some had data errors
and none ended fatally; 2 when any instance ended fatally (or was not
run), and on a usage error; 128 + N when signal N interrupted the sweep;
125 when tolmk itself fails (pid file, queues, --json file).
)usage";
}

}  // namespace tolmk

/*
 * Builds the Settings of a run from the defaults, the settings file and the command line, in that
 * order, so that the later source wins. File lines and options both go through set_setting(),
 * which holds the rules for each key, so a value is judged alike wherever it comes from. The
 * file's values are kept with their line, which lets parse_command_line() tell what an option
 * overrode. The first error stops the parse and is returned as text with its place; the Settings
 * may then be half filled and must not be used.
 */
#include "settings.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/lines.h"
#include "common/numbers.h"
#include "common/option_table.h"
#include "common/read_file.h"
#include "sweep/cpu_list.h"
#include "budget.h"
#include "trust.h"

namespace tolmk::healthcheck {

namespace {

// Seconds and counts: at most six digits, as the settings always allowed.
constexpr unsigned long max_number = 999999;

// A newline is refused because a path can end up in a record of one line each, such as prom=PATH
// in healthcheck.last, which it would cut in two.
bool absolute_path(std::string_view v) { return !v.empty() && v[0] == '/' && v.find('\n') == std::string_view::npos; }

// Capitals and underscores only, so a space before the equals sign, as in "EVERY =60", makes the
// line invalid.
bool key_text(std::string_view k) {
    if (k.empty()) return false;
    for (char c : k)
        if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
    return true;
}

// The values are also indexes into rows and into keys in parse_command_line(), and k_cpus to
// k_every must stay together as the range of options that are settings. A new option has to be put
// at the same place in all of them.
enum Key { k_help, k_config, k_cpus, k_duration, k_prom, k_every, k_idle, k_due };

const OptionRow rows[] = {
    {k_help, "help", 'h', nullptr, "this text"},
    {k_config, "config", 0, "FILE", "settings file (default /etc/zarvel/healthcheck.conf; named, it must exist)"},
    {k_cpus, "cpus", 0, "LIST", "processors to test, e.g. 0-3,8 (CPUS; default those the cpuset allows)"},
    {k_duration, "duration", 0, "SECONDS", "seconds each processor is tested (DURATION; default 15)"},
    {k_prom, "prom", 0, "FILE", "write the metrics for node_exporter's textfile collector (PROM)"},
    {k_every, "every", 0, "SECONDS",
     "how old the last sweep may be before the gate, or --when-due, sweeps\nagain (EVERY; default 3600)"},
    {k_idle, "idle-sweep", 0, nullptr,
     "sweep now, unless a job is on the node (what the gate starts detached;\nby hand, the way to re-test a repaired node)"},
    {k_due, "when-due", 0, nullptr,
     "sweep only when due: the last complete sweep is older than --every, or\nthe node carries a drain of zarvel's (the timer's service); else nothing\nis written"},
};

}  // namespace

// Sets one key from its text. where is the file and line or the option's name and starts every
// error message. A refused value leaves its field as it was.
bool set_setting(Settings& s, std::string_view key, std::string_view value, const std::string& where,
                 std::string& error) {
    const std::string k(key), v(value);
    auto bad = [&](const std::string& why) {
        error = where + ": " + why;
        return false;
    };
    // An empty value, where allowed, takes the setting back to unset, which is not the same as 0.
    // Numbers above 999999 are refused with the text for something that is not a number.
    auto number = [&](std::optional<unsigned long>& out, bool may_be_empty, unsigned long min) {
        if (v.empty() && may_be_empty) {
            out.reset();
            return true;
        }
        auto n = parse_number<unsigned long>(v, 0, max_number);
        if (!n) return bad(k + "='" + v + "' is not a number");
        if (*n < min) return bad(k + " must be at least " + std::to_string(min));
        out = n;
        return true;
    };
    std::optional<unsigned long> n;
    if (k == "CPUS") {
        if (v.empty()) {
            s.cpus.reset();
            return true;
        }
        std::vector<int> list;
        std::string why;
        // The list from /sys that online_cpus() hands to the same parser ends in a newline, so one
        // in a setting has to be refused here.
        if (v.back() == '\n' || !parse_cpu_list(v, list, why))
            return bad("CPUS='" + v + "' is not a processor list such as 0-3,8");
        s.cpus = list;
    } else if (k == "DURATION") {
        // 0 is accepted here, while TIMEOUT starts at 1.
        return number(s.duration, true, 0);
    } else if (k == "TIMEOUT") {
        return number(s.timeout, true, 1);
    } else if (k == "RETEST" || k == "LIMIT" || k == "EVERY") {
        // Only RETEST may be left empty, which then means 0. LIMIT starts at 1; RETEST and EVERY
        // may be 0.
        if (!number(n, k == "RETEST", k == "LIMIT" ? 1 : 0)) return false;
        (k == "RETEST" ? s.retest : k == "LIMIT" ? s.limit : s.every) = n.value_or(0);
    } else if (k == "PROM" || k == "LOG_FILE") {
        if (!v.empty() && !absolute_path(v)) return bad(k + "='" + v + "' is not an absolute path");
        (k == "PROM" ? s.prom : s.log_file) = v;
    } else if (k == "SLURMD_SPOOL_DIR") {
        if (!v.empty() && !absolute_path(v)) return bad(k + "='" + v + "' is not an absolute path");
        s.slurmd_spool_dir = v;
    } else if (k == "FORGET_OFFLINE") {
        if (!number(n, false, 0)) return false;
        s.forget_offline = *n;
    } else if (k == "SCONTROL" || k == "LOCK_FILE") {
        // Unlike PROM and LOG_FILE, these two cannot be switched off with an empty value:
        // absolute_path() refuses it.
        if (!absolute_path(v)) return bad(k + "='" + v + "' is not an absolute path");
        (k == "SCONTROL" ? s.scontrol : s.lock_file) = v;
    } else if (k == "ZARVEL_OPTIONS") {
        s.zarvel_options = v;
    } else if (k == "SLURM") {
        if (v != "auto" && v != "no") return bad("SLURM='" + v + "' is neither auto nor no");
        s.slurm = v == "auto";
    } else if (k == "SYSLOG") {
        if (v != "yes" && v != "no") return bad("SYSLOG='" + v + "' is neither yes nor no");
        s.syslog = v == "yes";
    } else {
        // An unknown key is an error, not a warning, so a misspelt setting cannot go unnoticed.
        return bad("unknown setting '" + k + "'");
    }
    return true;
}

// Applies the lines in order, so of two lines with the same key the later one holds. Lines before
// a bad one have already changed s.
bool parse_settings_text(Settings& s, std::string_view text, const std::string& file, std::string& error) {
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        std::string line = trim(next_line(text, at));
        // Counted before blank lines and remarks are skipped, so the number in a message is the
        // line's number in the file.
        ++n;
        if (line.empty() || line[0] == '#') continue;
        const std::string where = file + ":" + std::to_string(n);
        // The first equals sign splits the line; later ones belong to the value, as in
        // ZARVEL_OPTIONS=--a=b. A # counts as a remark only at the start of a line.
        size_t eq = line.find('=');
        if (eq == std::string::npos || !key_text(line.substr(0, eq))) {
            error = where + ": not a KEY=VALUE line";
            return false;
        }
        std::string value = line.substr(eq + 1);
        // One pair of surrounding quotes removed; nothing else is special.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        if (!set_setting(s, line.substr(0, eq), value, where, error)) return false;
        // Kept without the quotes, so that it compares equal to the same value given as an option.
        s.from_file[line.substr(0, eq)] = {where, value};
    }
    return true;
}

namespace {

bool read_settings_file(Settings& s, std::string& error) {
    struct stat st;
    // Only a file that is truly absent is passed over. lstat does not follow links, so a dangling
    // link is not taken for absent and goes on to open_settings(), as do other errors.
    if (lstat(s.config.c_str(), &st) != 0 && errno == ENOENT) {
        // With no --config a missing default file is normal and the defaults stand.
        if (!s.config_given) return true;
        error = "no settings file " + s.config;
        return false;
    }
    std::string why;
    // Opened first, then checked: what is read is what passed.
    int fd = open_settings(s.config, why);
    if (fd < 0) {
        error = "the settings file " + s.config +
                " is not a regular file that only root can change (root's, not writable by group or others, in "
                "directories only root can change): not read (" + why + ")";
        return false;
    }
    std::string text;
    const int err = read_up_to(fd, text, 1u << 20);
    close(fd);
    if (err != 0) {
        error = "cannot read the settings file " + s.config + ": " + strerror(err);
        return false;
    }
    return parse_settings_text(s, text, s.config, error);
}

}  // namespace

// Goes through the options twice: first for those that decide what to read, then, after the file,
// for those that override it. So --config works wherever it stands among the options.
bool parse_command_line(const std::vector<std::string>& args, Settings& s, std::string& error) {
    ParsedCommandLine cl;
    if (!parse_option_table(rows, args, cl, error)) return false;
    // Operands are the last arguments, so the word before the first must be "--". For "--every 60
    // -- -x" there is one operand, 4 - 1 = 3, and args[2] is "--". For a lone "foo" the index is 0
    // and it is refused.
    const size_t first_operand = args.size() - cl.operands.size();
    if (!cl.operands.empty() && (first_operand == 0 || args[first_operand - 1] != "--")) {
        error = "unknown argument '" + cl.operands.front() + "'";
        return false;
    }
    // A bare "--" at the end counts as given with no words, which lets a caller run with none of
    // the file's ZARVEL_OPTIONS.
    s.zarvel_args_given = !cl.operands.empty() || (!args.empty() && args.back() == "--" && first_operand == args.size());
    s.zarvel_args = cl.operands;
    for (const GivenOption& o : cl.options) {
        if (o.id == k_help) s.help = true;
        if (o.id == k_config) {
            s.config = o.value;
            s.config_given = true;
        }
        if (o.id == k_idle) s.idle_sweep = true;
        if (o.id == k_due) s.when_due = true;
    }
    // Before the file is read, so a broken settings file does not stop the help.
    if (s.help) return true;
    if (!read_settings_file(s, error)) return false;
    for (const GivenOption& o : cl.options) {
        // Indexed by Key; the empty names are options that are not settings, which the range test
        // below skips.
        static const char* const keys[] = {"", "", "CPUS", "DURATION", "PROM", "EVERY", ""};
        if (o.id < k_cpus || o.id > k_every) continue;
        const std::string where = std::string("--") + rows[o.id].name;
        // In the file an empty value can mean the default; as an option it is refused, since an
        // unset shell variable would otherwise quietly undo the file's setting.
        if (o.value.empty()) {
            error = where + " needs a value";
            return false;
        }
        if (!set_setting(s, keys[o.id], o.value, where, error)) return false;
        // Compared as text: EVERY=3600 in the file with --every 60 is noted as overridden, while
        // --every 3600 is not.
        auto file = s.from_file.find(keys[o.id]);
        if (file != s.from_file.end() && file->second.second != o.value)
            s.overridden.push_back(std::string(keys[o.id]) + "=" + file->second.second + " (" + file->second.first +
                                   ") overridden by " + where + " " + o.value);
    }
    // A hang found at the end must be told and retested within the limit.
    return budget_fits(s, error);
}

// Words after "--" replace ZARVEL_OPTIONS as a whole; the two are not joined.
std::vector<std::string> zarvel_options(const Settings& s) {
    if (s.zarvel_args_given) return s.zarvel_args;
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word, so no extra step is needed after the loop. Runs of
    // blanks make no empty words, and quotes have no meaning: a word cannot contain a space.
    for (char c : s.zarvel_options + " ") {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

// The options' part is made from rows, so a new row shows up in the help by itself; the text
// around it is kept by hand.
std::string usage_text() {
    return "usage: zarvel-healthcheck [options] [-- zarvel options]\n"
           "Sweeps this node's processors with tolmk sweep and acts on the verdict.\n"
           "As Slurm's HealthCheckProgram (SLURMD_NODENAME set) it is a gate that\n"
           "returns within 2 s: it drains on a fault on record, resumes a drain of its\n"
           "own once clean, and starts a sweep detached when the node is idle and its\n"
           "newest verdict is older than --every.\n"
           "Settings: " +
           std::string(default_config) + " (see zarvel-healthcheck(8)).\n\n" + option_table_help(rows) +
           "\nExit: 0 good, 1 fault, 2 not every processor tested, 3 Slurm not updated,\n"
           "64 usage, settings or not root, 128+N interrupted by signal N;\n"
           "as the gate, 0 unless the check itself failed.\n";
}

}  // namespace tolmk::healthcheck

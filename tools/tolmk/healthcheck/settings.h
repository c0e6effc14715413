// The health check's settings: defaults, then the settings file
// (/etc/zarvel/healthcheck.conf, KEY=VALUE lines taken literally), then the
// command line. The file is read only when root alone can change it and
// the directories that lead to it (trust.h). Parsing is pure; a bad key or
// value is a one-line reason, which the command turns into exit 64.
#ifndef TOLMK_HEALTHCHECK_SETTINGS_H
#define TOLMK_HEALTHCHECK_SETTINGS_H

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolmk::healthcheck {

constexpr const char* default_config = "/etc/zarvel/healthcheck.conf";

struct Settings {
    std::string config = default_config;
    bool config_given = false;
    std::optional<std::vector<int>> cpus;  // none: every online processor
    // LIMIT holds DURATION and a hang found at its end with every retest
    // (budget.h): 15 + (1 + 2) x (8 + 2) + 3 = 48 s.
    std::optional<unsigned long> duration = 15;  // none: one round
    std::optional<unsigned long> timeout = 8;
    unsigned long retest = 2;
    unsigned long limit = 50;
    unsigned long every = 3600;
    std::string prom;
    std::vector<std::string> zarvel_args;
    bool zarvel_args_given = false;  // "--" on the command line
    std::string zarvel_options;      // ZARVEL_OPTIONS, split at blanks unless "--" was given
    bool slurm = true;               // SLURM=auto
    std::string scontrol = "/usr/bin/scontrol";
    std::string log_file;
    bool syslog = true;
    std::string lock_file = "/run/zarvel-healthcheck.lock";
    std::string state_dir = "/var/lib/zarvel";
    std::string slurmd_spool_dir;     // SLURMD_SPOOL_DIR; empty: Slurm's own (slurm_conf.h)
    unsigned long forget_offline = 604800;  // FORGET_OFFLINE: seconds an offline processor stays on record

    std::map<std::string, std::pair<std::string, std::string>> from_file;  // KEY -> (FILE:LINE, VALUE) in the file
    std::vector<std::string> overridden;  // "KEY=VALUE (FILE:LINE) overridden by --OPTION VALUE"

    bool help = false;
    bool idle_sweep = false;  // --idle-sweep: sweep now when no job runs here
    bool when_due = false;    // --when-due: only when a sweep is due (state.h, sweep_due)
};

// One KEY=VALUE into s; where names the place for the message
// ("/etc/zarvel/healthcheck.conf:3", "--cpus").
bool set_setting(Settings& s, std::string_view key, std::string_view value, const std::string& where,
                 std::string& error);

// The text of a settings file, line by line.
bool parse_settings_text(Settings& s, std::string_view text, const std::string& file, std::string& error);

// The command line (after the command's name): reads the settings file it
// names (or the default one, when it exists) and applies the options over
// it. False with a reason.
bool parse_command_line(const std::vector<std::string>& args, Settings& s, std::string& error);

// The zarvel options in force: those after "--", else ZARVEL_OPTIONS split
// at blanks.
std::vector<std::string> zarvel_options(const Settings& s);

std::string usage_text();

}  // namespace tolmk::healthcheck

#endif

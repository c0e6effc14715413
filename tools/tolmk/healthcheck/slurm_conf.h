// slurm.conf as Slurm itself reads it, for the few settings the health
// check needs (SlurmdSpoolDir, Prolog, PrologFlags, HealthCheckInterval,
// HealthCheckNodeState). The file is found in Slurm's order: SLURM_CONF
// (slurmd sets it for the prolog and epilog), /etc/slurm/slurm.conf, then
// /run/slurm/conf/slurm.conf, the link slurmd keeps to the copy it fetched
// from slurmctld on a configless node. Within a file: '#' starts a comment
// ("\#" is a '#'), a line ending in '\' goes on on the next, keys are
// case-insensitive, "Key=Value" and "Key = Value" alike, a value is a word
// or a double-quoted text, and several pairs may share a line; a later
// occurrence of a key replaces an earlier one (as Slurm does, saying so in
// its log); "Include FILE" reads FILE there (relative to the directory of
// the file that names it; a pattern takes every file it matches, in order).
// The lines of nodes, partitions and the like (NodeName=...) set nothing of
// the whole cluster and are passed over. Parsing is pure: files come
// through a reader.
#ifndef TOLMK_HEALTHCHECK_SLURM_CONF_H
#define TOLMK_HEALTHCHECK_SLURM_CONF_H

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolmk::healthcheck {

struct SlurmConf {
    std::string file;                          // the file read; empty: none found
    std::map<std::string, std::string> values;  // lower-case key -> value in force
    std::vector<std::string> notes;            // what could not be read, one line each

    // The value of key (any case), or fallback when it is not set.
    std::string get(std::string_view key, const std::string& fallback = "") const;
    bool has(std::string_view key) const;
};

// Reads a file: false when there is none or it cannot be read (why says
// why, or is empty for a file that does not exist).
using ConfReader = std::function<bool(const std::string& path, std::string& text, std::string& why)>;
// The files a pattern names, in order (a plain name gives itself).
using ConfGlob = std::function<std::vector<std::string>(const std::string& pattern)>;

// The text of the file at path into out (Include followed through read,
// nested at most 16 deep).
void parse_slurm_conf(std::string_view text, const std::string& path, const ConfReader& read, const ConfGlob& glob,
                      SlurmConf& out);

// The files to look at, in Slurm's order; slurm_conf_env: SLURM_CONF's
// value (nullptr: unset).
std::vector<std::string> slurm_conf_candidates(const char* slurm_conf_env);

// The first candidate that read can read, parsed; out.file is empty when
// none could be read.
SlurmConf find_slurm_conf(const char* slurm_conf_env, const ConfReader& read, const ConfGlob& glob);

// The value with its first "%n" replaced by the node name and its first
// "%h" by the host name, as slurmd does for SlurmdSpoolDir.
std::string expand_node_names(std::string_view value, const std::string& node, const std::string& host);

// SlurmdSpoolDir in force (expanded), or slurmd's default.
std::string slurmd_spool_dir(const SlurmConf& conf, const std::string& node, const std::string& host);
constexpr const char* default_slurmd_spool_dir = "/var/spool/slurmd";

// Whether a comma-separated flag list (PrologFlags, HealthCheckNodeState)
// holds flag, in any case.
bool has_conf_flag(std::string_view list, std::string_view flag);

// The files on this machine: the environment's SLURM_CONF, files read only
// when root's and changed by nobody else (trust.h), patterns by glob(3).
SlurmConf read_slurm_conf();

}  // namespace tolmk::healthcheck

#endif

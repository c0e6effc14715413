// The Slurm side of the health check: scontrol and sinfo run with a time
// limit (the gate must return to slurmd within 2 s), the node's state and
// reason as sinfo (the node alone) or scontrol shows them, whose reason it
// is, the drain reason for a set of processors, and the names of slurmd's
// step daemons' sockets (where slurmd keeps them: slurm_conf.h). The
// parsers and the reason are pure.
#ifndef TOLMK_HEALTHCHECK_SLURM_H
#define TOLMK_HEALTHCHECK_SLURM_H

#include <string>
#include <string_view>
#include <vector>

namespace tolmk::healthcheck {

// A program run to its end or for at most seconds, then killed with its
// process group.
struct Bounded {
    bool ran = false;        // it started
    bool timed_out = false;
    int status = -1;         // exit status (128 + N for signal N)
    std::string out, err;    // the first lines of each
};
Bounded run_bounded(const std::vector<std::string>& argv, double limit);

// The program at path opened and checked once (trust.h, open_program);
// from then on a run_bounded whose argv[0] is path runs that very file
// (execveat on the descriptor), whatever the name leads to by then. False
// with the reason (errno ENOENT when it is not there).
bool hold_program(const std::string& path, std::string& why);

struct NodeInfo {
    std::string state;   // "IDLE+DRAIN", "DOWN+NOT_RESPONDING", "MIXED", ...
    std::string reason;  // without its " [user@time]" tail; empty for none
    bool drained() const;    // DRAIN among the state's flags
    bool has_job() const;    // ALLOCATED, MIXED or COMPLETING
};
// From the text of "scontrol show node NAME"; false when it shows no state.
bool parse_node(std::string_view text, NodeInfo& out);

// The node's record alone: sinfo sends REQUEST_NODE_INFO_SINGLE (and a
// REQUEST_PARTITION_INFO) where "scontrol show node NAME" fetches the whole
// node table. The command, and its output ("idle+drain|zarvel: cpu 3|");
// false when it shows no node (a node in no partition).
std::vector<std::string> node_query(const std::string& sinfo, const std::string& node);
bool parse_sinfo_node(std::string_view text, NodeInfo& out);

enum class ReasonOwner { none, ours, slurm, other };
// "zarvel:" is ours; a text slurmctld sets by itself ("Not responding",
// "Node unexpectedly rebooted"), with the state flags it sets with it, is
// Slurm's; anything else is an operator's.
ReasonOwner reason_owner(const NodeInfo& n);

// The drain reason, fitting sinfo -R's 20 columns for any set:
// "zarvel: cpu 10,12", "zarvel: cpu 8-15", else "zarvel: 9 cpus";
// "zarvel: host fault" when the host is to blame.
std::string drain_reason(const std::vector<int>& cpus, bool host);
constexpr size_t reason_columns = 20;

// A node name safe to hand to scontrol as one word.
bool plain_node_name(std::string_view name);

// A step daemon's socket name in the spool directory: NODE_JOB.STEP.
bool step_socket_name(std::string_view name);

}  // namespace tolmk::healthcheck

#endif

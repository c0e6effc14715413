// Shared by the reliability cases: the programs, and what a run leaves on
// the machine, as one line the cases check:
//   left=[processes] files=[work files] queues=[keys] sems=[keys]
#ifndef E2E_RELIABILITY_SUPPORT_H
#define E2E_RELIABILITY_SUPPORT_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace rel {

// $Z zarvel, $T tolmk, $KQ the fixture's kernel queue; `state` prints what
// is left (a process just killed gets half a second to go).
inline const std::string prelude = R"sh(
Z=$STAGE/bin/zarvel T=$STAGE/bin/tolmk KQ=$BUILD/fixture/bin/kqueue
state() {
    local l f q s i
    for i in 1 2 3 4 5 6 7 8 9 10; do l=$(leftovers); [ -z "$l" ] && break; sleep 0.05; done
    f=$(cd /tmp && ls -d zarvel.* 2>/dev/null)
    q=$(ipcs -q | awk '/^0x/ {print $1}') s=$(ipcs -s | awk '/^0x/ {print $1}')
    echo "left=[${l//$'\n'/;}] files=[${f//$'\n'/ }] queues=[${q//$'\n'/ }] sems=[${s//$'\n'/ }]"
}
)sh";

inline e2e::Run sandbox(const std::string& script, int timeout_seconds = 120) {
    e2e::Options o;
    o.timeout_seconds = timeout_seconds;
    return e2e::sandbox(prelude + script, o);
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
    return n;
}

// The value of "name=value" or "name=[value]" in a line of fields.
inline std::string field(const std::string& line, const std::string& name) {
    size_t p = line.find(" " + name + "=");
    if (p == std::string::npos && line.compare(0, name.size() + 1, name + "=") == 0) p = 0;
    else if (p == std::string::npos) return "?";
    else ++p;
    p += name.size() + 1;
    if (p < line.size() && line[p] == '[') return line.substr(p + 1, line.find(']', p) - p - 1);
    return line.substr(p, line.find(' ', p) - p);
}

// What the reply queue leaves: a stand-alone run keeps its queue (the key
// of a missing pid file); under tolmk nothing is left.
inline std::string clean(bool stand_alone, const std::string& files = "") {
    return "left=[] files=[" + files + "] queues=[" + (stand_alone ? "0xffffffff" : "") + "] sems=[]";
}

// The "left=..." part of a line.
inline std::string state_of(const std::string& line) {
    size_t p = line.find("left=[");
    return p == std::string::npos ? "?" : line.substr(p);
}

}  // namespace rel

#endif

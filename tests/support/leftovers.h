// For end-to-end cases that check what a run leaves on the machine: the
// programs, and what is left as one line the cases check:
//   left=[processes] files=[work files] queues=[keys] sems=[keys]
#ifndef TESTS_SUPPORT_LEFTOVERS_H
#define TESTS_SUPPORT_LEFTOVERS_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "text.h"

namespace rel {

// $Z zarvel, $T tolmk, $KQ the fixture's kernel queue; `state` prints what
// is left (a process just killed is waited for, up to 30 s on a busy
// machine).
inline const std::string prelude = R"sh(
Z=$STAGE/bin/zarvel T=$STAGE/bin/tolmk KQ=$BUILD/fixture/bin/kqueue
state() {
    local l f q s i
    for i in $(seq 600); do l=$(leftovers); [ -z "$l" ] && break; sleep 0.05; done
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

using support::count;
using support::field;
using support::has;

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

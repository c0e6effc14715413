// Shared by the cases in which an ordinary local user attacks a root run.
// Each case runs in a sandbox of its own (a private /tmp, IPC and process
// table); the attacker is uid 65534 (as_user). A secret only root may read
// lies at /mnt/secret: no case may ever find it in a file the run made, in
// the run's output, or in a file the attacker can read.
#ifndef E2E_SECURITY_HOSTILE_H
#define E2E_SECURITY_HOSTILE_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace sec {

// $Z zarvel, $T tolmk; `secret_seen` prints the files under /tmp that hold
// the secret (none, if all is well); `left` lists what a run left in /tmp
// under the work-file and lock names.
inline const std::string prelude = R"sh(
Z=$STAGE/bin/zarvel T=$STAGE/bin/tolmk
printf 'TOPSECRET-%s\n' "$$" > /mnt/secret; chmod 600 /mnt/secret
secret_seen() { grep -rl TOPSECRET /tmp 2>/dev/null | tr '\n' ' '; }
left() { (cd /tmp && ls -d zarvel.* .zarvel.* 2>/dev/null | tr '\n' ' '); }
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

}  // namespace sec

#endif

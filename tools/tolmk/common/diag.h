// tolmk's diagnostics: one line on standard error, prefixed "tolmk: ".
// Safe to call from any thread (one write per line); not from a signal
// handler, nor in a child between fork and exec.
#ifndef TOLMK_COMMON_DIAG_H
#define TOLMK_COMMON_DIAG_H

namespace tolmk {

void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "SIGTERM" for SIGTERM; "SIG?" for a number without a name.
const char* signal_name(int sig);

}  // namespace tolmk

#endif

// tolmk's diagnostics: one line on standard error, prefixed "tolmk: ".
// Safe to call from any thread (one write per line); not from a signal
// handler.
#ifndef TOLMK_DIAG_H
#define TOLMK_DIAG_H

namespace tolmk {

// The pid file every test looks for; the queue keys derive from it.
constexpr const char* pid_path = "/tmp/tolm.pid";

// Exit codes of tolmk's own failures (the test's status passes through
// otherwise).
constexpr int exit_usage = 2;
constexpr int exit_failure = 125;
constexpr int exit_cannot_exec = 126;
constexpr int exit_not_found = 127;

void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tolmk

#endif

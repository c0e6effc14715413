// Kept for the sweep's files until they include common/ directly.
#ifndef TOLMK_DIAG_H
#define TOLMK_DIAG_H

#include "common/diag.h"
#include "common/exit_codes.h"
#include "libtest/kernel_protocol.h"

namespace tolmk {

constexpr const char* pid_path = kernel_protocol::PID_PATH;
constexpr int exit_usage = 2;  // the sweep's, until it moves to EXIT_USAGE
constexpr int exit_failure = EXIT_TOLMK_FAILED;
constexpr int exit_cannot_exec = EXIT_CANNOT_EXEC;
constexpr int exit_not_found = EXIT_NOT_FOUND;

}  // namespace tolmk

#endif

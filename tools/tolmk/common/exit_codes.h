// The exit codes of tolmk's own ends. Otherwise tolmk ends with the status
// of what it ran (128 + N when signal N ended it).
#ifndef TOLMK_COMMON_EXIT_CODES_H
#define TOLMK_COMMON_EXIT_CODES_H

namespace tolmk {

constexpr int EXIT_USAGE = 64;         // the command line cannot be used
constexpr int EXIT_TOLMK_FAILED = 125;  // tolmk itself failed (pid file, queues, output)
constexpr int EXIT_CANNOT_EXEC = 126;  // the program was found but cannot be run
constexpr int EXIT_NOT_FOUND = 127;    // the program was not found

}  // namespace tolmk

#endif

// Random bytes as lower-case hex, for names and tokens another local user
// must not guess. Should getrandom fail (it does not once the pool is
// ready), the pid, the clock and an address stand in: the caller's
// O_EXCL or comparison still holds, only the guessing gets easier.
#ifndef TOLMK_COMMON_RANDOM_HEX_H
#define TOLMK_COMMON_RANDOM_HEX_H

#include <stddef.h>

#include <string>

namespace tolmk {

// bytes random bytes, so 2 * bytes hex digits (at most 32).
std::string random_hex(size_t bytes);

}  // namespace tolmk

#endif

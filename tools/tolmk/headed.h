// Kept for the sweep's files until they use libtest/kernel_protocol.h
// directly: the headed line as the protocol parses it.
#ifndef TOLMK_HEADED_H
#define TOLMK_HEADED_H

#include <string_view>

#include "libtest/kernel_protocol.h"

namespace tolmk {

using Headed = kernel_protocol::headed_line;

inline bool parse_headed(std::string_view line, std::string_view test, Headed& out) {
    return kernel_protocol::parse_headed_line(line, test, out);
}

}  // namespace tolmk

#endif

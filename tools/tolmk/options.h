// Kept for sweep_options.cpp until it moves to common/option_table.h.
#ifndef TOLMK_OPTIONS_H
#define TOLMK_OPTIONS_H

#include <stddef.h>

#include <string>
#include <vector>

#include "run/options.h"

namespace tolmk {

// The value of option `name` given as args[i]: "--name=value", or the next
// argument (i then moves to it). False with a reason in error when missing.
bool option_value(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& value,
                  std::string& error);

}  // namespace tolmk

#endif

// Kept for sweep_options.cpp until it moves to common/option_table.h.
#include "options.h"

namespace tolmk {

// An '=' right behind the name marks an attached value, which may be empty: "--stall=" succeeds
// with "" and leaves i alone, so the next argument is not used up.
bool option_value(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& value,
                  std::string& error) {
    const std::string& arg = args[i];
    if (arg.size() > name.size() && arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return true;
    }
    if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return false;
    }
    value = args[++i];
    return true;
}

}  // namespace tolmk

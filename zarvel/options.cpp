// The test's sub-options: -o name=value[,name=value...]. What each value
// may be is decided in suboptions.cpp (shared with tolmk sweep); this file
// applies the values to the option record and sends the messages.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "suboptions.h"
#include "zarvel.h"

namespace {

using zarvel::value_check;

// Ends the test with exit code 10 (through test_end under -r).
[[noreturn]] void reject(int token, const char* value) {
    tolm_fatal(zarvel::exit_code::BAD_SUBOPTION, func_name, zarvel::msg::BAD_SUBOPTION, zarvel::SUBOPTIONS[token],
               value);
}

void copy_device(const char* value) {
    snprintf(cpuopts.dev, sizeof cpuopts.dev, "%s", value);
    snprintf(device_name_buf, sizeof device_name_buf, "%s", value);
    device_name = device_name_buf;
}

void parse_dev(const char* value, value_check check) {
    bool processor = strncmp(value, "cpu", 3) == 0;
    if (check == value_check::rejected) {
        // A name beginning with "cpu" that fits the buffers is copied before
        // it is refused, so that the refusal names it as its device.
        if (processor && strlen(value) < sizeof cpuopts.dev) {
            copy_device(value);
            tolm_message(0, DEBUG, func_name, 0, "DEV: value_string=%s", value);
        }
        reject(zarvel::TOKEN_DEV, value);
    }
    if (processor) {
        copy_device(value);
        int id = 0;
        if (sscanf(device_name, "cpu-unit%d", &id) == 1) {
            cpuopts.cpuid = id;
            cpuid_named = true;
        }
    }
    tolm_message(0, DEBUG, func_name, 0, "DEV: cpuid=%d,dev=%s", cpuopts.cpuid, cpuopts.dev);
}

void parse_cpuid(const char* value) {
    if (!cpuid_named) {
        // Named by dev= already: dev= wins, in either order. (-1 is a named
        // processor too once given: cpuid=4294967295 is refused, not taken
        // for "none named".)
        cpuopts.cpuid = static_cast<int32_t>(static_cast<uint32_t>(strtoul(value, nullptr, 10)));
        cpuid_named = true;
        if (cpuopts.dev[0] == '\0') {
            char dev[DEV_BUF];
            snprintf(dev, sizeof dev, "cpu-unit%0*d", cpuopts.cpuid < 10 ? 1 : 2, cpuopts.cpuid);
            copy_device(dev);
        }
    }
    tolm_message(0, DEBUG, func_name, 0, "CPUID: cpuid=%d,dev=%s", cpuopts.cpuid, cpuopts.dev);
}

// count and size: the low 32 bits of the value, as a signed 32-bit int.
int32_t number(const char* value) { return static_cast<int32_t>(static_cast<uint32_t>(strtoul(value, nullptr, 10))); }

}  // namespace

int process_args(char* arg) {
    set_func_name("process_args");
    trace_before(nullptr);
    int errors = 0;
    char* rest = arg;
    while (rest != nullptr && *rest != '\0') {
        char* value = nullptr;
        int token = zarvel::next_suboption(&rest, &value);
        const char* text = value != nullptr ? value : "";
        value_check check = zarvel::check_suboption(token, value);
        if (check != value_check::accepted) ++errors;
        if (check == value_check::rejected && token != zarvel::TOKEN_DEV) reject(token, text);
        if (token == zarvel::TOKEN_DEV) {
            parse_dev(text, check);  // accepted or refused: never without a value
            continue;
        }
        if (check != value_check::accepted) continue;
        switch (token) {
            case zarvel::TOKEN_TEST: set_test(value, cpuopts.test); break;
            case zarvel::TOKEN_PAT: set_pat(value, &cpuopts.pat); break;
            case zarvel::TOKEN_RETAIN: cpuopts.retain = zarvel::retain::from_value(text); break;
            case zarvel::TOKEN_COUNT: cpuopts.count = number(text); break;
            case zarvel::TOKEN_SIZE: cpuopts.size = number(text); break;
            case zarvel::TOKEN_CPUID: parse_cpuid(text); break;
            default: break;
        }
    }
    trace_after(nullptr);
    return errors == 0 ? -1 : 0;
}

int routine_usage() {
    set_func_name("routine_usage");
    trace_before(nullptr);
    tolm_message(0, CONSOLE, nullptr, zarvel::msg::USAGE, test_name);
    trace_after(nullptr);
    return 0;
}

// The test's sub-options: -o name=value[,name=value...].
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "zarvel.h"

namespace {

enum { TOKEN_DEV, TOKEN_COUNT, TOKEN_SIZE, TOKEN_RETAIN, TOKEN_CPUID, TOKEN_PAT, TOKEN_TEST };

// The token table; a name's position is its index. Names match exactly.
char* const sub_tokens[] = {const_cast<char*>("dev"),   const_cast<char*>("count"),
                            const_cast<char*>("size"),  const_cast<char*>("retain"),
                            const_cast<char*>("cpuid"), const_cast<char*>("pat"),
                            const_cast<char*>("test"),  nullptr};

constexpr size_t LIST_MAX = 80;

// Ends the test with exit code 10 (through test_end under -r).
[[noreturn]] void reject(int token, const char* value) {
    tolm_fatal(zarvel::exit_code::BAD_SUBOPTION, func_name, zarvel::msg::BAD_SUBOPTION, sub_tokens[token], value);
}

bool all_digits(const char* s) {
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// count, size and cpuid: digits only; 0 when the value is empty (an error
// without a message). The result is the value converted by strtoul.
bool read_number(int token, const char* value, int* errors, unsigned long* result) {
    if (*value == '\0') {
        ++*errors;
        return false;
    }
    if (!all_digits(value)) {
        ++*errors;
        reject(token, value);
        return false;
    }
    *result = strtoul(value, nullptr, 10);
    return true;
}

void copy_device(const char* value) {
    snprintf(cpuopts.dev, sizeof cpuopts.dev, "%s", value);
    snprintf(device_name_buf, sizeof device_name_buf, "%s", value);
    device_name = device_name_buf;
}

void parse_dev(const char* value, int* errors) {
    if (*value == '\0') {
        ++*errors;
        reject(TOKEN_DEV, value);
    } else if (strncmp(value, "cpu", 3) == 0) {
        if (strlen(value) >= sizeof cpuopts.dev) {
            // Longer than the device buffers hold.
            ++*errors;
            reject(TOKEN_DEV, value);
        } else {
            copy_device(value);
            int id = 0;
            if (sscanf(device_name, "cpu-unit%d", &id) == 1) {
                cpuopts.cpuid = id;
                cpuid_named = true;
            } else {
                ++*errors;
                tolm_message(0, DEBUG, func_name, 0, "DEV: value_string=%s", value);
                reject(TOKEN_DEV, value);
            }
        }
    }
    tolm_message(0, DEBUG, func_name, 0, "DEV: cpuid=%d,dev=%s", cpuopts.cpuid, cpuopts.dev);
}

void parse_cpuid(const char* value, int* errors) {
    if (*value == '\0') {
        ++*errors;
        return;
    }
    if (!all_digits(value)) {
        ++*errors;
        reject(TOKEN_CPUID, value);
    } else if (!cpuid_named) {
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

void parse_retain(const char* value, int* errors) {
    if (*value == '\0') {
        ++*errors;
        return;
    }
    static const char* const modes[] = {"purge", "save", "onerror"};
    for (int i = 0; i < 3; ++i) {
        if (strncasecmp(value, modes[i], 1) == 0) {
            cpuopts.retain = i;
            return;
        }
    }
    ++*errors;
    reject(TOKEN_RETAIN, value);
}

// Splits a list at '+' into an 81-byte copy and calls piece() for each
// piece, empty ones included; stops at the first piece it rejects.
template <typename Piece>
int each_piece(const char* list, Piece piece) {
    char buf[LIST_MAX + 1];
    snprintf(buf, sizeof buf, "%s", list);
    char* p = buf;
    for (;;) {
        char* plus = strchr(p, '+');
        if (plus != nullptr) *plus = '\0';
        if (!piece(p)) return -1;
        if (plus == nullptr) return 0;
        p = plus + 1;
    }
}

bool is_long_or_empty(const char* list) { return list == nullptr || *list == '\0' || strlen(list) > LIST_MAX; }

}  // namespace

int set_test(const char* list, int64_t* flags) {
    if (is_long_or_empty(list)) {
        flags[SUBTEST_CUC] = 1;
        flags[SUBTEST_G0] = 1;
        return 0;
    }
    return each_piece(list, [flags](const char* piece) {
        if (strcasecmp(piece, "CUC") == 0 || strcasecmp(piece, "C") == 0) {
            flags[SUBTEST_CUC] = 1;
        } else if (strcasecmp(piece, "G0") == 0 || strcasecmp(piece, "G") == 0) {
            flags[SUBTEST_G0] = 1;
        } else if (strcasecmp(piece, "All") == 0 || strcasecmp(piece, "A") == 0) {
            flags[SUBTEST_CUC] = 1;
            flags[SUBTEST_G0] = 1;
        } else {
            return false;
        }
        return true;
    });
}

int set_pat(const char* list, int64_t* pat) {
    if (is_long_or_empty(list)) {
        *pat = 1;
        return 0;
    }
    return each_piece(list, [pat](const char* piece) {
        if (strcasecmp(piece, "BASE") != 0 && strcasecmp(piece, "B") != 0) return false;
        *pat = 1;
        return true;
    });
}

int process_args(char* arg) {
    set_func_name("process_args");
    trace_before(nullptr);
    int errors = 0;
    char* rest = arg;
    while (rest != nullptr && *rest != '\0') {
        char* value = nullptr;
        int token = getsubopt(&rest, sub_tokens, &value);
        const char* text = value != nullptr ? value : "";
        unsigned long n = 0;
        switch (token) {
            case TOKEN_TEST:
                if (set_test(value, cpuopts.test) != 0) {
                    ++errors;
                    reject(token, text);
                }
                break;
            case TOKEN_PAT:
                if (set_pat(value, &cpuopts.pat) != 0) {
                    ++errors;
                    reject(token, text);
                }
                break;
            case TOKEN_RETAIN:
                parse_retain(text, &errors);
                break;
            case TOKEN_DEV:
                parse_dev(text, &errors);
                break;
            case TOKEN_COUNT:
                if (read_number(token, text, &errors, &n)) cpuopts.count = static_cast<int32_t>(static_cast<uint32_t>(n));
                break;
            case TOKEN_SIZE:
                if (read_number(token, text, &errors, &n)) {
                    if (n > MAX_SIZE_KB) {
                        // The byte count would not fit.
                        ++errors;
                        reject(token, text);
                    } else {
                        cpuopts.size = static_cast<int32_t>(n);
                    }
                }
                break;
            case TOKEN_CPUID:
                parse_cpuid(text, &errors);
                break;
            default:
                ++errors;
                break;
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

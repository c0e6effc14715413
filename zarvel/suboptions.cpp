/*
 * Walks an -o string one sub-option at a time and judges each value without storing it. A caller
 * loops on next_suboption, which hands getsubopt the shared token table, and passes the token and
 * value it gets to check_suboption. That function runs the list parsers set_test and set_pat on
 * scratch results, so a check and a real parse follow the same rules.
 */
#include "suboptions.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "facts.h"

namespace {

// The token table getsubopt takes: facts.h's names and a null entry.
struct TokenTable {
    // The extra slot stays null from the initializer; getsubopt finds the end of the table by it.
    char* names[zarvel::SUBOPTIONS.size() + 1] = {};
    TokenTable() {
        for (size_t i = 0; i < zarvel::SUBOPTIONS.size(); ++i) names[i] = const_cast<char*>(zarvel::SUBOPTIONS[i]);
    }
};

char* const* sub_tokens() {
    static const TokenTable table;
    return table.names;
}

constexpr size_t LIST_MAX = 80;

// True for an empty string too, so callers test for that first.
bool all_digits(const char* s) {
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Splits a list at '+' into an 81-byte copy and calls piece() for each
// piece, empty ones included; stops at the first piece it rejects.
template <typename Piece>
int each_piece(const char* list, Piece piece) {
    char buf[LIST_MAX + 1];
    // Never cuts the list, since both callers have already handled anything over LIST_MAX
    // characters.
    snprintf(buf, sizeof buf, "%s", list);
    char* p = buf;
    for (;;) {
        char* plus = strchr(p, '+');
        if (plus != nullptr) *plus = '\0';
        if (!piece(p)) return -1;
        // A trailing '+' still yields a last, empty piece: "B+" gives "B", then "".
        if (plus == nullptr) return 0;
        p = plus + 1;
    }
}

bool is_long_or_empty(const char* list) { return list == nullptr || *list == '\0' || strlen(list) > LIST_MAX; }

}  // namespace

int set_test(const char* list, int64_t* flags) {
    auto all = [flags] {
        for (size_t i = 0; i < zarvel::SUBTESTS.size(); ++i) flags[i] = 1;
    };
    if (is_long_or_empty(list)) {
        all();
        return 0;
    }
    // Flags are only ever set, so the caller clears them first. After -1, those set by earlier
    // pieces remain.
    return each_piece(list, [flags, &all](const char* piece) {
        if (strcasecmp(piece, "All") == 0 || strcasecmp(piece, "A") == 0) {
            all();
            return true;
        }
        for (size_t i = 0; i < zarvel::SUBTESTS.size(); ++i) {
            const zarvel::subtest_fact& t = zarvel::SUBTESTS[i];
            const char letter[2] = {t.letter, '\0'};
            if (strcasecmp(piece, t.name) == 0 || strcasecmp(piece, letter) == 0) {
                flags[i] = 1;
                return true;
            }
        }
        return false;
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

namespace zarvel {

// getsubopt puts a null over each comma it splits at, so *rest must point into writable text.
int next_suboption(char** rest, char** value) { return getsubopt(rest, sub_tokens(), value); }

value_check check_suboption(int token, const char* value) {
    const char* text = value != nullptr ? value : "";
    switch (token) {
        case TOKEN_TEST: {
            int64_t flags[2] = {0, 0};
            return set_test(value, flags) == 0 ? value_check::accepted : value_check::rejected;
        }
        case TOKEN_PAT: {
            int64_t pat = 0;
            return set_pat(value, &pat) == 0 ? value_check::accepted : value_check::rejected;
        }
        case TOKEN_RETAIN:
            if (*text == '\0') return value_check::error;
            return retain::from_value(text) >= 0 ? value_check::accepted : value_check::rejected;
        case TOKEN_DEV: {
            if (*text == '\0') return value_check::rejected;
            if (strncmp(text, "cpu", 3) != 0) return value_check::accepted;
            // Longer than the device buffers hold, or not a processor's name.
            int id = 0;
            // 79 characters still fit with their null; "cpu-unit" without a number converts
            // nothing and is rejected.
            if (strlen(text) >= DEV_BUF || sscanf(text, "cpu-unit%d", &id) != 1) return value_check::rejected;
            return value_check::accepted;
        }
        case TOKEN_COUNT:
        case TOKEN_SIZE:
        case TOKEN_CPUID:
            if (*text == '\0') return value_check::error;
            if (!all_digits(text)) return value_check::rejected;
            // The byte count of the pattern file would not fit.
            if (token == TOKEN_SIZE && strtoul(text, nullptr, 10) > MAX_SIZE_KB) return value_check::rejected;
            return value_check::accepted;
        // The -1 that next_suboption returns for an unknown name ends here.
        default:
            return value_check::error;
    }
}

}  // namespace zarvel

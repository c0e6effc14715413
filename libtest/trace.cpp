// Function tracing: Enter/Leave lines for traced functions and notes before
// and after their steps, as TRACE messages that show the nesting level and
// the function each level belongs to. Meant for the test's single flow of
// control; no locks.
#include <stdio.h>

#include "libtest/testinfo.h"

namespace {

constexpr int max_level = 40;

// The name of the function entered at each level (0 to 40). Names longer
// than a slot holds are cut to their first 79 characters.
char level_name[max_level + 1][NAME_BUF];

// What func_name points at when no traced function names itself. Its own
// buffer, so that it is neither a string literal nor the test state's
// func_name_buf.
char unknown_function[NAME_BUF];

void point_at_unknown() {
    snprintf(unknown_function, sizeof unknown_function, "%s", "unknown_function");
    func_name = unknown_function;
}

// The steps both functions start with. trace_level is public; a value
// outside the table is brought back into it rather than indexing past it.
char* current_slot() {
    if (func_name == nullptr) point_at_unknown();
    if (trace_level < 0) trace_level = 0;
    if (trace_level > max_level) trace_level = max_level;
    char* slot = level_name[trace_level];
    if (slot[0] == '\0') snprintf(slot, NAME_BUF, "%s", "unknown_function");
    return slot;
}

bool empty(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

void trace_before(const char* text) {
    if (trace == 0) return;
    char* slot = current_slot();
    if (empty(text) && trace_level < max_level) {
        ++trace_level;
        snprintf(level_name[trace_level], NAME_BUF, "%s", func_name);
        tolm_message(0, TRACE, nullptr, 0, "%s%d %s(Enter)", "L", trace_level, func_name);
        return;
    }
    tolm_message(0, TRACE, nullptr, 0, "%s%d %s (before) %s", "L", trace_level, slot,
                 text == nullptr ? "" : text);
}

void trace_after(const char* text) {
    if (trace == 0) return;
    char* slot = current_slot();
    if (empty(text) && trace_level > 0) {
        tolm_message(0, TRACE, nullptr, 0, "%s%d %s(Leave)", "L", trace_level, slot);
        --trace_level;
        point_at_unknown();
        return;
    }
    tolm_message(0, TRACE, nullptr, 0, "%s%d %s (after) %s", "L", trace_level, slot,
                 text == nullptr ? "" : text);
}

// The headed line: its formatter (used by the library's delivery) and its
// parser (used by tolmk). See libtest/kernel_protocol.h.
#include "libtest/kernel_protocol.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

namespace kernel_protocol {

namespace {

const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

// Instance 0 and processor -1 mean "none" and print nothing: (2, -1) gives ".2", (2, 3) gives
// ".2(P3)", (0, 3) gives "(P3)" and (0, -1) an empty string. instance_token starts from the same
// two values, so a part left out reads back unchanged.
void format_instance_suffix(char* out, size_t room, int instance, int processor) {
    if (room == 0) return;
    if (instance != 0 && processor == -1)
        snprintf(out, room, ".%d", instance);
    else if (instance != 0)
        snprintf(out, room, ".%d(P%d)", instance, processor);
    else if (processor == -1)
        out[0] = '\0';
    else
        snprintf(out, room, "(P%d)", processor);
}

void format_headed_line(char* out, size_t room, const headed_fields& f) {
    if (room == 0) return;
    const char* ending = or_empty(f.ending);
    // Counting stops at room, which is enough to tell that the ending does not fit. The body size
    // includes its NUL: with room 10 and an ending of 2, the body gets 8 bytes, so 7 characters, 2
    // of ending and the final NUL fill the buffer exactly.
    size_t ending_len = strnlen(ending, room);
    // The body leaves room for the ending; an ending that does not fit at
    // all leaves the body one byte.
    size_t body = ending_len < room ? room - ending_len : 1;
    // Large enough for two full int values: the longest suffix has 26 characters.
    char suffix[32];
    format_instance_suffix(suffix, sizeof suffix, f.instance, f.processor);
    const char* test = or_empty(f.test);
    const int text_max = static_cast<int>(LINE_TEXT_MAX);
    // A cause/action line shows CAUSE_ACTION_SHOWN in place of its id and drops the subtest. Its
    // cause_action follows the text directly and is cut only by the body size, not by
    // LINE_TEXT_MAX.
    if (f.id != CAUSE_ACTION_ID) {
        const char* subtest = f.subtest;
        snprintf(out, body, "%s%s%s%.*s.%d %s %s%s %s %s: %.*s", LINE_PREFIX, test, subtest != nullptr ? "." : "",
                 static_cast<int>(SUBTEST_MAX), or_empty(subtest), f.id, or_empty(f.stamp), test, suffix,
                 or_empty(f.device), or_empty(f.type_name), text_max, or_empty(f.text));
    } else {
        snprintf(out, body, "%s%s.%d %s %s%s %s %s: %.*s%s", LINE_PREFIX, test, CAUSE_ACTION_SHOWN, or_empty(f.stamp),
                 test, suffix, or_empty(f.device), or_empty(f.type_name), text_max, or_empty(f.text),
                 or_empty(f.cause_action));
    }
    // Measured in the buffer, because snprintf returns the uncut length. The ending therefore
    // lands right behind a shortened body too.
    size_t used = strnlen(out, room);
    if (used + 1 >= room) return;
    size_t n = strnlen(ending, room - used - 1);
    memcpy(out + used, ending, n);
    out[used + n] = '\0';
}

namespace {

// Reads decimal digits at s[at...] into v (up to INT_MAX); advances at.
bool digits(std::string_view s, size_t& at, long& v) {
    size_t start = at;
    v = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
        v = v * 10 + (s[at] - '0');
        // Tested after each digit, so v is at most INT_MAX before the next multiplication:
        // 2147483647 passes, 2147483648 fails.
        if (v > INT_MAX) return false;
        ++at;
    }
    return at > start;
}

// Matches "<test>[.<instance>][(P<processor>)] " at s[at...].
bool instance_token(std::string_view s, size_t at, std::string_view test, headed_line& out, size_t& end) {
    // at may equal s.size() but not exceed it, or substr throws.
    if (s.substr(at, test.size()) != test) return false;
    at += test.size();
    long instance = 0, processor = -1;
    if (at < s.size() && s[at] == '.') {
        ++at;
        if (!digits(s, at, instance)) return false;
    }
    if (s.substr(at, 2) == "(P") {
        at += 2;
        if (!digits(s, at, processor) || at >= s.size() || s[at] != ')') return false;
        ++at;
    }
    // The closing blank keeps a test name from matching the start of a longer word. out and end
    // are written only after this last check.
    if (at >= s.size() || s[at] != ' ') return false;
    out.instance = static_cast<int>(instance);
    out.processor = static_cast<int>(processor);
    end = at + 1;
    return true;
}

bool known_type(std::string_view name) {
    if (name == OTHER_TYPE_NAME) return true;
    for (std::string_view t : TYPE_NAMES)
        if (name == t) return true;
    return false;
}

}  // namespace

bool parse_headed_line(std::string_view line, std::string_view test, headed_line& out) {
    // Clears what an earlier line left. After a false return, out may be partly filled.
    out = headed_line{};
    if (test.empty()) return false;
    const std::string prefix = std::string(LINE_PREFIX) + std::string(test) + ".";
    if (line.substr(0, prefix.size()) != prefix) return false;
    // <subtest>.<id> or <id>, up to the first blank.
    size_t blank = line.find(' ', prefix.size());
    if (blank == std::string_view::npos) return false;
    std::string_view first = line.substr(prefix.size(), blank - prefix.size());
    // The last dot separates the id, so a subtest may contain dots itself: "a.b.12" gives subtest
    // "a.b" and id 12.
    size_t dot = first.rfind('.');
    std::string_view id = dot == std::string_view::npos ? first : first.substr(dot + 1);
    size_t at = 0;
    bool negative = !id.empty() && id[0] == '-';
    if (negative) at = 1;
    // digits takes no sign, hence the start behind '-'. Comparing at with the size rejects
    // trailing characters, as in "12x".
    if (!digits(id, at, out.id) || at != id.size()) return false;
    if (negative) out.id = -out.id;
    if (dot != std::string_view::npos) {
        out.subtest = std::string(first.substr(0, dot));
        if (out.subtest.empty()) return false;
    }
    // The stamp runs up to the first " <test><suffix> ".
    size_t stamp_start = blank + 1, rest = 0;
    // Starting on the stamp's first character lets an empty stamp match at once. A stamp with
    // blanks works too, since each blank is tried until the test name follows.
    size_t search = stamp_start;
    for (;;) {
        search = line.find(' ', search);
        if (search == std::string_view::npos) return false;
        if (instance_token(line, search + 1, test, out, rest)) break;
        ++search;
    }
    out.stamp = std::string(line.substr(stamp_start, search - stamp_start));
    // <device> <TYPE>: <text>
    size_t dev_end = line.find(' ', rest);
    if (dev_end == std::string_view::npos) return false;
    // The first ": " behind the device ends the type, so later ones stay in the text.
    size_t colon = line.find(": ", dev_end + 1);
    if (colon == std::string_view::npos) return false;
    std::string_view type = line.substr(dev_end + 1, colon - dev_end - 1);
    if (!known_type(type)) return false;
    out.device = std::string(line.substr(rest, dev_end - rest));
    out.type_name = std::string(type);
    std::string_view text = line.substr(colon + 2);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    out.text = std::string(text);
    return true;
}

}  // namespace kernel_protocol

// Which texts may be used as printf formats: a text from a catalog or a
// message file is installation data, and a format whose conversions do not
// take the arguments its caller passes reads the wrong things off the stack
// (or writes through %n). Each conversion is classified by the argument it
// takes; a text fits when its conversions take, in order, a prefix of the
// arguments the caller passes.
#include <string.h>

#include "internal.h"

namespace {

tolm_kinds_lookup kinds_lookup = nullptr;

bool is_flag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\''; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The kind of argument one conversion takes: 'i', 'l', 's', 0 for none
// (%%), or '?' when the conversion is refused: %n, a '*' width or
// precision, a positional argument, a floating or pointer conversion, a
// wide string, a length the callers never pass, or a '%' at the end.
char conversion(const char*& p) {
    ++p;  // the '%'
    if (*p == '%') {
        ++p;
        return 0;
    }
    while (is_flag(*p)) ++p;
    while (is_digit(*p)) ++p;
    if (*p == '$' || *p == '*') return '?';
    if (*p == '.') {
        ++p;
        if (*p == '*') return '?';
        while (is_digit(*p)) ++p;
        if (*p == '$') return '?';
    }
    int longs = 0;
    int shorts = 0;
    for (;; ++p) {
        if (*p == 'l') ++longs;
        else if (*p == 'h') ++shorts;
        else break;
    }
    if (longs > 2 || shorts > 2 || (longs > 0 && shorts > 0)) return '?';
    char c = *p;
    if (c == '\0') return '?';
    ++p;
    switch (c) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        // long and long long are one size here: both are taken as 'l'.
        static_assert(sizeof(long) == sizeof(long long));
        return longs > 0 ? 'l' : 'i';
    case 'c': return longs == 0 && shorts == 0 ? 'i' : '?';
    case 's': return longs == 0 && shorts == 0 ? 's' : '?';
    default: return '?';
    }
}

}  // namespace

int format_kinds(const char* format, char* kinds, size_t size) {
    if (format == nullptr || kinds == nullptr || size == 0) return -1;
    size_t n = 0;
    for (const char* p = format; *p != '\0';) {
        if (*p != '%') {
            ++p;
            continue;
        }
        char k = conversion(p);
        if (k == '?') return -1;
        if (k == 0) continue;
        if (n + 1 >= size) return -1;
        kinds[n++] = k;
    }
    kinds[n] = '\0';
    return static_cast<int>(n);
}

int format_fits(const char* format, const char* kinds) {
    char found[64];
    if (format_kinds(format, found, sizeof found) < 0) return 0;
    if (kinds == nullptr) return 1;
    size_t n = strlen(found);
    return n <= strlen(kinds) && strncmp(found, kinds, n) == 0 ? 1 : 0;
}

void set_message_kinds(tolm_kinds_lookup lookup) { kinds_lookup = lookup; }

const char* message_kinds(int msgid) {
    if (kinds_lookup == nullptr) return nullptr;
    const char* kinds = kinds_lookup(msgid);
    return kinds != nullptr ? kinds : "";
}

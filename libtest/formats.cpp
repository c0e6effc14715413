// Which texts may be used as printf formats. A text from a catalog or a
// message file is installation data, trusted only as far as the rules for
// who may write those files go (open_text_file); a format whose conversions
// do not take the arguments its caller passes makes vsnprintf read the
// wrong things. Each conversion is classified by the argument it takes.
//
// What a mismatched text can do:
// - %n writes through its argument: never used, whatever the source.
// - '*' widths and positional "%N$" arguments take arguments out of the
//   order the text shows: never used (not worth their risk).
// - With a lookup (the test gives, per id, the kinds it sends), a text is
//   used only when its conversions take, in order, a prefix of those
//   kinds: it can neither read past the arguments nor take an int for a
//   pointer, so a wrong text shows at worst a wrong but harmless line.
// - Without a lookup, every conversion that takes its argument by value is
//   let through, and %s. A text that does not fit its caller then reads an
//   argument slot of the wrong type or one not passed: a value conversion
//   shows a garbage number (a register or stack word, nothing written);
//   %s reads through whatever that slot holds and can show memory or crash
//   the test. The text comes from a file that only root or the user
//   running the test can change, so this is their own mistake, not
//   another user's lever.
#include <string.h>

#include "internal.h"

namespace {

tolm_kinds_lookup kinds_lookup = nullptr;

bool is_flag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\''; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class Length { none, hh, h, l, ll, j, z, t, L };

// The length modifier at p, which moves past it.
Length length_modifier(const char*& p) {
    switch (*p) {
    case 'h':
        ++p;
        return *p == 'h' ? (++p, Length::hh) : Length::h;
    case 'l':
        ++p;
        return *p == 'l' ? (++p, Length::ll) : Length::l;
    case 'j': ++p; return Length::j;
    case 'z': ++p; return Length::z;
    case 't': ++p; return Length::t;
    case 'L': ++p; return Length::L;
    default: return Length::none;
    }
}

// The kind of argument of conversion letter c with length len, '?' for a
// pair printf does not take.
char kind_of(char c, Length len) {
    switch (c) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        switch (len) {
        case Length::none:
        case Length::hh:
        case Length::h: return 'i';  // promoted to int
        case Length::l:
        case Length::ll:
            // long and long long are one size here: both are taken as 'l'.
            static_assert(sizeof(long) == sizeof(long long));
            return 'l';
        case Length::j: return 'j';
        case Length::z: return 'z';
        case Length::t: return 't';
        case Length::L: return '?';
        }
        return '?';
    case 'c':
        if (len == Length::none) return 'i';
        return len == Length::l ? 'w' : '?';
    case 's': return len == Length::none ? 's' : '?';
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (len == Length::none || len == Length::l) return 'f';
        return len == Length::L ? 'F' : '?';
    case 'p': return len == Length::none ? 'p' : '?';
    default: return '?';
    }
}

// The kind of argument one conversion takes (see testinfo.h for the
// letters), 0 for none (%%), or '?' when the conversion is refused: %n, a
// '*' width or precision, a positional argument, a length the conversion
// does not take (%ls, %Ld, %hf), one printf does not know, or a '%' at the
// end.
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
    const Length len = length_modifier(p);
    const char c = *p;
    if (c == '\0') return '?';
    ++p;
    return kind_of(c, len);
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

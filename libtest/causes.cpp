// Probable causes and recommended actions: numbered lists that a test adds
// to a send_message line. Each function owns its result buffers and reuses
// them; a result stays valid until the next call of the same function.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "libtest/testinfo.h"
#include "internal.h"

namespace {

const char err_causes_msg[] = " ->Probable Cause(s):";
const char err_actions_msg[] = " =>Recommended Action(s):";
constexpr size_t causes_hdr = sizeof err_causes_msg - 1;    // 21
constexpr size_t actions_hdr = sizeof err_actions_msg - 1;  // 25

// The numbered items of one call, the header not counted.
constexpr size_t list_max = 512;

char causes_buf[causes_hdr + list_max + 1];
char actions_buf[actions_hdr + list_max + 1];
// Room for the longest causes text err_causes makes and the longest
// actions text.
char joined_buf[sizeof causes_buf - 1 + sizeof actions_buf - 1 + 1];

// Writes the header and " (n)item" for each item from first on, until a
// null pointer, into out. The list keeps at most list_max characters: the
// item that does not fit is cut (and left out with its number when not even
// its number and one character fit) and the items after it are not taken.
// Returns the list's length.
size_t build_list(char* out, const char* header, size_t header_len, const char* first,
                  va_list ap) {
    memcpy(out, header, header_len);
    char* list = out + header_len;
    size_t len = 0;
    int n = 1;
    for (const char* item = first; item != nullptr; item = va_arg(ap, const char*), ++n) {
        char num[16];
        size_t num_len = static_cast<size_t>(snprintf(num, sizeof num, " (%d)", n));
        size_t item_len = strlen(item);
        if (len + num_len + item_len <= list_max) {
            memcpy(list + len, num, num_len);
            memcpy(list + len + num_len, item, item_len);
            len += num_len + item_len;
            continue;
        }
        // The item is cut to what is left; its number goes in only whole and
        // with at least one character of the item behind it, so that a list
        // never ends in a half number or a number of nothing.
        if (num_len < list_max - len) {
            memcpy(list + len, num, num_len);
            len += num_len;
            size_t take = item_len < list_max - len ? item_len : list_max - len;
            memcpy(list + len, item, take);
            len += take;
        }
        break;
    }
    list[len] = '\0';
    return len;
}

}  // namespace

char* err_causes(const char* cause, ...) {
    LockGuard lock(mutex_errcauses);
    va_list ap;
    va_start(ap, cause);
    size_t len = build_list(causes_buf, err_causes_msg, causes_hdr, cause, ap);
    va_end(ap);
    return len == 0 ? nullptr : causes_buf;
}

char* err_actions(const char* causes, ...) {
    LockGuard lock(mutex_actions);
    va_list ap;
    va_start(ap, causes);
    const char* first = va_arg(ap, const char*);
    size_t len = build_list(actions_buf, err_actions_msg, actions_hdr, first, ap);
    va_end(ap);
    if (len == 0) return const_cast<char*>(causes);

    // Joined in a local buffer first: causes may be an earlier result of
    // this function, that is, joined_buf itself. A causes text longer than
    // err_causes can make is cut so that the whole actions text fits.
    char joined[sizeof joined_buf];
    size_t actions_len = actions_hdr + len;
    size_t causes_len = causes == nullptr ? 0 : strlen(causes);
    if (causes_len > sizeof joined - 1 - actions_len) causes_len = sizeof joined - 1 - actions_len;
    if (causes_len > 0) memcpy(joined, causes, causes_len);
    memcpy(joined + causes_len, actions_buf, actions_len + 1);
    memcpy(joined_buf, joined, causes_len + actions_len + 1);
    return joined_buf;
}

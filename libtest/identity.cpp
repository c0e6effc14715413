// Identity and version helpers: who the test is (its index among the
// suite's names, its version numbers), where it runs (architecture from the
// host id), a superuser check and a text for an error number.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libtest/testinfo.h"
#include "platform.h"

namespace {

// Leading decimal number of text as atoi reads it (blanks and a sign
// allowed), held to the int range instead of overflowing.
int leading_int(const char* text) {
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The host id text of the Linux layer converted to a number. False when the
// host id cannot be had or the text holds no number.
bool host_id(unsigned long* id) {
    char buf[256];
    if (tolm_sysinfo(SI_HW_SERIAL, buf, sizeof buf) < 0) return false;
    char* end = nullptr;
    *id = strtoul(buf, &end, 10);
    return end != buf;
}

}  // namespace

int get_test_id(const char* name, const char* const* table) {
    if (name == nullptr || table == nullptr) return 999;
    for (int i = 0; table[i] != nullptr; ++i)
        if (strcmp(name, table[i]) == 0) return i;
    return 999;
}

int get_sccs_version(const char* text) {
    if (text == nullptr) return 99;
    for (int i = 0; i < 6 && text[i] != '\0'; ++i)
        if (text[i] == '.') return leading_int(text + i + 1);
    return 99;
}

// The version's digits as one number: dots left out, any other non-digit
// taken as 0, padded to three digits. At most 19 characters fit the
// buffer; a text with more, or digits whose value does not fit an int,
// have no version number and give 999.
int get_version_id(const char* text) {
    if (text == nullptr || !isdigit(static_cast<unsigned char>(text[0]))) return 999;
    char buf[20];
    size_t n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '.') continue;
        if (n == sizeof buf - 1) return 999;
        buf[n++] = isdigit(static_cast<unsigned char>(*p)) ? *p : '0';
    }
    while (n < 3) buf[n++] = '0';
    buf[n] = '\0';
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(buf, &end, 10);
    if (errno == ERANGE || v > INT_MAX) return 999;
    return static_cast<int>(v);
}

unsigned long zeph_cpu() {
    unsigned long id = 0;
    if (!host_id(&id) || id == 0) return 0;
    return id >> 24;
}

int zeph_arch_of(unsigned long hostid) {
    unsigned long top = hostid >> 24;
    if (top == 0x20) return 5;
    switch (top & 0xF0) {
        case 0x20: return 2;
        case 0x50: return 5;
        case 0x70: return 7;
        default: return 5;
    }
}

int zeph_arch() {
    unsigned long id = 0;
    if (!host_id(&id)) return 0;
    return zeph_arch_of(id);
}

void check_superuser() {
    if (geteuid() == 0) return;
    fputs("ERROR: Must be super-user.\n", stdout);
    fflush(stdout);
    tolm_exit(1);
}

// The host's text for an error number it knows. glibc's strerror answers
// every number ("Unknown error N"), so a number is taken as known only when
// the host has a description of its own for it; negative numbers and the
// rest get the "Can not map" text.
const char* errmsg(int errnum) {
    static char buf[1024];
    if (errnum >= 0) {
#ifdef __GLIBC__
        if (strerrordesc_np(errnum) != nullptr) return strerror(errnum);
#else
        const char* text = strerror(errnum);
        if (text != nullptr && strncmp(text, "Unknown error", 13) != 0) return text;
#endif
    }
    snprintf(buf, sizeof buf, "Error: Can not map errnum %x", static_cast<unsigned>(errnum));
    return buf;
}

// Library messages (one table: id and default text), the lookup of a
// test's own message ids, and the catalog search path.
//
// The table is the only source of the library's texts: the build prints
// the libtest catalog source from it (catsrc/main.cpp), so the catalog and
// the defaults cannot drift apart.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

namespace {

// Ascending by id. Many texts carry their own double quotes: they are part
// of the message. The delivery-failure texts carry their prefix and newline.
constexpr LibText texts[] = {
    {300, "\"%s: Started.\""},
    {301, "\"Started.\""},
    {310, "\"%s: Stopped with too many errors!\""},
    {311, "\"Stopped with too many errors!\""},
    {312, "\"%s: Stopped with errors.\""},
    {313, "\"Stopped with errors.\""},
    {314, "\"%s: Stopped successfully.\""},
    {315, "\"Stopped successfully.\""},
    {316, " (run_on_error exit)"},
    {2000, " (run_on_error message %d)\n"},
    {2310, "\nUsage: %s [-scruvdtelnf] [-p n] [-i n] [-w n] %s %s %s\n"},
    {2320,
     "\nStandard arguments:\n"
     "        -s      Tolm mode\n"
     "        -c      enable core file\n"
     "        -r      run on error\n"
     "        -u      list usage\n"
     "        -v      verbose mode\n"
     "        -d      debug mode\n"
     "        -t      test function trace mode\n"
     "\t-e\tstress mode\n"
     "        -l      online mode\n"
     "        -f      offline mode\n"
     "        -n      connectivity mode\n"
     "        -p n    n: number of passes [1]\n"
     "        -i n    n: number of total instances for the test [1]\n"
     "        -w n    n: which instance this test is assigned [0]\n"
     "%s"},
    {2321, "        -o      test specific command arguments \n\n"},
    {4000, "\"Could not find text for message id %d.\""},
    {4010, "\"Missed one test message, function msgrcv error (%s)!\""},
    {4020, "ZEPHtolm.libtest.4020 WARNING: Cannot read /tmp/tolm.pid file.\n"},
    {4300, "\"Could not set environment variable NLSPATH.\""},
    {6000, "\"%s line %d: number too large (%s)\""},
    {6010, "ZEPHtolm.libtest.6010 ERROR: Function gettimeofday failed (%s).\n"},
    {6020, "\"Function malloc failed (%s).\""},
    {6030, "\"Failed to initialize receive message queue (%s).\""},
    {6040, "\"Failed to read test message queue status (%s).\""},
    {6050, "ZEPHtolm.libtest.6050 ERROR: funcation msgsnd(%s,%s): IPC message not sent (%s).\n"},
    {8000, "\"Function malloc failed (%s).\""},
    {8010,
     "ZEPHtolm.libtest.8010 FATAL: function msgget failed (%s,%s): IPC message queue not "
     "existing (%s).\n"},
    {8011, "ZEPHtolm.libtest.8011 FATAL: function ftok failed (%s,%s): %s.\n"},
    {8020, "ZEPHtolm.libtest.8020 FATAL: Cannot open /tmp/tolm.pid; tolmk may not be running (%s).\n"},
    {8300, "\"Invalid command argument.\""},
    {8310, "illegal instruction"},
    {8311, "trace trap"},
    {8312, "emulator trap"},
    {8313, "arithmetic exception"},
    {8314, "bus error"},
    {8315, "segmentation violation"},
    {8316, "bad argument to system call"},
    {8317, "unknown exception signal"},
    {8320, "\"%s current test modes supported:"},
    {8321, " online(-l)"},
    {8322, " offline(-f)"},
    {8323, " connectivity(-n)"},
};

constexpr bool ascending() {
    for (size_t i = 1; i < sizeof texts / sizeof texts[0]; ++i)
        if (texts[i - 1].id >= texts[i].id) return false;
    return true;
}
static_assert(ascending(), "library messages are kept in ascending id order, each once");

}  // namespace

const LibText* library_texts(size_t* count) {
    *count = sizeof texts / sizeof texts[0];
    return texts;
}

#ifndef LIBTEST_CATALOG_SOURCE_ONLY

namespace {

// The search path added when the test's catalog is not found: the install
// keeps the catalogs beside bin/, and the working directory is bin/.
const char* const msg_locale = "../lib/locale/%L/LC_MESSAGES/%N.cat";

// A catalog handle is usable unless it still holds its initial value or the
// -1 of a failed catopen.
bool catalog_open(nl_catd catd) { return catd != nullptr && catd != reinterpret_cast<nl_catd>(-1); }

const char* default_text(int id) {
    size_t lo = 0, hi = sizeof texts / sizeof texts[0];
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (texts[mid].id == id) return texts[mid].text;
        if (texts[mid].id < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

}  // namespace

char* compose(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(buf, size, fmt, ap) < 0) buf[0] = '\0';
    va_end(ap);
    return buf;
}

void append(char* buf, size_t size, const char* text) {
    size_t used = strnlen(buf, size);
    if (used + 1 >= size) return;
    size_t n = strnlen(text, size - used - 1);
    memcpy(buf + used, text, n);
    buf[used + n] = '\0';
}

const char* libmsg(int id) {
    const char* fallback = default_text(id);
    if (fallback == nullptr) fallback = "";
    if (!catalog_open(lib_catd)) return fallback;
    return catgets(lib_catd, 1, id, fallback);
}

const char* tolm_getmsg(int msgid) {
    if (catalog_open(tolm_catd)) {
        const char* found = catgets(tolm_catd, 1, msgid, nullptr);
        if (found != nullptr) return found;
    }
    if (msgid == 0 || msgno <= 0) return nullptr;
    int n = msgno < 2000 ? msgno : 2000;
    for (int i = 0; i < n; ++i) {
        const char* entry = testmsgp[i];
        if (entry == nullptr) continue;
        int64_t number;
        memcpy(&number, entry, sizeof number);
        if (number == msgid) return entry + sizeof number;
    }
    return nullptr;
}

void set_nlspath() {
    // The setting stays in the environment (putenv keeps the memory).
    static char nlspath_buf[80];
    char* setting = nullptr;
    const char* old = getenv("NLSPATH");
    if (old != nullptr) {
        size_t size = strlen(old) + strlen(msg_locale) + 12;
        setting = static_cast<char*>(malloc(size));
        if (setting != nullptr) compose(setting, size, "NLSPATH=%s:%s", old, msg_locale);
    } else {
        setting = compose(nlspath_buf, sizeof nlspath_buf, "NLSPATH=%s", msg_locale);
    }
    if (setting == nullptr || putenv(setting) != 0) {
        free(setting == nlspath_buf ? nullptr : setting);
        tolm_message(0, WARNING, nullptr, 0, libmsg(4300));
    }
}

#endif

// Library messages (one table: id and default text), the lookup of a
// test's own message ids, and the catalog search path.
//
// The table is the only source of the library's texts: the build prints
// the libtest catalog source from it (catsrc/main.cpp), so the catalog and
// the defaults cannot drift apart.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <string>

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
    {4030, "\"Text of message %d from %s not used: its conversions do not fit the message's arguments.\""},
    {4031, "\"Message file %s not used: it is writable by group or others, or owned by another user.\""},
    {4032, "\"Catalog %s not used: it is writable by group or others, or owned by another user.\""},
    {4033,
     "\"Reply queue %s not used: it belongs to another user or is open to others; no replies are taken.\""},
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

namespace {

// Ids whose text has been passed over once already: the WARNING is given
// once per id and source kind, not on every pass.
constexpr int WARNED_IDS = 10000;
std::bitset<WARNED_IDS> warned_test_ids;
std::bitset<WARNED_IDS> warned_lib_ids;
// Set while such a WARNING is on its way: a text it needs in turn is taken
// as it is found, without a second warning.
thread_local bool warning_now = false;

// The WARNING that a text was passed over. Its own text is the built-in
// default: the catalog that gave the unfit text is not asked again.
void warn_unfit(std::bitset<WARNED_IDS>& warned, int id, const char* source) {
    if (warning_now) return;
    if (id >= 0 && id < WARNED_IDS) {
        if (warned.test(static_cast<size_t>(id))) return;
        warned.set(static_cast<size_t>(id));
    }
    warning_now = true;
    char text[512];
    compose(text, sizeof text, default_text(4030), id, source);
    tolm_message(0, WARNING, nullptr, 0, "%s", text);
    warning_now = false;
}

const char* table_text(int msgid) {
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

}  // namespace

void reset_text_checks() {
    warned_test_ids.reset();
    warned_lib_ids.reset();
}

const char* libmsg(int id) {
    const char* fallback = default_text(id);
    if (fallback == nullptr) fallback = "";
    if (!catalog_open(lib_catd)) return fallback;
    const char* found = catgets(lib_catd, 1, id, fallback);
    if (found == fallback) return found;
    // The default's conversions are what every caller passes.
    char kinds[64];
    if (format_kinds(fallback, kinds, sizeof kinds) >= 0 && format_fits(found, kinds)) return found;
    warn_unfit(warned_lib_ids, id, "the libtest catalog");
    return fallback;
}

const char* checked_text(int msgid, bool* refused) {
    *refused = false;
    const char* kinds = message_kinds(msgid);
    if (catalog_open(tolm_catd)) {
        const char* found = catgets(tolm_catd, 1, msgid, nullptr);
        if (found != nullptr) {
            if (format_fits(found, kinds)) return found;
            *refused = true;
            warn_unfit(warned_test_ids, msgid, "the test's catalog");
        }
    }
    const char* found = table_text(msgid);
    if (found == nullptr) return nullptr;
    if (format_fits(found, kinds)) return found;
    *refused = true;
    warn_unfit(warned_test_ids, msgid, msgfname);
    return nullptr;
}

int open_text_file(const char* path, bool* refused) {
    *refused = false;
    // A privileged process reaches its texts only through directories and
    // links that no other user can change.
    int fd = privileged() ? open_walked(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, refused)
                          : open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    if (!trusted_node(st)) {
        close(fd);
        *refused = true;
        return -1;
    }
    return fd;
}

namespace {

// The host's own catalog directories, searched after NLSPATH.
const char* const system_nlspath =
    "/usr/share/locale/%L/%N:/usr/share/locale/%L/LC_MESSAGES/%N:"
    "/usr/share/locale/%l/%N:/usr/share/locale/%l/LC_MESSAGES/%N";

// One entry of the search path with its % fields filled in; an empty entry
// names the catalog itself.
std::string expand(const std::string& entry, const char* name, const std::string& locale) {
    if (entry.empty()) return name;
    size_t us = locale.find_first_of("_.@");
    std::string language = locale.substr(0, us);
    std::string territory, codeset;
    if (us != std::string::npos && locale[us] == '_') {
        size_t end = locale.find_first_of(".@", us + 1);
        territory = locale.substr(us + 1, end == std::string::npos ? std::string::npos : end - us - 1);
    }
    size_t dot = locale.find('.');
    if (dot != std::string::npos) {
        size_t end = locale.find('@', dot + 1);
        codeset = locale.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
    }
    std::string out;
    for (size_t i = 0; i < entry.size(); ++i) {
        if (entry[i] != '%' || i + 1 == entry.size()) {
            out += entry[i];
            continue;
        }
        switch (entry[++i]) {
        case 'N': out += name; break;
        case 'L': out += locale; break;
        case 'l': out += language; break;
        case 't': out += territory; break;
        case 'c': out += codeset; break;
        case '%': out += '%'; break;
        default:
            out += '%';
            out += entry[i];
            break;
        }
    }
    return out;
}

// Opens the catalog file fd already holds, so that what was checked is what
// is read; without /proc, the checked path itself.
nl_catd catopen_checked(int fd, const std::string& path) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    nl_catd catd = access(self, R_OK) == 0 ? catopen(self, 0) : catopen(path.c_str(), 0);
    close(fd);
    return catd;
}

nl_catd open_trusted(const std::string& path, bool* opened) {
    bool refused = false;
    int fd = open_text_file(path.c_str(), &refused);
    *opened = fd >= 0;
    if (fd < 0) {
        // Missing or not a catalog at all (a directory, a device): the
        // search goes on without a word. The search runs twice when the
        // first finds nothing: one WARNING for a refused file.
        static std::string warned;
        if (refused && warned != path) {
            warned = path;
            char text[512];
            compose(text, sizeof text, libmsg(4032), path.c_str());
            tolm_message(0, WARNING, nullptr, 0, "%s", text);
        }
        return reinterpret_cast<nl_catd>(-1);
    }
    return catopen_checked(fd, path);
}

}  // namespace

bool texts_found_here() {
    if (message_file_here()) return true;
    const char* lang = getenv("LANG");
    for (const char* locale : {lang != nullptr && *lang != '\0' ? lang : "C", "C"}) {
        bool refused = false;
        int fd = open_text_file(expand(msg_locale, test_name, locale).c_str(), &refused);
        if (fd >= 0) {
            close(fd);
            return true;
        }
    }
    return false;
}

void warn_refused_texts(const std::string& dir) {
    warn_refused_message_file(dir);
    const char* lang = getenv("LANG");
    const std::string first = lang != nullptr && *lang != '\0' ? lang : "C";
    for (const std::string& locale : {first, std::string("C")}) {
        if (&locale != &first && locale == first) continue;
        const std::string path = dir + "/" + expand(msg_locale, test_name, locale);
        bool refused = false;
        int fd = open_text_file(path.c_str(), &refused);
        if (fd >= 0) {
            close(fd);
        } else if (refused) {
            char text[512];
            compose(text, sizeof text, libmsg(4032), path.c_str());
            tolm_message(0, WARNING, nullptr, 0, "%s", text);
        }
    }
}

nl_catd open_catalog(const char* name) {
    bool opened = false;
    if (name == nullptr) return reinterpret_cast<nl_catd>(-1);
    if (strchr(name, '/') != nullptr) return open_trusted(name, &opened);
    const char* lang = getenv("LANG");
    std::string locale = lang != nullptr && *lang != '\0' ? lang : "C";
    const char* nlspath = getenv("NLSPATH");
    std::string search = nlspath != nullptr && *nlspath != '\0' ? std::string(nlspath) + ":" + system_nlspath
                                                                : std::string(system_nlspath);
    // The first file that opens and may be trusted is the catalog, as the
    // host takes the first that opens.
    for (size_t start = 0;;) {
        size_t colon = search.find(':', start);
        std::string entry = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        nl_catd catd = open_trusted(expand(entry, name, locale), &opened);
        if (opened) return catd;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return reinterpret_cast<nl_catd>(-1);
}

const char* tolm_getmsg(int msgid) {
    if (catalog_open(tolm_catd)) {
        const char* found = catgets(tolm_catd, 1, msgid, nullptr);
        if (found != nullptr) return found;
    }
    return table_text(msgid);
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

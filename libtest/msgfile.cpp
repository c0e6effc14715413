// The test's plain-text message file: found beside the program and read
// once at start into the message table, which tolm_getmsg searches behind
// the test's catalog.
//
// The reader is a pure parser on any FILE*: it fills testmsgp/msgno and
// reports through tolm_message (a number too large, an allocation failure);
// a message id 0 in the file ends the process with 1 through tolm_exit.
//
// An entry is one allocation: the id as a signed 64-bit number in the
// machine's byte order at offset 0, the NUL-terminated text from offset 8.
//
// Limits: a text keeps its first 1024 characters; the rest of its line
// (continuations included) is read and dropped, so the next line is read as
// usual and line counting stays right. The table keeps the first 2000
// entries; later entries are read and checked like the others but not
// stored. A backslash directly before the end of the file is dropped and
// the entry keeps the text read before it.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "libtest/testinfo.h"
#include "internal.h"

char msgfname[NAME_BUF] = "";
char* testmsgp[2000];
int msgno = 0;
int lineno = 0;
int ateof = 0;
int text_len = 0;

namespace {

constexpr int table_size = sizeof testmsgp / sizeof testmsgp[0];
constexpr size_t text_max = 1024;
constexpr size_t id_size = sizeof(int64_t);

// Digits of a number too large shown in its report; a longer run is shown
// by its first digits and "...".
constexpr size_t shown_digits = 32;

bool blank(int c) { return c == ' ' || c == '\t'; }
bool digit(int c) { return c >= '0' && c <= '9'; }

int escape(int c) {
    switch (c) {
        case 'n': return '\n';
        case 't': return '\t';
        case 'b': return '\b';
        case 'r': return '\r';
        case 'f': return '\f';
        case 'v': return '\v';
        default: return c;
    }
}

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};

// The two places of the message file, relative to the working directory.
constexpr const char* msgfile_prefixes[] = {"../lib/locale/C/LC_MESSAGES/", "./"};

// Opens prefix + test_name + ".msg" when the path fits msgfname; a path
// that does not fit is skipped, not cut. The path tried is kept in path.
// Its texts become formats of the test's messages: only a file that
// open_text_file trusts is read (*refused tells of one that is not), and
// nothing but a regular file (a FIFO would make the start wait).
FILE* open_msgpath(const char* prefix, char (&path)[NAME_BUF], bool* refused) {
    *refused = false;
    char tried[NAME_BUF];
    int n = snprintf(tried, sizeof tried, "%s%s.msg", prefix, test_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tried) return nullptr;
    memcpy(path, tried, static_cast<size_t>(n) + 1);
    int fd = open_text_file(path, refused);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) close(fd);
    return f;
}

// The same into msgfname, with a WARNING for a file that is not trusted.
FILE* open_msgfile(const char* prefix) {
    bool refused = false;
    FILE* f = open_msgpath(prefix, msgfname, &refused);
    if (refused) tolm_message(0, WARNING, nullptr, 0, libmsg(4031), msgfname);
    return f;
}

}  // namespace

void testmsg_init() {
    std::unique_ptr<FILE, file_closer> f(open_msgfile(msgfile_prefixes[0]));
    if (!f) f.reset(open_msgfile(msgfile_prefixes[1]));
    if (f) read_msgfile(f.get());
}

bool message_file_here() {
    for (const char* prefix : msgfile_prefixes) {
        char path[NAME_BUF];
        bool refused = false;
        std::unique_ptr<FILE, file_closer> f(open_msgpath(prefix, path, &refused));
        if (f) return true;
    }
    return false;
}

void warn_refused_message_file(const std::string& dir) {
    for (const char* prefix : msgfile_prefixes) {
        char path[NAME_BUF];
        int n = snprintf(path, sizeof path, "%s/%s%s.msg", dir.c_str(), prefix, test_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        bool refused = false;
        int fd = open_text_file(path, &refused);
        if (fd >= 0) close(fd);
        else if (refused) tolm_message(0, WARNING, nullptr, 0, libmsg(4031), path);
    }
}

void read_msgfile(FILE* f) {
    // A second reading replaces the table (fuzz targets and unit tests read
    // many files in one process).
    for (int i = 0; i < msgno && i < table_size; ++i) {
        free(testmsgp[i]);
        testmsgp[i] = nullptr;
    }
    ateof = 0;
    lineno = 1;
    msgno = 0;
    if (f == nullptr) return;

    while (ateof == 0) {
        int c = getc(f);
        if (blank(c)) continue;
        if (c == '$') {
            check_comment(f);
        } else if (digit(c)) {
            int number = get_number(f, c);
            if (number == 0) tolm_exit(1);
            c = getc(f);
            if (c == '\n') {
                ++lineno;
                continue;
            }
            if (c == EOF) {
                ateof = 1;
                return;
            }
            if (!blank(c)) ungetc(c, f);
            get_text(f);
            if (msgno < table_size && testmsgp[msgno] != nullptr) {
                int64_t id = number;
                memcpy(testmsgp[msgno], &id, id_size);
                ++msgno;
            }
        } else if (c == '\n') {
            ++lineno;
        } else if (c == EOF) {
            ateof = 1;
        }
    }
}

void check_comment(FILE* f) {
    int c = getc(f);
    if (blank(c))
        do c = getc(f);
        while (c != '\n' && c != EOF);
    if (c == '\n') ++lineno;
    if (c == EOF) ateof = 1;
}

int get_number(FILE* f, int first) {
    char digits[shown_digits + 4];
    size_t kept = 0;
    bool cut = false;
    bool leading = true;
    bool too_large = false;
    int value = 0;

    for (int c = first;; c = getc(f)) {
        if (!digit(c)) {
            if (c != EOF) ungetc(c, f);
            break;
        }
        if (leading && c == '0') continue;
        leading = false;
        if (kept < shown_digits)
            digits[kept++] = static_cast<char>(c);
        else
            cut = true;
        if (too_large) continue;
        int d = c - '0';
        if (value > 214748364 || (value == 214748364 && d > 7))
            too_large = true;
        else
            value = value * 10 + d;
    }
    if (cut) {
        memcpy(digits + kept, "...", 3);
        kept += 3;
    }
    digits[kept] = '\0';

    // The report ends the test; should it return, the number read so far
    // (below 2^31) stands.
    if (too_large) tolm_message(9860, ERROR, nullptr, 0, libmsg(6000), msgfname, lineno, digits);
    return value;
}

void get_text(FILE* f) {
    char text[text_max + 1];
    size_t n = 0;
    int c;
    for (;;) {
        c = getc(f);
        if (c == '\n' || c == EOF) break;
        if (c == '\\') {
            c = getc(f);
            if (c == EOF) break;
            if (c == '\n') {
                ++lineno;
                continue;
            }
            c = escape(c);
        }
        if (n < text_max) text[n++] = static_cast<char>(c);
    }
    text[n] = '\0';
    text_len = static_cast<int>(n);
    if (c == '\n') ++lineno;
    if (c == EOF) ateof = 1;

    if (msgno < 0 || msgno >= table_size) return;
    free(testmsgp[msgno]);  // left by a get_text whose entry was never counted
    testmsgp[msgno] = nullptr;
    char* entry = static_cast<char*>(malloc(id_size + n + 1));
    if (entry == nullptr) {
        tolm_message(9880, FATAL, nullptr, 0, libmsg(8000), strerror(errno));
        return;
    }
    memset(entry, 0, id_size);
    memcpy(entry + id_size, text, n + 1);
    testmsgp[msgno] = entry;
}

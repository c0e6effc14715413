// The message-file reader on arbitrary files (fmemopen), checked against a
// small model of the file's grammar: the same entries in the same order, the
// same line count, and the same end (exit 1 for a message id 0, 9860 for a
// number above 2147483647).
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "libtest/testinfo.h"
#include "support.h"

namespace {

struct Entry {
    long long id;
    std::string text;  // as a C string reads it: up to the first NUL
};

struct Model {
    std::vector<Entry> entries;
    // Counts newlines plus one, so an empty file has one line.
    int lines = 1;
    int end = -1;  // exit code, -1 when the file was read to its end
};

bool blank(int c) { return c == ' ' || c == '\t'; }
bool digit(int c) { return c >= '0' && c <= '9'; }

// A character without a meaning of its own stands for itself, which is how a doubled backslash
// yields one backslash.
int unescape(int c) {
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

Model model(const std::string& in) {
    Model m;
    size_t i = 0;
    // Bytes are returned unsigned so that 0xFF is not taken for EOF. At the end i stays put, which
    // is why a step back is made only after a real character.
    auto next = [&]() -> int { return i < in.size() ? static_cast<unsigned char>(in[i++]) : EOF; };
    for (;;) {
        int c = next();
        if (c == EOF) return m;
        if (c == '\n') {
            ++m.lines;
        } else if (c == '$') {
            // A blank after the $ makes the rest of the line a comment. Otherwise just that one
            // character is swallowed: "$12 x" loses the 1 and then reads as entry 2 with text "x".
            c = next();
            if (blank(c))
                do c = next();
                while (c != '\n' && c != EOF);
            if (c == '\n') ++m.lines;
            if (c == EOF) return m;
        } else if (digit(c)) {
            long long value = 0;
            bool large = false;
            for (; digit(c); c = next()) {
                value = value * 10 + (c - '0');
                // Clamping keeps the product within range however many digits follow, while the
                // flag remembers that the number was too large.
                if (value > 2147483647LL) large = true, value = 2147483647LL;
            }
            if (c != EOF) --i;
            if (large) return m.end = 9860, m;
            // Tested on the value, so "000" ends the reading as well. Both ends are decided before
            // any text is read.
            if (value == 0) return m.end = 1, m;
            c = next();
            // A number with nothing after it on its line stores no entry, and neither does one at
            // the end of the file.
            if (c == '\n') {
                ++m.lines;
                continue;
            }
            if (c == EOF) return m;
            // One blank separates number and text, and further blanks belong to the text: "12  a"
            // gives " a". Any other character is put back, so "12abc" gives "abc".
            if (!blank(c)) --i;
            std::string text;
            for (;;) {
                c = next();
                if (c == '\n' || c == EOF) break;
                if (c == '\\') {
                    c = next();
                    if (c == EOF) break;
                    // An escaped newline joins the next line to the text: it counts as a line but
                    // adds no character.
                    if (c == '\n') {
                        ++m.lines;
                        continue;
                    }
                    c = unescape(c);
                }
                // Characters past 1024 are dropped but still read, so that the escapes and line
                // ends among them are followed.
                if (text.size() < 1024) text.push_back(static_cast<char>(c));
            }
            // Entries past 2000 are parsed and not stored, so their lines still count and a bad
            // number among them still ends the reading. Text cut off by the end of the file is
            // stored like any other.
            if (m.entries.size() < 2000) m.entries.push_back({value, std::string(text.c_str())});
            if (c == '\n') ++m.lines;
            if (c == EOF) return m;
        }
        // blanks and any other character: skipped
    }
}

std::string describe(const Model& m) {
    std::string s = "model: end " + std::to_string(m.end) + ", lines " + std::to_string(m.lines) + ", " +
                    std::to_string(m.entries.size()) + " entries";
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset();
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string buf = input + '\0';  // fmemopen wants a non-empty buffer
    FILE* f = fmemopen(buf.data(), size == 0 ? 1 : size, "r");
    if (f == nullptr) return 0;
    // Using up the single byte leaves the stream at its end, so the reader sees no data.
    if (size == 0) fgetc(f);  // an empty file: the one byte is already read

    auto body = [f] { read_msgfile(f); };
    std::string err;
    int code = fuzz::run(body, &err);
    fclose(f);

    Model m = model(input);
    fuzz::check(code == m.end, "the reader ends as the grammar says",
                "reader: end " + std::to_string(code) + "\n" + describe(m) + "\n" + err);
    // After an early end only the exit code is compared; the tables and counters are checked for
    // complete reads alone.
    if (code != -1) return 0;
    fuzz::check(ateof == 1, "the reader stops only at the end of the file");
    fuzz::check(lineno == m.lines, "lines are counted",
                "reader: " + std::to_string(lineno) + "\n" + describe(m));
    fuzz::check(msgno == static_cast<int>(m.entries.size()), "every entry is stored",
                "reader: " + std::to_string(msgno) + "\n" + describe(m));
    for (int k = 0; k < msgno; ++k) {
        const char* entry = testmsgp[k];
        fuzz::check(entry != nullptr, "an entry in use has its allocation");
        long long id = 0;
        int64_t id64 = 0;
        // An entry is laid out as an 8-byte number followed by its NUL-terminated text.
        memcpy(&id64, entry, sizeof id64);
        id = id64;
        std::string text(entry + 8);
        fuzz::check(id == m.entries[static_cast<size_t>(k)].id && text == m.entries[static_cast<size_t>(k)].text,
                    "entries keep their number and text, in file order",
                    "entry " + std::to_string(k) + ": " + std::to_string(id) + " \"" + text + "\"\nmodel: " +
                        std::to_string(m.entries[static_cast<size_t>(k)].id) + " \"" +
                        m.entries[static_cast<size_t>(k)].text + "\"");
    }
    // The lookup finds the first entry of a number.
    for (size_t k = 0; k < m.entries.size() && k < 16; ++k) {
        // With the numbers 5, 7, 5 the third lookup must return the text of the first entry. The
        // search for that entry needs no bound because it stops at k at the latest.
        const char* found = tolm_getmsg(static_cast<int>(m.entries[k].id));
        size_t first = 0;
        while (m.entries[first].id != m.entries[k].id) ++first;
        fuzz::check(found != nullptr && m.entries[first].text == found, "the first entry of a number is found");
    }
    return 0;
}

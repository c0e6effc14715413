// Small checks on the texts the tests read back: lines, parts, fields, the
// time stamp of headed lines, and whole files.
#ifndef TESTS_SUPPORT_TEXT_H
#define TESTS_SUPPORT_TEXT_H

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace support {

// Lines of a text, without their newlines.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// How often part occurs in text (not overlapping).
inline int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
    return n;
}

// How many lines of text contain part.
inline int count_lines(const std::string& text, const std::string& part) {
    int n = 0;
    for (const std::string& l : lines(text)) n += has(l, part);
    return n;
}

inline std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The value of "name=value" or "name=[value]" in a line of fields, "?"
// when the line has no such field.
inline std::string field(const std::string& line, const std::string& name) {
    size_t p = line.find(" " + name + "=");
    if (p == std::string::npos && line.compare(0, name.size() + 1, name + "=") == 0) p = 0;
    else if (p == std::string::npos) return "?";
    else ++p;
    p += name.size() + 1;
    if (p < line.size() && line[p] == '[') return line.substr(p + 1, line.find(']', p) - p - 1);
    return line.substr(p, line.find(' ', p) - p);
}

// The time stamp of headed lines ("%x %X" in the C locale), as "<stamp>".
inline std::string unstamp(const std::string& s) {
    static const std::regex stamp(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)");
    return std::regex_replace(s, stamp, "<stamp>");
}

// A whole file ("" when it cannot be read), and a file written anew.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

}  // namespace support

#endif

// Text for a terminal: words filled into lines of a width.
#ifndef TOLMK_COMMON_WRAP_H
#define TOLMK_COMMON_WRAP_H

#include <stddef.h>

#include <string>
#include <string_view>

namespace tolmk {

// text as lines of at most width columns, broken at blanks (a longer word
// gets a line of its own); the lines after the first begin with indent.
// Every line ends in a newline.
inline std::string wrapped(std::string_view text, size_t width, std::string_view indent) {
    std::string out, line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        const std::string_view lead = out.empty() ? std::string_view() : indent;
        if (!line.empty() && lead.size() + line.size() + 1 + word.size() > width) {
            out += std::string(lead) + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(word);
    }
    if (!line.empty()) out += std::string(out.empty() ? std::string_view() : indent) + line + "\n";
    return out;
}

}  // namespace tolmk

#endif

// Line by line through a text: /proc files, the health check's settings, state,
// scontrol answers and slurm.conf are all read this way; and a field trimmed.
#ifndef TOLMK_COMMON_LINES_H
#define TOLMK_COMMON_LINES_H

#include <string>
#include <string_view>

namespace tolmk {

// The text without the blanks, tabs and line ends around it.
inline std::string trim(std::string_view s) {
    constexpr std::string_view blank = " \t\r\n";
    while (!s.empty() && blank.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && blank.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return std::string(s);
}

// The line that starts at `at`, without its '\n'; `at` moves past it (to
// text.size() at the last line). Call while at < text.size().
inline std::string_view next_line(std::string_view text, size_t& at) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    return line;
}

}  // namespace tolmk

#endif

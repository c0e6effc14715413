// Numbers from the command line: decimal digits only (no sign, no blanks,
// no base prefix), read with std::from_chars and checked against a range.
#ifndef TOLMK_COMMON_NUMBERS_H
#define TOLMK_COMMON_NUMBERS_H

#include <charconv>
#include <optional>
#include <string_view>
#include <type_traits>

namespace tolmk {

template <typename T>
std::optional<T> parse_number(std::string_view text, T min, T max) {
    static_assert(std::is_integral_v<T>);
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
    return value;
}

}  // namespace tolmk

#endif

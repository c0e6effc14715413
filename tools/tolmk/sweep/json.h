// Just enough JSON for the sweep's --json lines: one object per line,
// built field by field. Strings are escaped so that any bytes give valid
// JSON in valid UTF-8: ", \ and control characters are escaped, valid UTF-8
// sequences pass through, and every byte that is not part of one becomes
// U+FFFD.
#ifndef TOLMK_JSON_H
#define TOLMK_JSON_H

#include <stdint.h>

#include <string>
#include <string_view>

namespace tolmk {

std::string json_string(std::string_view bytes);

// A number with three decimals at most, trailing zeros dropped ("1.5",
// "2", never "-0"); a value that is not finite as "0". The JSON lines and
// the metrics write their seconds this way.
std::string decimal_text(double number);

// An array of the items, each written by json_of(item) (JSON already).
template <typename Items, typename JsonOf>
std::string json_array(const Items& items, JsonOf json_of) {
    std::string out = "[";
    for (const auto& item : items) out += (out.size() > 1 ? "," : "") + std::string(json_of(item));
    return out + "]";
}

class JsonObject {
public:
    JsonObject& add(std::string_view key, std::string_view text);
    JsonObject& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
    JsonObject& add(std::string_view key, int64_t number);
    JsonObject& add(std::string_view key, uint64_t number);
    JsonObject& add(std::string_view key, int number) { return add(key, static_cast<int64_t>(number)); }
    JsonObject& add(std::string_view key, unsigned number) { return add(key, static_cast<uint64_t>(number)); }
    JsonObject& add(std::string_view key, bool value);
    // Written as decimal_text.
    JsonObject& add(std::string_view key, double number);
    JsonObject& add_null(std::string_view key);
    // value must already be JSON (an object or array built here).
    JsonObject& add_raw(std::string_view key, std::string_view value);
    std::string str() const { return body_ + "}"; }

private:
    void key(std::string_view k);
    std::string body_ = "{";
};

}  // namespace tolmk

#endif

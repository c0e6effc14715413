/*
 * Builds a JSON object as text in one growing string. The add methods have key write the comma,
 * the escaped name and the colon, then append the value, so only the closing brace is missing
 * between calls; str puts it on a copy, and more fields can follow. Keys are not compared, so a
 * name added twice appears twice.
 */
#include "json.h"

#include <stdio.h>

#include <cmath>

namespace tolmk {

namespace {

// Length of the valid UTF-8 sequence at s[i...], 0 when there is none
// (overlong forms, surrogates and values above U+10FFFF are not valid).
size_t utf8_length(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    // ASCII, stray continuation bytes and lead bytes that could only start an invalid form all
    // give 0, so the caller must handle ASCII first.
    size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    // Must precede the reads below: a sequence cut off by the end of the text would be read past
    // it.
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xc0) != 0x80) return 0;
    unsigned c1 = b(i + 1);
    if (c == 0xe0 && c1 < 0xa0) return 0;  // overlong
    if (c == 0xed && c1 > 0x9f) return 0;  // surrogate
    if (c == 0xf0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xf4 && c1 > 0x8f) return 0;  // above U+10FFFF
    return n;
}

}  // namespace

std::string json_string(std::string_view bytes) {
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    for (size_t i = 0; i < bytes.size();) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) {
            size_t n = utf8_length(bytes, i);
            if (n == 0) {
                out += "\\ufffd";
                // Only one byte is skipped, so text after a broken sequence survives: E2 82 41
                // gives two replacement characters and then "A".
                ++i;
            } else {
                out.append(bytes.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char esc[8];
                    snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out + "\"";
}

void JsonObject::key(std::string_view k) {
    // body_ starts as "{", so a size of 1 means no field has been written yet.
    if (body_.size() > 1) body_ += ',';
    body_ += json_string(k);
    body_ += ':';
}

JsonObject& JsonObject::add(std::string_view k, std::string_view text) {
    key(k);
    body_ += json_string(text);
    return *this;
}

JsonObject& JsonObject::add(std::string_view k, int64_t number) {
    key(k);
    body_ += std::to_string(number);
    return *this;
}

JsonObject& JsonObject::add(std::string_view k, uint64_t number) {
    key(k);
    body_ += std::to_string(number);
    return *this;
}

JsonObject& JsonObject::add(std::string_view k, bool value) {
    key(k);
    body_ += value ? "true" : "false";
    return *this;
}

std::string decimal_text(double number) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(number)) number = 0;
    char buf[64];
    snprintf(buf, sizeof buf, "%.3f", number);
    std::string text = buf;
    while (text.back() == '0') text.pop_back();
    // The point shields the zeros before it: "100.000" shrinks to "100." and then "100".
    if (text.back() == '.') text.pop_back();
    // A small negative rounds to this: -0.0004 prints as "-0.000" and is stripped to "-0".
    return text == "-0" ? "0" : text;
}

JsonObject& JsonObject::add(std::string_view k, double number) {
    key(k);
    body_ += decimal_text(number);
    return *this;
}

JsonObject& JsonObject::add_null(std::string_view k) {
    key(k);
    body_ += "null";
    return *this;
}

JsonObject& JsonObject::add_raw(std::string_view k, std::string_view value) {
    key(k);
    // Appended unescaped, so a nested object stays an object instead of becoming a quoted string.
    body_ += value;
    return *this;
}

}  // namespace tolmk

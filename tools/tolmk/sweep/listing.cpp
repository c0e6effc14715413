/*
 * Sums up a byte-difference listing as it arrives. feed() cuts the chunks at newlines and keeps an
 * unfinished line in pending_ for the next call; line() then books a complete line either as a
 * difference or as malformed. finish() has to follow the last feed(), because a tail without a
 * newline is counted there.
 */
#include "listing.h"

#include <stdio.h>

namespace tolmk {

namespace {

void skip_blanks(std::string_view s, size_t& at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
}

// At least one digit of the base, value at most limit.
bool number(std::string_view s, size_t& at, unsigned base, uint64_t limit, uint64_t& v) {
    size_t start = at;
    v = 0;
    // With base 8 the test stops at '8', so "389" yields 3 and the next column then finds no
    // digit, which makes the line malformed.
    while (at < s.size() && s[at] >= '0' && s[at] < static_cast<char>('0' + base)) {
        v = v * base + static_cast<unsigned>(s[at] - '0');
        if (v > limit) return false;
        ++at;
    }
    return at > start;
}

}  // namespace

void ListingReader::line(std::string_view text) {
    size_t at = 0;
    uint64_t byte = 0, expected = 0, actual = 0;
    skip_blanks(text, at);
    // A limit far above any file size; checked digit by digit, so no overflow.
    bool ok = number(text, at, 10, 1000000000000000000ULL, byte) && byte > 0;
    skip_blanks(text, at);
    ok = ok && number(text, at, 8, 0377, expected);
    skip_blanks(text, at);
    ok = ok && number(text, at, 8, 0377, actual);
    skip_blanks(text, at);
    // Equal values are refused too, since cmp -l lists differing bytes.
    if (!ok || at != text.size() || expected == actual) {
        ++result_.malformed;
        return;
    }
    ++result_.bytes;
    // Expected 101 and actual 125 (octal) are 0x41 and 0x55, so 0x14 is added to the flipped bits.
    result_.flipped |= static_cast<unsigned>(expected ^ actual);
    if (result_.first.size() < Miscompare::max_first)
        result_.first.push_back({byte - 1, static_cast<unsigned>(expected), static_cast<unsigned>(actual)});
}

void ListingReader::feed(std::string_view chunk) {
    while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        std::string_view part = chunk.substr(0, nl);
        if (!overlong_) {
            // The text of an overlong line is dropped up to its newline, which bounds pending_;
            // the line counts once as malformed.
            if (pending_.size() + part.size() > max_line) {
                overlong_ = true;
                pending_.clear();
            } else {
                pending_.append(part);
            }
        }
        if (nl == std::string_view::npos) return;
        if (overlong_)
            ++result_.malformed;
        else
            line(pending_);
        pending_.clear();
        overlong_ = false;
        chunk.remove_prefix(nl + 1);
    }
}

Miscompare ListingReader::finish() {
    if (overlong_)
        ++result_.malformed;
    else if (!pending_.empty())
        line(pending_);
    pending_.clear();
    overlong_ = false;
    return result_;
}

std::string describe_bits(unsigned bits) {
    if (bits == 0) return "none";
    char hex[16];
    snprintf(hex, sizeof hex, "0x%02x", bits);
    std::string s = hex;
    // Clearing the lowest set bit leaves something when two or more are set: 0x14 & 0x13 is 0x10,
    // so "bits".
    s += bits & (bits - 1) ? " (bits " : " (bit ";
    bool first = true;
    for (unsigned b = 0; b < 8; ++b) {
        if (!(bits & (1u << b))) continue;
        if (!first) s += ", ";
        s += std::to_string(b);
        first = false;
    }
    return s + ")";
}

}  // namespace tolmk

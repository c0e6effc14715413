// The comparison listing that zarvel keeps after a CUC difference: the
// output of "cmp -l pattern uncompressed", one line per differing byte,
//
//   <byte number, decimal, from 1> <expected, octal> <actual, octal>
//
// read in pieces of any size, so a listing of any length is summed up in
// bounded memory: the number of differing bytes, the first few of them and
// the OR of every flipped bit.
#ifndef TOLMK_LISTING_H
#define TOLMK_LISTING_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace tolmk {

struct Difference {
    uint64_t offset = 0;  // from 0 (the listing counts from 1)
    unsigned expected = 0;
    unsigned actual = 0;
};

struct Miscompare {
    uint64_t bytes = 0;             // differing bytes listed
    std::vector<Difference> first;  // the first of them, at most max_first
    unsigned flipped = 0;           // OR of expected XOR actual over all of them
    uint64_t malformed = 0;         // lines that are not of the listing's form
    static constexpr size_t max_first = 5;
};

class ListingReader {
public:
    void feed(std::string_view chunk);
    // Takes a last line without its newline; call once, at the end.
    Miscompare finish();

private:
    void line(std::string_view text);

    static constexpr size_t max_line = 80;  // far more than a listing line
    std::string pending_;
    bool overlong_ = false;  // the pending line passed max_line
    Miscompare result_;
};

// "0x14 (bits 2, 4)" for flipped bits 0x14; "none" for 0.
std::string describe_bits(unsigned bits);

}  // namespace tolmk

#endif

// An instance's own output (what it writes to its standard output and
// error, not its records) cut into lines: bytes come in pieces of any size,
// whole lines come out without their newline, and a line longer than
// max_line comes out in pieces of that size, so memory stays bounded.
// Pure.
#ifndef TOLMK_SWEEP_OUTPUT_LINES_H
#define TOLMK_SWEEP_OUTPUT_LINES_H

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

namespace tolmk {

class OutputLines {
public:
    static constexpr size_t max_line = 1024;

    // The lines that the piece completes.
    std::vector<std::string> feed(std::string_view piece);
    // A last line without its newline, or nothing.
    std::vector<std::string> finish();

private:
    std::string partial_;
};

}  // namespace tolmk

#endif

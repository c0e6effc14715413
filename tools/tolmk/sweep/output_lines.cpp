/*
 * Gathers bytes in partial_ until a newline or max_line bytes complete a piece; feed() takes each
 * chunk, and finish() releases the rest when the input ends.
 */
#include "output_lines.h"

#include <algorithm>

namespace tolmk {

std::vector<std::string> OutputLines::feed(std::string_view chunk) {
    std::vector<std::string> out;
    while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        // partial_ is shorter than max_line here, so the subtraction cannot wrap: with 1000 bytes
        // held, at most 24 more are taken.
        size_t take = std::min(nl == std::string_view::npos ? chunk.size() : nl, max_line - partial_.size());
        partial_.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        bool end = !chunk.empty() && chunk[0] == '\n';
        if (end) chunk.remove_prefix(1);
        if (end || partial_.size() >= max_line) {
            out.push_back(std::move(partial_));
            partial_.clear();
        }
    }
    return out;
}

std::vector<std::string> OutputLines::finish() {
    std::vector<std::string> out;
    if (!partial_.empty()) out.push_back(std::move(partial_));
    partial_.clear();
    return out;
}

}  // namespace tolmk

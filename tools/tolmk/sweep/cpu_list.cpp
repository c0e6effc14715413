/*
 * Converts between processor list text and ascending numbers: parsing marks each named processor
 * in a bitmap and reads it out in order, while formatting folds runs of neighbours back into
 * ranges.
 */
#include "cpu_list.h"

#include <optional>

#include "common/numbers.h"

namespace tolmk {

namespace {

bool parse_cpu(std::string_view text, unsigned long& out) {
    // Longer text is refused before any conversion; on failure out keeps its old value.
    if (text.size() > 10) return false;
    std::optional<unsigned long> v = parse_number<unsigned long>(text, 0, static_cast<unsigned long>(max_cpu));
    if (v) out = *v;
    return v.has_value();
}

}  // namespace

bool parse_cpu_list(std::string_view text, std::vector<int>& out, std::string& error) {
    // Filled only after the whole list has parsed, so a bad item leaves out empty.
    out.clear();
    std::string_view list = text;
    if (!list.empty() && list.back() == '\n') list.remove_suffix(1);
    if (list.empty()) {
        error = "the processor list is empty";
        return false;
    }
    // Indexed by processor number, which sorts and merges: "3,1-3" sets 1, 2 and 3 once each.
    // max_cpu bounds its size.
    std::vector<bool> chosen;
    while (true) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        size_t dash = item.find('-');
        unsigned long first = 0, last = 0;
        // A lone number is parsed into both ends, so "5" becomes the range 5 to 5.
        bool ok = dash == std::string_view::npos
                      ? parse_cpu(item, first) && parse_cpu(item, last)
                      : parse_cpu(item.substr(0, dash), first) && parse_cpu(item.substr(dash + 1), last) &&
                            first <= last;
        if (!ok) {
            error = "'" + std::string(item) + "' in the processor list is not a processor (0 to " +
                    std::to_string(max_cpu) + ") or an ascending range of them";
            return false;
        }
        if (chosen.size() <= last) chosen.resize(last + 1, false);
        for (unsigned long c = first; c <= last; ++c) chosen[c] = true;
        if (comma == std::string_view::npos) break;
        list = list.substr(comma + 1);
    }
    for (size_t c = 0; c < chosen.size(); ++c)
        if (chosen[c]) out.push_back(static_cast<int>(c));
    return true;
}

std::string format_cpu_list(const std::vector<int>& cpus) {
    std::string s;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!s.empty()) s += ',';
        s += std::to_string(cpus[i]);
        // Two neighbours stay a pair ("4,5"); a dash needs three or more, so 0,1,2,3,8 gives
        // "0-3,8".
        if (j > i) s += (j == i + 1 ? "," : "-") + std::to_string(cpus[j]);
        i = j + 1;
    }
    return s;
}

}  // namespace tolmk

// Shared by the zarvel end-to-end cases: the lines the program shows.
#ifndef E2E_ZARVEL_EXPECTED_H
#define E2E_ZARVEL_EXPECTED_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace zv {

using support::count_lines;
using support::has;
using support::quoted;

// The settings report and start of a stand-alone run with -v.
inline std::vector<std::string> settings(int count, int size_kb, const std::string& retain,
                                         const std::string& selected) {
    const char* modes = retain == "OnError" ? "OnError" : retain.c_str();
    return {
        quoted("zarvel: Started."),
        quoted("Running as the superuser; binding to the processor under test."),
        quoted("Passes per subtest: " + std::to_string(count) + "."),
        quoted("Pattern file size: " + std::to_string(size_kb) + " KB."),
        quoted(std::string("Work files retained: ") + modes +
               " (Purge: always deleted, Save: always kept, OnError: kept after a data error)."),
        quoted("Subtests selected: " + selected + "."),
    };
}

// The lines of a good subtest with count passes.
inline std::vector<std::string> good_passes(const std::string& subtest, int count, const std::string& tag) {
    std::vector<std::string> v = {
        quoted("Running " + std::to_string(count) + " passes of subtest " + subtest + " " + tag + ".")};
    for (int i = 1; i <= count; ++i) v.push_back(quoted("Pass " + std::to_string(i) + " good " + tag + "."));
    return v;
}

inline void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

}  // namespace zv

#endif

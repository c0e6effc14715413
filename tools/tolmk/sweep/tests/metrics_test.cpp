// The metric families' table against the pages that list them, and the
// one writer's rules for which families a file holds.
#include "metrics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> family_names() {
    std::set<std::string> names;
    for (const tolmk::MetricFamily& m : tolmk::metric_families) names.insert(m.name);
    return names;
}

// The pages that list the families. both: every family name the page has
// is one of the table's too (a page that also tells of former names
// checks one way only).
struct Page {
    const char* path;  // from the source tree
    bool both;
} const pages[] = {
    {"docs/fleet.md", true},
    {"fleet/zarvel-healthcheck.8", true},
};

TEST(Metrics, ThePagesListEveryFamilyAndNoOther) {
    const std::set<std::string> names = family_names();
    const std::regex token("zarvel_(cpu|sweep|healthcheck)_[a-z_]+");
    for (const Page& p : pages) {
        SCOPED_TRACE(p.path);
        const std::string text = read(std::string(ZARVEL_SOURCE_DIR) + "/" + p.path);
        ASSERT_FALSE(text.empty());
        std::set<std::string> listed;
        for (std::sregex_iterator i(text.begin(), text.end(), token), end; i != end; ++i) listed.insert(i->str());
        for (const std::string& n : names) EXPECT_EQ(1u, listed.count(n)) << n << " is not listed";
        if (!p.both) continue;
        for (const std::string& n : listed) EXPECT_EQ(1u, names.count(n)) << n << " is no family";
    }
}

TEST(Metrics, EveryFamilyOnceWithItsOwnHelp) {
    std::set<std::string> names;
    for (const tolmk::MetricFamily& m : tolmk::metric_families) {
        SCOPED_TRACE(m.name);
        EXPECT_TRUE(names.insert(m.name).second);
        EXPECT_EQ(&m, &tolmk::metric_family(m.family));
        const std::string help = tolmk::family_help(m.family);
        EXPECT_FALSE(help.empty());
        EXPECT_EQ(std::string::npos, help.find('\n'));
    }
    EXPECT_EQ("Exit status of the last complete sweep: 0 good, 1 fault, 2 not tested.",
              tolmk::family_help(tolmk::Family::sweep_exit_status));
}

// A family is in a file when its facts are: an empty file has the
// processors' families alone, each with its HELP and TYPE, and no series.
TEST(Metrics, AFamilyWithoutItsFactsIsLeftOut) {
    std::string text = tolmk::metrics_text(tolmk::MetricsData{});
    for (const char* name : {"zarvel_cpu_fault", "zarvel_cpu_tested", "zarvel_cpu_passes", "zarvel_cpu_rounds",
                             "zarvel_cpu_kernel_hardware_errors"})
        EXPECT_NE(std::string::npos, text.find(std::string("# TYPE ") + name + " gauge\n")) << name;
    for (const char* name : {"zarvel_cpu_verdict_timestamp_seconds", "zarvel_sweep_", "zarvel_healthcheck_"})
        EXPECT_EQ(std::string::npos, text.find(name)) << name;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_EQ('#', text[at]) << text.substr(at, nl - at);
}

}  // namespace

// The JSON writer against sweep.schema.json, field by field (the rule for
// schema_version is in sweep.schema.md beside it): every kind of object
// written with each field that may be null once null and once not, then
// checked by tests/schema_fields.py; and the schema's enums against the
// class and outcome tables.
#include "json_lines.h"

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sweep_fixtures.h"
#include "temp_dir.h"
#include "verdict.h"

namespace {

using namespace sweep_fixtures;
using tolmk::Processor;
using tolmk::Round;

const std::string here = std::string(ZARVEL_SOURCE_DIR) + "/tools/tolmk/sweep";

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Processors whose verdicts have every field both ways: a good one, a
// confirmed data error with its miscompare and a note, a hung one, and one
// never started.
std::vector<Processor> processors() {
    Processor good = processor(0, {ended({cuc_start, cuc_pass}, 0)});
    Processor bad = processor(3, {ended({cuc_start, cuc_fail, cuc_error}, 1)});
    bad.miscompare = tolmk::Miscompare{};
    bad.miscompare->bytes = 1;
    bad.miscompare->first = {{100, 0x32, 0x22}};
    bad.listing = "/tmp/zarvel.03.C";
    bad.note = "kept";
    Round retest = ended({cuc_error}, 1);
    retest.retest = true;
    bad.rounds.push_back(retest);
    Processor hung = processor(5, {ended({cuc_start}, 0, SIGKILL)});
    hung.rounds[0].hung = true;
    hung.rounds[0].first_output = "out";
    Processor never = processor(7, {});
    return {good, bad, hung, never};
}

std::string lines() {
    std::string out;
    tolmk::HeaderFacts h;
    h.cpus = {0, 3, 5, 7};
    h.timeout = 30;
    out += tolmk::header_json(h) + "\n";
    h.host = {"n1", "m", "6.1", "model", "0x1"};
    h.duration = 60;
    h.kmsg = "/dev/kmsg";
    h.sandbox = "private";
    out += tolmk::header_json(h) + "\n";
    tolmk::RecordFacts r;
    r.record = 1;
    r.text = "unattributed";
    out += tolmk::record_json(r) + "\n";
    r.attributed = true;
    r.processor = 3;
    r.instance = 2;
    r.round = 1;
    r.id = 6001;
    r.subtest = "CUC";
    r.stamp = "12/22/26 06:32:43";
    out += tolmk::record_json(r) + "\n";
    std::vector<Processor> all = processors();
    std::vector<tolmk::Verdict> v = tolmk::decide(all, 30);
    for (size_t i = 0; i < all.size(); ++i) out += tolmk::verdict_json(all[i], v[i], 30) + "\n";
    tolmk::SweepCounts counts;
    tolmk::SummaryFacts s;
    out += tolmk::summary_json(all, v, counts, s) + "\n";
    counts.stop_signal = SIGINT;
    s.exit_status = 130;
    out += tolmk::summary_json(all, v, counts, s) + "\n";
    return out;
}

TEST(SweepSchema, TheWriterWritesEveryFieldOfTheSchemaAndNoOther) {
    support::TempDir dir("schema");
    ASSERT_FALSE(dir.path().empty());
    {
        std::ofstream f(dir.sub("lines"));
        f << lines();
    }
    const std::string command = "python3 " + here + "/tests/schema_fields.py " + here + "/sweep.schema.json " +
                                dir.sub("lines") + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string said;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) said += buf;
    int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said << lines();
    EXPECT_EQ("", said);
}

// The schema's lists of values are the tables' words, in their order.
TEST(SweepSchema, ItsClassesAndOutcomesAreTheTables) {
    const std::string schema = read(here + "/sweep.schema.json");
    ASSERT_FALSE(schema.empty());
    std::string classes;
    for (const tolmk::ClassFacts& c : tolmk::classes) classes += (classes.empty() ? "" : ", ") + std::string("\"") + c.word + "\"";
    EXPECT_NE(std::string::npos, schema.find("\"class\": {\"enum\": [" + classes + "]}")) << classes;
    std::string outcomes;
    for (const tolmk::OutcomeFacts& o : tolmk::outcomes) outcomes += (outcomes.empty() ? "" : ", ") + std::string("\"") + o.text + "\"";
    // The schema wraps its lines; compare without line ends and indents.
    std::string flat;
    for (size_t i = 0; i < schema.size(); ++i) {
        if (schema[i] == '\n') {
            while (i + 1 < schema.size() && schema[i + 1] == ' ') ++i;
            flat += ' ';
            continue;
        }
        flat += schema[i];
    }
    EXPECT_NE(std::string::npos, flat.find("\"outcome\": {\"enum\": [" + outcomes + "]}")) << outcomes;
    EXPECT_NE(std::string::npos,
              schema.find("\"schema_version\": {\"const\": " + std::to_string(tolmk::json_schema_version) + "}"));
    EXPECT_NE(std::string::npos,
              schema.find("\"$id\": \"zarvel-tolmk-sweep-" + std::to_string(tolmk::json_schema_version) + "\""));
}

}  // namespace

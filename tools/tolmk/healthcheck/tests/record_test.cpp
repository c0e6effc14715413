// Faults on record and what reads them: --clear, an older state file, the
// second record on /run/zarvel, the allocation marks and the job history,
// the jobs that may have been affected, and the epilog's pure parts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "healthcheck/alloc.h"
#include "healthcheck/epilog.h"
#include "healthcheck/fault_record.h"
#include "healthcheck/settings.h"
#include "healthcheck/state.h"
#include "healthcheck/status.h"
#include "sweep_result.h"

namespace hc = tolmk::healthcheck;
using tolmk::Class;

namespace {

// Sets the name of the fault rather than its reason. The tests below rely on the name to give the
// fault class: "data error" is data, "hung, confirmed" is hang and "crashed" is crash.
tolmk::SweepResult sweep_at(double end, std::vector<std::pair<int, Class>> verdicts, const char* fault_name = "data error") {
    hc_tests::ResultShape shape;
    shape.fault_name = fault_name;
    return hc_tests::sweep_result(end, verdicts, shape);
}

// The steps share one State: good at 100, fault at 200, good at 300, then a clear, a new fault,
// and a clear with the clock set back. The times expected later come from this order.
TEST(Clear, TakesOnlyFaultsOnRecordOffAndANewFaultStartsANewRecord) {
    hc::State s;
    hc::record_sweep(s, sweep_at(100, {{0, Class::good}, {1, Class::good}, {2, Class::good}}));
    hc::record_sweep(s, sweep_at(200, {{0, Class::good}, {1, Class::fault}, {2, Class::fault}}, "hung, confirmed"));
    hc::record_sweep(s, sweep_at(300, {{0, Class::good}, {1, Class::good}, {2, Class::good}}));
    ASSERT_EQ((std::vector<int>{1, 2}), s.faulty());
    EXPECT_EQ("hang", s.cpus[1].fault_class);
    // The last good verdict before the fault, from the sweep at 100. The clean sweep at 300 came
    // after the fault and must not move it, since affected jobs are looked for from this time on.
    EXPECT_EQ(100, s.cpus[1].good_before);

    std::vector<int> skipped;
    hc::clear_faults(s, {0, 1, 7}, 400, "alice (sudo)", skipped);
    // Processor 0 has no fault and 7 has no record at all. Both are handed back as skipped, and
    // the entry in the list of clears names only processor 1.
    EXPECT_EQ((std::vector<int>{0, 7}), skipped);
    EXPECT_EQ(std::vector<int>{2}, s.faulty());
    ASSERT_EQ(1u, s.clears.size());
    EXPECT_EQ("alice (sudo)", s.clears[0].who);
    EXPECT_EQ("1", s.clears[0].cpus);
    EXPECT_EQ(400, s.clears[0].at);

    // Found again: a new record, since then, with no clean sweeps yet.
    hc::record_sweep(s, sweep_at(500, {{1, Class::fault}}));
    EXPECT_EQ((std::vector<int>{1, 2}), s.faulty());
    EXPECT_EQ(500, s.cpus[1].since);
    // After the clear, the good verdict at 300 becomes the last one before the new fault at 500.
    EXPECT_EQ(300, s.cpus[1].good_before);
    EXPECT_EQ(0u, s.cpus[1].clean);
    EXPECT_EQ("data", s.cpus[1].fault_class);

    // A clock behind the fault still clears it; a fault found later stays.
    skipped.clear();
    // The faults date from 200 and 500 and the clear from 50, so a plain comparison of times would
    // leave both on record.
    hc::clear_faults(s, {1, 2}, 50, "root", skipped);
    EXPECT_TRUE(skipped.empty());
    EXPECT_TRUE(s.faulty().empty());
    std::map<int, hc::CpuRecord> before;
    // The fault at 60 is earlier than the one just cleared but later than the clear at 50, so it
    // has to count as new.
    hc::record_found(s, {2, "zero-register error"}, 60, before);
    EXPECT_EQ(std::vector<int>{2}, s.faulty());
    EXPECT_EQ("zero-register", s.cpus[2].fault_class);

    // The clears are kept to a bound, newest last, and read back.
    for (int k = 0; k < 30; ++k) s.clears.push_back({1000.0 + k, "u\tx", "3"});
    hc::State back = hc::parse_state(hc::format_state(s));
    // The 30 entries added here exceed the bound together with the earlier ones. The oldest are
    // dropped, and the last, at 1000 + 29 = 1029, survives.
    ASSERT_EQ(hc::max_clears, back.clears.size());
    EXPECT_EQ(1029, back.clears.back().at);
    EXPECT_EQ("u x", back.clears.back().who);
    EXPECT_EQ(std::vector<int>{2}, back.faulty());
    // The time of the clear must survive the file, or a fault that was cleared would be back on
    // record after the next read.
    EXPECT_EQ(back.cpus[1].cleared, s.cpus[1].cleared);
}

TEST(State, AnOlderFileKeepsItsFaultsOnRecordWithTheCleanVerdictAsEvidence) {
    // Version 1: "cpu", good, fault, class, last, rounds, kernel, passes,
    // last text, fault text.
    const std::string v1 =
        "zarvel-healthcheck state 1\n"
        "cpu\t0\t500\t0\tgood\t500\t3\t0\t-\tgood: every round passed\t\n"
        "cpu\t1\t500\t400\tgood\t500\t3\t0\t-\tgood: every round passed\tdata error: CUC differs\n"
        "cpu\t2\t300\t400\tfault\t400\t3\t0\t-\thung: no end\thung: no end\n";
    // Processor 1 has a good verdict at 500, later than its fault at 400. It stays faulty, and
    // that verdict becomes one clean sweep. Processor 2 was last good at 300, before its fault, so
    // it has no clean sweep and 300 becomes good_before. The classes are taken from the start of
    // the fault texts.
    hc::State s = hc::parse_state(v1);
    EXPECT_EQ((std::vector<int>{1, 2}), s.faulty());
    EXPECT_EQ(1u, s.cpus[1].clean);
    EXPECT_EQ("data", s.cpus[1].fault_class);
    EXPECT_EQ(0u, s.cpus[2].clean);
    EXPECT_EQ("hang", s.cpus[2].fault_class);
    EXPECT_EQ(300, s.cpus[2].good_before);
    // Written again, it is the new version and reads the same.
    const std::string text = hc::format_state(s);
    // rfind with position 0 looks only at the start of the text, so 0 means the text begins with
    // the version line.
    EXPECT_EQ(0u, text.rfind("zarvel-healthcheck state 2\n", 0));
    EXPECT_EQ(text, hc::format_state(hc::parse_state(text)));
}

TEST(FaultRecord, RoundTripsAndFillsInWhatTheStateLacks) {
    hc::State s;
    hc::record_sweep(s, sweep_at(100, {{0, Class::good}, {4, Class::fault}}, "crashed"));
    const std::string text = hc::format_fault_record(s);
    // Only processors with a fault on record get a line, so processor 0 is absent.
    EXPECT_EQ("cpu=4 class=crash since=100\n", text);
    // Each added line has one flaw: a processor that is not a number, an unknown class, no class,
    // a negative time, or nothing at all. A bad line is skipped without losing the good one before
    // it.
    std::vector<hc::RecordedFault> r = hc::parse_fault_record(text + "cpu=x class=data since=1\ncpu=5 class=odd since=1\n"
                                                              "cpu=6 since=7\ncpu=7 class=data since=-1\n\n");
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(4, r[0].cpu);

    struct Case {
        const char* name;
        // A recorded fault is added only when it is newer than the clear. With since at 200, a
        // clear at 250 keeps it out and a clear at 150 does not. 0 means never cleared.
        double cleared;  // of cpu 3 in the state
        double since;    // of its recorded fault
        bool added;
    };
    const Case cases[] = {
        {"the state could not be written since", 0, 200, true},
        {"cleared after it was recorded", 250, 200, false},
        {"found again after a clear", 150, 200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hc::State t;
        hc::record_sweep(t, sweep_at(100, {{3, Class::good}}));
        t.cpus[3].cleared = c.cleared;
        EXPECT_EQ(c.added ? 1u : 0u, hc::merge_fault_record(t, {{3, "zero-register", c.since}}));
        EXPECT_EQ(c.added, t.cpus[3].faulty());
        if (c.added) {
            EXPECT_EQ("zero-register", t.cpus[3].fault_class);
            // The record holds no good verdict, so this time comes from the sweep the state
            // already knew.
            EXPECT_EQ(100, t.cpus[3].good_before);
        }
    }
    // Already on record: kept as the state has it.
    EXPECT_EQ(0u, hc::merge_fault_record(s, {{4, "data", 50}}));
    EXPECT_EQ("crash", s.cpus[4].fault_class);
}

TEST(Alloc, MarksAndHistoryLinesRoundTripAndOddOnesAreRefused) {
    EXPECT_TRUE(hc::plain_job_id("12345"));
    // An array-style name such as 12_3 is refused here, although the job watch takes a mark named
    // 77_3 as a job. The last entry has 21 digits, more than a 64-bit number can hold.
    for (const char* bad : {"", "12_3", "../x", "1 2", "123456789012345678901"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(hc::plain_job_id(bad));
    }
    hc::JobRecord j;
    ASSERT_TRUE(hc::parse_mark(hc::format_mark({1, 2, 3, 8}, 1700000000.5), j));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 8}), j.cpus);
    // Half a second has an exact binary value, so the time can be compared for equality after the
    // round trip through text.
    EXPECT_EQ(1700000000.5, j.start);
    EXPECT_EQ("cpus=1-3,8 start=1700000000.5\n", hc::format_mark({1, 2, 3, 8}, 1700000000.5));
    // The same j still holds the four processors from before, so the parser has to empty the list.
    // An empty list is valid and means the processors are not known.
    ASSERT_TRUE(hc::parse_mark("cpus= start=5\n", j));
    EXPECT_TRUE(j.cpus.empty());
    for (const char* bad : {"cpus=x start=5", "start=5", "cpus=1 start=", "cpus=1 start=-4"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(hc::parse_mark(bad, j));
    }
    // Three damaged lines follow the two good ones: a start that is not a number, a missing field,
    // and a job name that is not a plain id. Only the damaged lines are left out.
    const std::string history = hc::format_job({"7", 10, 20, {}}) + hc::format_job({"8", 11, 21, {0, 1}}) +
                                "9\tx\t1\t-\n10\t1\t2\n../1\t1\t2\t-\n";
    std::vector<hc::JobRecord> jobs = hc::parse_jobs(history);
    ASSERT_EQ(2u, jobs.size());
    EXPECT_EQ("8", jobs[1].job);
    EXPECT_EQ((std::vector<int>{0, 1}), jobs[1].cpus);
    EXPECT_TRUE(jobs[0].cpus.empty());
}

// Processor 1 was last good at 100 and faulty at 300. A job counts when it was still running after
// 100 and its processors include 1 or are unknown. An end of 0 means it has not ended.
TEST(Status, TheAffectedJobsRanSinceTheLastGoodVerdictOfAFaultyProcessor) {
    hc::State s;
    hc::record_sweep(s, sweep_at(100, {{0, Class::good}, {1, Class::good}}));
    hc::record_sweep(s, sweep_at(300, {{0, Class::good}, {1, Class::fault}}));
    struct Case {
        hc::JobRecord job;
        bool affected;
    };
    const Case cases[] = {
        {{"1", 10, 90, {}}, false},       // ended before the last good verdict
        {{"2", 50, 150, {}}, true},       // ran past it, processors not known
        {{"3", 120, 0, {1}}, true},       // still allocated
        {{"4", 120, 200, {0}}, false},    // on the good processor only
        {{"5", 130, 250, {0, 1}}, true},  // on the faulty one too
    };
    std::vector<hc::JobRecord> jobs;
    for (const Case& c : cases) jobs.push_back(c.job);
    jobs.push_back({"2", 50, 150, {}});  // the same job twice (mark and history)
    size_t more = 0;
    // The newest start comes first: 130, 120, 50. Job 2 is in the list twice but is named once.
    EXPECT_EQ((std::vector<std::string>{"5", "3", "2"}), hc::affected_jobs(s, jobs, 1000, more));
    EXPECT_EQ(0u, more);
    // The limit of 1 keeps only the newest job, and more receives the number left out, here 2.
    EXPECT_EQ((std::vector<std::string>{"5"}), hc::affected_jobs(s, jobs, 1, more));
    EXPECT_EQ(2u, more);

    const std::string text = hc::status_text(s, jobs, 310);
    EXPECT_NE(std::string::npos, text.find("jobs that may have been affected: 5 3 2\n")) << text;
    EXPECT_NE(std::string::npos, text.find("node: not drained by zarvel\n")) << text;
    const std::string json = hc::status_json(s, jobs, 310);
    EXPECT_NE(std::string::npos, json.find("\"affected_jobs\":[\"5\",\"3\",\"2\"],\"affected_jobs_more\":0")) << json;
    EXPECT_NE(std::string::npos, json.find("\"fault\":{\"class\":\"data\",\"since\":300,")) << json;
    // With nothing faulty no job is named.
    std::vector<int> skipped;
    // The clear takes the only fault off record. The same jobs are then no longer named, although
    // their times have not changed.
    hc::clear_faults(s, {1}, 400, "root", skipped);
    EXPECT_TRUE(hc::affected_jobs(s, jobs, 1000, more).empty());
    EXPECT_EQ(std::string::npos, hc::status_text(s, jobs, 410).find("affected"));
}

TEST(Epilog, LeavesAHangForLaterAndKeepsDataErrors) {
    tolmk::SweepResult r = sweep_at(100, {{0, Class::fault}, {1, Class::fault}, {2, Class::good}}, "hung");
    // sweep_at gives every fault the same name, so the second one is renamed by hand to have a
    // hang and a data error in one sweep. The status is set by hand as well.
    r.verdicts[1].name = "data error";
    r.status = 1;
    hc::defer_hangs(r);
    EXPECT_EQ(Class::not_tested, r.verdicts[0].cls);
    EXPECT_EQ("not retested: no time left", r.verdicts[0].reason);
    EXPECT_EQ(Class::fault, r.verdicts[1].cls);
    // The data error is still a fault after the hang is deferred, so the status stays at 1.
    EXPECT_EQ(1, r.status);
    tolmk::SweepResult only_hang = sweep_at(100, {{0, Class::fault}, {2, Class::good}}, "crashed");
    hc::defer_hangs(only_hang);
    // A crash is deferred like a hang. No fault is left in this sweep, so the status becomes 2.
    EXPECT_EQ(2, only_hang.status);
}

// The key is found whatever its case, with blanks around the equals sign, a comment after the
// value or a carriage return at the end. A line commented out, a value that is not a number and
// 65534 all read as no timeout.
TEST(Epilog, ReadsPrologEpilogTimeoutAndIsDueByTheJobsProcessors) {
    struct Case {
        const char* conf;
        long timeout;  // -1: none
    };
    const Case cases[] = {
        {"", -1},
        {"PrologEpilogTimeout=30\n", 30},
        {"  prologepilogtimeout=12 # short\nNodeName=n1\n", 12},
        {"PrologEpilogTimeout=65534\n", -1},
        {"PrologEpilogTimeout=x\n", -1},
        {"#PrologEpilogTimeout=9\n", -1},
        {"PrologEpilogTimeout = 20\r\n", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        auto t = hc::prolog_epilog_timeout(c.conf);
        EXPECT_EQ(c.timeout, t ? static_cast<long>(*t) : -1);
    }
    hc::State s;
    // The two sweeps leave processor 0 with a verdict from 1000 and processor 1 with one from
    // 4000, so their ages differ.
    hc::record_sweep(s, sweep_at(1000, {{0, Class::good}, {1, Class::good}}));
    hc::record_sweep(s, sweep_at(4000, {{1, Class::good}}));
    EXPECT_FALSE(hc::epilog_due(s, {1}, 4100, 3600));
    // One old verdict among the job's processors is enough: at 4700 processor 0 is 3700 s old,
    // over the 3600 allowed, while processor 1 is only 700 s old.
    EXPECT_TRUE(hc::epilog_due(s, {0, 1}, 4700, 3600));
    EXPECT_TRUE(hc::epilog_due(s, {5}, 4100, 3600));  // never tested
    EXPECT_TRUE(hc::epilog_due(s, {1}, 3000, 3600));  // the clock set back
}

// Any two modes together give the same message, whichever they are. An option that belongs to one
// mode, as --json does to --status, is refused without it.
TEST(Settings, ModesStandAloneAndTheEpilogsLengthIsASetting) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{"--clear", "--status"}, "--clear, --status, --prolog, --epilog and --idle-sweep are each a mode of their own"},
        {{"--prolog", "--epilog"}, "--clear, --status, --prolog, --epilog and --idle-sweep are each a mode of their own"},
        {{"--json"}, "--json goes with --status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        hc::Settings s;
        std::string error;
        EXPECT_FALSE(hc::parse_command_line(c.args, s, error));
        EXPECT_EQ(c.error, error);
    }
    hc::Settings s;
    std::string error;
    // Checked before anything is parsed, so 5 is the built-in default.
    EXPECT_EQ(5u, s.epilog_duration);
    ASSERT_TRUE(hc::parse_settings_text(s, "EPILOG_DURATION=8\n", "f", error)) << error;
    EXPECT_EQ(8u, s.epilog_duration);
    // Zero is refused here, unlike an empty value elsewhere, which unsets a setting. The error
    // string is reused and must now hold the message.
    EXPECT_FALSE(hc::parse_settings_text(s, "EPILOG_DURATION=0\n", "f", error));
    EXPECT_EQ("f:1: EPILOG_DURATION must be at least 1", error);
}

}  // namespace

/*
 * Pins the text a finished sweep is shown and exported as: the column table, the JSON objects and
 * the metrics page. sample() builds fresh processors for the tests that share it, tolmk::decide
 * turns them into verdicts, and the writers take both, verdict i belonging to processor i. So
 * decide has to run after the last change to the processors. The time stamp test stands apart: it
 * changes the time zone of the whole process and has to take that out again.
 */
#include "table.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics.h"
#include "json_lines.h"
#include "sweep_fixtures.h"

namespace {

using tolmk::Processor;
using tolmk::Round;
using namespace sweep_fixtures;

// Three processors: 0 good, 3 a data error with its miscompare, 12 hung
// with its last record, and a kernel line naming processor 0.
std::vector<Processor> sample() {
    // The start record asks for 2 passes and one pass record follows, hence the expected "CUC
    // 1/2". The kernel line leaves the class good and changes only the verdict's words.
    Processor good = processor(0, {ended({cuc_start, cuc_pass}, 0)});
    good.kernel = {{0, "mce: [Hardware Error]: CPU 0: Machine Check: 0 Bank 5"}};
    good.kernel_count = 1;
    Processor bad = processor(3, {ended({cuc_start, cuc_fail, cuc_error}, 1)});
    // The round's number is what the INST column and the JSON's "instance" show, so distinct
    // numbers prove that it is not the row's position.
    bad.rounds[0].number = 2;
    bad.miscompare = tolmk::Miscompare{};
    // Seven differing bytes but only two listed below, so the table has to close the list with
    // "... and 5 more". The flipped mask is the exclusive or of each pair: 0x32 ^ 0x22 = 0x10,
    // which is bit 4.
    bad.miscompare->bytes = 7;
    bad.miscompare->flipped = 0x10;
    bad.miscompare->first = {{100, 0x32, 0x22}, {4096, 0x00, 0x10}};
    bad.miscompare->malformed = 1;
    bad.listing = "/tmp/zarvel.03.C";
    bad.kept = {"/tmp/zarvel.03.P", "/tmp/zarvel.03.C"};
    // Repeats the same data error, which makes the verdict "confirmed". A retest is reported
    // apart: ROUNDS stays at 1 for this processor although it holds two rounds.
    Round retest = ended({cuc_error}, 1);
    retest.retest = true;
    retest.number = 4;
    bad.rounds.push_back(retest);
    // With a signal given, the fixture leaves the exit code unset, so EXIT shows SIGKILL. The hung
    // flag is what makes this a hang and not a plain kill.
    Processor lost = processor(12, {ended({cuc_start}, 0, SIGKILL)});
    lost.rounds[0].number = 3;
    lost.rounds[0].hung = true;
    // Holds a raw escape byte. The table must print it as \033, so that output of a program under
    // test cannot drive the reader's terminal.
    lost.rounds[0].first_output = "ends \x1b[2J here";
    return {good, bad, lost};
}

// Compares the whole table, so one longer cell in sample() shifts the expected columns. A detail
// line appears only where there is something to tell: processor 0 has its kernel line, processor
// 12 its last record.
TEST(SweepTable, RowsDetailsAndFooter) {
    std::vector<Processor> all = sample();
    tolmk::SweepCounts counts;
    // Set by hand: the sample's rounds took only 7 records (2 + 3 + 1 + 1), so a 9 in the footer
    // shows that it prints these counts and does not recount.
    counts.records = 9;
    counts.unattributed = 1;
    counts.timeout = 5;
    std::vector<tolmk::Verdict> v = tolmk::decide(all, 5);
    EXPECT_EQ(
        "CPU  INST  CLASS  VERDICT                                      ROUNDS  EXIT     "
        "MEANING                           PASSES   FIRST ERROR OR FATAL\n"
        "0    1     good   good, but the kernel logged hardware errors  1       0        "
        "good                              CUC 1/2  -\n"
        "    kernel: mce: [Hardware Error]: CPU 0: Machine Check: 0 Bank 5\n"
        "3    2     fault  data error, confirmed                        1       1        "
        "CUC data difference               CUC 1/2  \"Data error in pass 2 on cpu-unit3.\"\n"
        "    fault: CUC data difference\n"
        "    miscompare: 7 differing bytes in /tmp/zarvel.03.C, flipped bits 0x10 (bit 4)\n"
        "      offset 100 (0x64): expected 0x32, actual 0x22, flipped 0x10\n"
        "      offset 4096 (0x1000): expected 0x00, actual 0x10, flipped 0x10\n"
        "      ... and 5 more\n"
        "    1 line of the listing not understood\n"
        "    retest 1 of 1: exit 1, CUC data difference\n"
        "    kept: /tmp/zarvel.03.P /tmp/zarvel.03.C\n"
        "12   3     fault  hung                                         1       SIGKILL  "
        "hung: no progress for 5 s, ended  CUC 0/2  output: ends \\033[2J here\n"
        "    fault: hung: no progress for 5 s, ended, while other processors did fine\n"
        "    last record: \"Running 2 passes of subtest CUC (pass 1).\"\n"
        "\n"
        "3 processors: 1 good, 2 fault, 0 not tested; 9 records, 1 unattributed\n"
        "faulty processors: 3 (data error, confirmed), 12 (hung)\n",
        tolmk::verdict_table(all, v, counts));
}

// The quoted FATAL text already stands in the last column, so no indented line may repeat it under
// the row. The comparison stops at the first blank line and leaves the footer out.
TEST(SweepTable, NotTestedRowsSayTheirReasonOnceAndGoodRowsFitAHundredColumns) {
    const Rec missing = {FATAL, "", 8008, "\"Required tool /usr/bin/compress was not found.\""};
    std::vector<Processor> all = {processor(0, {ended({missing}, 5)}), processor(1, {ended({missing}, 5)})};
    tolmk::SweepCounts counts;
    counts.timeout = 5;
    std::string table = tolmk::verdict_table(all, tolmk::decide(all, 5), counts);
    EXPECT_EQ(
        "CPU  INST  CLASS       VERDICT     ROUNDS  EXIT  MEANING       PASSES  FIRST ERROR OR FATAL\n"
        "0    1     not tested  not tested  1       5     tool missing  -       "
        "\"Required tool /usr/bin/compress was not found.\"\n"
        "1    1     not tested  not tested  1       5     tool missing  -       "
        "\"Required tool /usr/bin/compress was not found.\"\n",
        table.substr(0, table.find("\n\n") + 1));

    // Good rows of a large machine at -f's passes: within 100 columns.
    all = {processor(4095, {ended({}, 0)})};
    // Four digits in both the CPU and the INST column take the most room this test allows for.
    all[0].rounds[0].number = 4096;
    // Filled in directly because the round took no records, and exit 0 without a pass counts as
    // not tested, not as good.
    all[0].rounds[0].passes = {{"CUC", 200, 200}, {"g0", 200, 200}};
    table = tolmk::verdict_table(all, tolmk::decide(all, 5), counts);
    SCOPED_TRACE(table);
    // Measures each line without its newline; the header and footer are held to the limit as well
    // as the row.
    for (size_t at = 0, nl; (nl = table.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_LE(nl - at, 100u) << table.substr(at, nl - at);
}

// Looks for fragments and not the whole object, so fields between them may change freely, while
// the order inside a fragment is fixed.
TEST(SweepReport, VerdictAndSummaryObjects) {
    std::vector<Processor> all = sample();
    std::vector<tolmk::Verdict> v = tolmk::decide(all, 5);
    std::string bad = tolmk::verdict_json(all[1], v[1], 5);
    // Numbers are decimal here: the mask 0x10 becomes 16. Record texts carry their own quotes,
    // which come out escaped, and the retest is counted under "retest" and not in "rounds".
    for (const char* part : {
             R"({"kind":"verdict","processor":3,"instance":2,"class":"fault","verdict":"data error, confirmed",)",
             R"("exit":1,"signal":null,"meaning":"CUC data difference","hung":false,)",
             R"("passes":[{"subtest":"CUC","done":1,"asked":2}],"rounds":1,)",
             R"("first_error":"\"Data error in pass 2 on cpu-unit3.\"","output":null,)",
             R"("miscompare":{"listing":"/tmp/zarvel.03.C","bytes":7,"flipped":16,"first":[{"offset":100,)",
             R"("retest":{"runs":1,"faults":1,"result":"confirmed"},"kernel":[],"kernel_count":0,)",
             R"("kept_files":["/tmp/zarvel.03.P","/tmp/zarvel.03.C"]})",
         })
        EXPECT_NE(std::string::npos, bad.find(part)) << part << "\n" << bad;
    tolmk::SweepCounts counts;
    counts.records = 9;
    tolmk::SummaryFacts s;
    // Seconds and nanoseconds: 250000000 ns must print as .250, and a whole second still gets its
    // three zeros.
    s.start = {1766385163, 250000000};
    s.end = {1766385165, 0};
    s.duration = 1.75;
    s.exit_status = 1;
    std::string summary = tolmk::summary_json(all, v, counts, s);
    // The two faults are split by kind: processor 3 is the data error, and the hung processor 12
    // counts under "fatal" although it has no FATAL record.
    for (const char* part : {
             R"({"kind":"summary","processors":3,"good":1,"fault":2,"not_tested":0,"data_error":1,"fatal":1,)",
             R"("not_run":0,"records":9,"unattributed":0,"interrupted":false,"signal":null,"exit":1,)",
             R"("failing":[3,12],"faulty":[3,12],"not_tested_processors":[],)",
             R"("start_time":"2025-12-22T06:32:43.250Z","end_time":"2025-12-22T06:32:45.000Z","duration_seconds":1.75})",
         })
        EXPECT_NE(std::string::npos, summary.find(part)) << part << "\n" << summary;
}

TEST(SweepReport, RecordTimesAreUtc) {
    // In POSIX notation UTC+2 lies two hours west of UTC, so converting adds two hours: 06:32:43
    // becomes 08:32:43. A zone other than UTC is needed to show that any conversion happens.
    setenv("TZ", "UTC+2", 1);
    tzset();
    EXPECT_EQ("2026-12-22T08:32:43Z", tolmk::stamp_utc("12/22/26 06:32:43"));
    EXPECT_EQ("1999-01-02T05:04:05Z", tolmk::stamp_utc("01/02/99 03:04:05"));
    // A month out of range, missing seconds or trailing text each give an empty string, not a
    // guessed time.
    for (const char* bad : {"", "stamp", "13/01/26 00:00:00", "12/22/26 06:32", "12/22/26 06:32:43 x"})
        EXPECT_EQ("", tolmk::stamp_utc(bad)) << bad;
    unsetenv("TZ");
    tzset();
    tolmk::RecordFacts r;
    r.record = 1;
    r.type = 2;
    r.text = "whole \x01";
    EXPECT_EQ(R"({"kind":"record","record":1,"processor":null,"instance":null,"round":null,"retest":null,)"
              R"("type":2,"type_name":"ERROR","id":null,"subtest":null,"time":null,"time_utc":null,)"
              R"("received":"1970-01-01T00:00:00.000Z","text":"whole \u0001"})",
              tolmk::record_json(r));
}

// Reads the metrics text twice: first for known lines, then line by line for the rules of the
// format. Processor 99 was refused, so it reports tested 0 and must have no fault series, since 0
// would read as good.
TEST(SweepMetrics, EveryFamilyHasHelpAndTypeAndEverySeriesIsThereOnce) {
    std::vector<Processor> all = sample();
    Processor absent = processor(99, {ended({{FATAL, "", 8002, "x"}}, 5)});
    all.push_back(absent);
    std::vector<tolmk::Verdict> v = tolmk::decide(all, 5);
    std::string text = tolmk::metrics_text(all, v, {1766385165.5, 2.25, 1, "private"});
    for (const char* line : {
             "zarvel_cpu_fault{cpu=\"0\"} 0\n", "zarvel_cpu_fault{cpu=\"3\"} 1\n", "zarvel_cpu_fault{cpu=\"12\"} 1\n",
             "zarvel_cpu_tested{cpu=\"3\"} 1\n", "zarvel_cpu_tested{cpu=\"99\"} 0\n",
             "zarvel_cpu_passes{cpu=\"0\",subtest=\"CUC\"} 1\n", "zarvel_cpu_rounds{cpu=\"3\"} 1\n",
             "zarvel_cpu_kernel_hardware_errors{cpu=\"0\"} 1\n", "zarvel_sweep_processors{class=\"fault\"} 2\n",
             "zarvel_sweep_exit_status 1\n", "zarvel_sweep_host_fault 0\n",
             "zarvel_sweep_last_run_timestamp_seconds 1766385165.5\n",
             "zarvel_sweep_duration_seconds 2.25\n",
             "zarvel_sweep_sandbox{kind=\"private\"} 1\n", "zarvel_sweep_sandbox{kind=\"host\"} 0\n",
         })
        EXPECT_NE(std::string::npos, text.find(line)) << line << text;
    // No fault series for a processor not tested.
    EXPECT_EQ(std::string::npos, text.find("zarvel_cpu_fault{cpu=\"99\"}")) << text;
    // The last entry of families is the family now open; the samples that follow are checked
    // against it until the next HELP line.
    std::vector<std::string> seen, families;
    size_t helps = 0, types = 0;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = text.substr(at, nl - at);
        if (line.rfind("# HELP ", 0) == 0) {
            ++helps;
            families.push_back(line.substr(7, line.find(' ', 7) - 7));
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            ++types;
            EXPECT_EQ(families.back(), line.substr(7, line.find(' ', 7) - 7));
            continue;
        }
        // The series is the name with its labels, so the same name for another cpu is a different
        // series, but an exact repeat fails.
        std::string series = line.substr(0, line.rfind(' '));
        EXPECT_EQ(0, std::count(seen.begin(), seen.end(), series)) << series;
        EXPECT_EQ(std::string::npos, line.find(' ', line.rfind(' ') + 1));  // value, no time stamp
        EXPECT_EQ(0u, series.rfind(families.back(), 0)) << series;
        seen.push_back(series);
    }
    // Adding or dropping a metric family means changing both counts.
    EXPECT_EQ(11u, helps);
    EXPECT_EQ(11u, types);
}

}  // namespace

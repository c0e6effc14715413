/*
 * Builds Instances as a sweep would leave them, by passing records through note_record and then
 * setting an exit code or a signal, and checks what is concluded from them. The verdict comes from
 * the exit code together with the records, never from the code alone. From the Instances follow
 * the pass counts, the status of the whole sweep, the printed table and the JSON lines. The
 * expected table and JSON are compared byte for byte, so any change of layout has to be made here
 * too.
 */
#include "verdict.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libtest/testinfo.h"

namespace {

using tolmk::Instance;
using tolmk::Verdict;

struct Rec {
    int64_t type;
    const char* subtest;
    long id;
    const char* text;
    // The same processor ended() gives the Instance, so a record counts as run in the right place
    // unless a row says otherwise; the "ran elsewhere" row sets 5.
    int processor = 3;
};

// The records are noted in the order given, which matters for the first error. When sig is not 0,
// code is ignored and exit_code stays unset, as a process ends in one way or the other.
Instance ended(std::vector<Rec> records, int code, int sig = 0) {
    Instance in;
    in.processor = 3;
    in.number = 1;
    in.state = Instance::State::ended;
    for (const Rec& r : records) {
        tolmk::Headed h;
        h.subtest = r.subtest;
        h.id = r.id;
        h.text = r.text;
        h.instance = 1;
        h.processor = r.processor;
        tolmk::note_record(in, r.type, h);
    }
    if (sig != 0)
        in.term_signal = sig;
    else
        in.exit_code = code;
    return in;
}

// The 2 in this text is where the number of passes asked for comes from, shown as the "/2" in "CUC
// 1/2".
const Rec cuc_start = {VERBOSE, "CUC", 3, "\"Running 2 passes of subtest CUC (pass 1).\""};
const Rec cuc_pass = {VERBOSE, "CUC", 13, "\"Pass 1 good (pass 1).\""};
// A failed pass is still a finished one: together with cuc_pass it makes "CUC 2/2".
const Rec cuc_fail = {VERBOSE, "CUC", 14, "\"Pass 2 FAILED (pass 1).\""};
const Rec cuc_error = {ERROR, "CUC", 6001, "\"Data error in pass 2 on cpu-unit3.\""};
const Rec g0_error = {ERROR, "g0", 6001, "\"Data error in pass 1 on cpu-unit3.\""};

TEST(Verdict, FromExitCodeAndRecords) {
    struct Row {
        const char* what;
        Instance in;
        Verdict verdict;
        // The meaning follows the exit code and the verdict need not agree with it: exit 1 with
        // both a data error and a FATAL record still means "CUC data difference", but the verdict
        // is fatal.
        const char* meaning;
    } rows[] = {
        {"good", ended({cuc_start, cuc_pass}, 0), Verdict::good, "good"},
        {"CUC difference", ended({cuc_start, cuc_pass, cuc_fail, cuc_error}, 1), Verdict::data_error,
         "CUC data difference"},
        {"g0 difference", ended({g0_error}, 2), Verdict::data_error, "g0 register read non-zero"},
        {"difference under -r", ended({cuc_error}, 93), Verdict::data_error, "errors counted (CUC data error)"},
        {"refused processor", ended({{FATAL, "", 8002, "\"Cannot run bound to processor 3.\""}}, 5), Verdict::fatal,
         "processor refused, or not bound"},
        {"not root", ended({{FATAL, "", 8013, "\"root\""}}, 5), Verdict::fatal, "not the superuser"},
        {"tool missing", ended({{FATAL, "bin_probe", 8008, "\"gone\""}}, 5), Verdict::fatal, "tool missing"},
        {"tool failure", ended({{FATAL, "CUC", 8005, "\"Tool cmp ended with exit status 2.\""}}, 4), Verdict::fatal,
         "tool failure"},
        {"pass not completed", ended({cuc_start}, 2), Verdict::fatal, "CUC pass not completed (a tool runner failed)"},
        {"interrupted", ended({cuc_start}, 98), Verdict::fatal, "stopped by SIGHUP or SIGINT"},
        {"hardware fault", ended({}, 111), Verdict::fatal, "hardware fault signal SIGSEGV"},
        {"library status", ended({}, 134), Verdict::fatal, "out of memory"},
        {"not delivered", ended({}, 97), Verdict::fatal, "message line not delivered"},
        {"exit 1 without a difference", ended({}, 1), Verdict::fatal, "message file unreadable, or not the superuser"},
        {"unknown code", ended({}, 77), Verdict::fatal, "exit code not in the table"},
        {"killed", ended({cuc_start}, 0, SIGKILL), Verdict::fatal, "killed by SIGKILL"},
        // never good while it reported errors or ran elsewhere
        {"exit 0 with an error", ended({cuc_error}, 0), Verdict::fatal, "good by its exit code, yet it reported errors"},
        {"difference with a FATAL", ended({cuc_error, {FATAL, "CUC", 8004, "\"x\""}}, 1), Verdict::fatal,
         "CUC data difference"},
        {"ran elsewhere", ended({{VERBOSE, "CUC", 13, "x", 5}}, 0), Verdict::fatal, "good, but ran on processor 5"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A data error needs its ERROR record: exit 1 without one is fatal. Exit 0 is good only if
        // no error was reported and the records came from the right processor.
        EXPECT_EQ(r.verdict, tolmk::verdict_of(r.in));
        EXPECT_EQ(r.meaning, tolmk::exit_meaning(r.in));
    }
    // A default Instance has not ended, so it counts as not run, just like one that could not be
    // started. In the second case the start error itself serves as the meaning.
    Instance waiting;
    EXPECT_EQ(Verdict::not_run, tolmk::verdict_of(waiting));
    waiting.state = Instance::State::not_started;
    waiting.start_error = "not started: fork failed: x";
    EXPECT_EQ(Verdict::not_run, tolmk::verdict_of(waiting));
    EXPECT_EQ("not started: fork failed: x", tolmk::exit_meaning(waiting));
}

TEST(Verdict, PassesAndTheFirstErrorText) {
    Instance in = ended({cuc_start, cuc_pass, cuc_fail, cuc_error, {VERBOSE, "g0", 13, "x"},
                         {FATAL, "", 8004, "\"later\""}},
                        1);
    // g0 has a finished pass but no start record, so the number asked for is unknown and shown as
    // "?".
    EXPECT_EQ("CUC 2/2 g0 1/?", tolmk::passes_text(in));
    // The FATAL record that comes later does not replace the first error.
    EXPECT_EQ("\"Data error in pass 2 on cpu-unit3.\"", in.first_error);
    EXPECT_EQ(6u, in.records);
    EXPECT_EQ("cpu 3: CUC 2/2 g0 1/?, exit 1", tolmk::progress_text(in));
    in.state = Instance::State::running;
    // While the instance runs the exit part is left out, even though exit_code is already set
    // here.
    EXPECT_EQ("cpu 3: CUC 2/2 g0 1/?", tolmk::progress_text(in));
    EXPECT_EQ("-", tolmk::passes_text(ended({}, 0)));
}

TEST(Verdict, SweepStatus) {
    Instance good = ended({}, 0), data = ended({cuc_error}, 1), fatal = ended({}, 3), idle;
    // The worst instance decides: 0 when all are good or there are none, 1 for a data error, 2 for
    // a fatal one or one that never ran.
    EXPECT_EQ(0, tolmk::sweep_status({good, good}));
    EXPECT_EQ(0, tolmk::sweep_status({}));
    EXPECT_EQ(1, tolmk::sweep_status({good, data}));
    EXPECT_EQ(2, tolmk::sweep_status({data, fatal}));
    EXPECT_EQ(2, tolmk::sweep_status({good, idle}));
}

TEST(Verdict, TableWithTheMiscompareSummary) {
    Instance good = ended({cuc_start, cuc_pass}, 0);
    good.processor = 0;
    good.number = 1;
    Instance bad = ended({cuc_start, cuc_fail, cuc_error}, 1);
    bad.number = 2;
    bad.miscompare = tolmk::Miscompare{};
    // More than the two entries in first, so the table closes the list with "... and 5 more".
    bad.miscompare->bytes = 7;
    bad.miscompare->flipped = 0x10;
    // Offset, expected and actual byte. The flipped bits are their exclusive or: 0x32 ^ 0x22 =
    // 0x10, which is bit 4.
    bad.miscompare->first = {{100, 0x32, 0x22}, {4096, 0x00, 0x10}};
    bad.miscompare->malformed = 1;
    bad.listing = "/tmp/zarvel.03.C";
    bad.kept = {"/tmp/zarvel.03.P", "/tmp/zarvel.03.C"};
    Instance lost = ended({}, 0, SIGKILL);
    lost.processor = 12;
    lost.number = 3;
    // Holds an escape character, which the table must print as \033 so that a terminal does not
    // act on it.
    lost.first_output = "ends \x1b[2J here";
    // The 9 records and 1 unattributed come from the totals passed in, not from adding up the
    // instances, which hold 2, 3 and 0. The output of the lost instance fills the last column
    // because it has no error record.
    EXPECT_EQ(
        "CPU  INST  VERDICT     EXIT     MEANING              PASSES   FIRST ERROR OR FATAL\n"
        "0    1     good        0        good                 CUC 1/2  -\n"
        "3    2     data error  1        CUC data difference  CUC 1/2  \"Data error in pass 2 on cpu-unit3.\"\n"
        "    miscompare: 7 differing bytes in /tmp/zarvel.03.C, flipped bits 0x10 (bit 4)\n"
        "      offset 100 (0x64): expected 0x32, actual 0x22, flipped 0x10\n"
        "      offset 4096 (0x1000): expected 0x00, actual 0x10, flipped 0x10\n"
        "      ... and 5 more\n"
        "    1 line of the listing not understood\n"
        "    kept: /tmp/zarvel.03.P /tmp/zarvel.03.C\n"
        "12   3     fatal       SIGKILL  killed by SIGKILL    -        output: ends \\033[2J here\n"
        "\n"
        "3 processors: 1 good, 1 data error, 1 fatal, 0 not run; 9 records, 1 unattributed\n"
        "failing processors: 3 (data error), 12 (fatal)\n",
        tolmk::verdict_table({good, bad, lost}, {9, 1, false}));
    // Bytes are decimal here, unlike in the table: 0x32 is 50 and 0x22 is 34. Values that are not
    // there are written as null, such as the signal of an instance that exited.
    EXPECT_EQ(
        R"({"kind":"verdict","processor":3,"instance":2,"verdict":"data error","exit":1,"signal":null,)"
        R"("meaning":"CUC data difference","passes":[{"subtest":"CUC","done":1,"asked":2}],"records":3,)"
        R"("first_error":"\"Data error in pass 2 on cpu-unit3.\"","output":null,"miscompare":{"listing":)"
        R"("/tmp/zarvel.03.C","bytes":7,"flipped":16,"first":[{"offset":100,"expected":50,"actual":34},)"
        R"({"offset":4096,"expected":0,"actual":16}],"malformed":1},"note":null,)"
        R"("kept_files":["/tmp/zarvel.03.P","/tmp/zarvel.03.C"]})",
        tolmk::verdict_json(bad));
    // The exit value is the last argument, handed in by the caller, and failing lists processor
    // numbers, not instance numbers.
    EXPECT_EQ(R"({"kind":"summary","processors":3,"good":1,"data_error":1,"fatal":1,"not_run":0,"records":9,)"
              R"("unattributed":1,"interrupted":false,"exit":2,"failing":[3,12]})",
              tolmk::summary_json({good, bad, lost}, {9, 1, false}, 2));
}

}  // namespace

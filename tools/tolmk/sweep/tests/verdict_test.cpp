/*
 * Checks how a sweep is judged, from one round up to the exit status. outcome_of and exit_meaning
 * read a single round's end and records; decide then weighs a processor's first failure against
 * its retests and against the other processors, and sweep_status reduces the verdicts to one
 * number. Most tests therefore add a second, good processor: without one, a hang or crash cannot
 * be blamed on the processor. The last tests cover the class table and the counts taken from it.
 */
#include "verdict.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attribution.h"
#include "host_evidence.h"
#include "libtest/testinfo.h"
#include "sweep_fixtures.h"

namespace {

using tolmk::Class;
using tolmk::Outcome;
using tolmk::Processor;
using tolmk::Round;
using namespace sweep_fixtures;

// The exit code alone does not settle a round. Exit 1 is a data difference with a CUC error record
// and "cannot test" without one, and a data difference outranks a FATAL in the same round. The
// outcome and the meaning can also part: g0's error under code 1 is still zero_register, while the
// meaning falls back to the text for the bare code.
TEST(SweepVerdict, OutcomeAndMeaningOfOneRound) {
    // One round with the outcome and the exact wording expected of it. Two rows may share exit
    // code and record id and differ in the record's text only, as the work file and the lock do
    // under 8015.
    struct Row {
        const char* what;
        Round r;
        Outcome outcome;
        const char* meaning;
    } rows[] = {
        {"good", ended({cuc_start, cuc_pass}, 0), Outcome::good, "good"},
        {"good end without a pass", ended({}, 0), Outcome::cannot_test, "exit 0, but no pass was run"},
        {"CUC difference", ended({cuc_start, cuc_pass, cuc_fail, cuc_error}, 1), Outcome::data, "CUC data difference"},
        {"g0 difference", ended({g0_error}, 2), Outcome::zero_register, "g0 register read non-zero"},
        {"difference under -r", ended({cuc_error}, 93), Outcome::data, "errors counted (CUC data error)"},
        {"difference with a FATAL", ended({cuc_error, {FATAL, "CUC", 8004, "x"}}, 1), Outcome::data,
         "CUC data difference"},
        {"refused processor", ended({{FATAL, "", 8002, "\"Cannot run bound.\""}}, 5), Outcome::cannot_test,
         "processor refused, or not bound"},
        {"bind failed otherwise", ended({{FATAL, "", 8002, "x"}}, 2), Outcome::cannot_test,
         "binding to the processor failed"},
        {"not root", ended({{FATAL, "", 8013, "\"root\""}}, 5), Outcome::cannot_test, "not the superuser"},
        {"tool missing", ended({{FATAL, "bin_probe", 8008, "\"gone\""}}, 5), Outcome::cannot_test, "tool missing"},
        {"pattern file", ended({{FATAL, "CUC", 8010, "x"}}, 3), Outcome::cannot_test,
         "work file cannot be made (/tmp)"},
        {"system call", ended({{FATAL, "CUC", 8004, "x"}}, 3), Outcome::cannot_test, "a system call failed"},
        {"work file", ended({{FATAL, "CUC", 8015, "x"}}, 3), Outcome::cannot_test, "work file cannot be made (/tmp)"},
        {"the lock", ended({{FATAL, "CUC", 8015, "\"Cannot make the work file /run/zarvel/zarvel.00.lock safely: "
                                                 "Read-only file system.\""}}, 3),
         Outcome::cannot_test, "lock cannot be made (/run/zarvel)"},
        {"unsafe /tmp", ended({{FATAL, "CUC", 8014, "x"}}, 3), Outcome::cannot_test,
         "/tmp is not safe for work files"},
        {"another run", ended({{FATAL, "", 8016, "x"}}, 5), Outcome::cannot_test,
         "processor under test by another run"},
        {"tool failure", ended({{FATAL, "CUC", 8005, "x"}}, 4), Outcome::crashed, "tool failure"},
        {"pass not completed", ended({cuc_start}, 2), Outcome::crashed,
         "CUC pass not completed (a tool runner failed)"},
        {"SIGINT from elsewhere", ended({cuc_start}, 98), Outcome::cannot_test, "stopped by SIGHUP or SIGINT"},
        {"hardware fault", ended({}, 111), Outcome::crashed, "hardware fault signal SIGSEGV"},
        {"library status", ended({}, 134), Outcome::host, "out of memory"},
        {"reply queue", ended({}, 135), Outcome::cannot_test, "reply queue set-up failed"},
        {"not delivered", ended({}, 97), Outcome::cannot_test, "message line not delivered"},
        {"exit 1 without a difference", ended({}, 1), Outcome::cannot_test,
         "message file unreadable, or not the superuser"},
        {"a subtest the table lacks", ended({{ERROR, "x9", 6001, "x"}}, 1), Outcome::data,
         "data error of an unknown subtest (x9)"},
        {"g0's difference, CUC's code", ended({g0_error}, 1), Outcome::zero_register,
         "message file unreadable, or not the superuser"},
        {"unknown code", ended({}, 77), Outcome::cannot_test, "exit code not in the table"},
        {"killed", ended({cuc_start}, 0, SIGKILL), Outcome::crashed, "killed by SIGKILL"},
        {"exit 0 with an error", ended({cuc_error}, 0), Outcome::crashed,
         "good by its exit code, yet it reported errors"},
        {"ran elsewhere", ended({{VERBOSE, "CUC", 13, "x", 5}}, 0), Outcome::cannot_test,
         "good, but ran on processor 5"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.outcome, tolmk::outcome_of(r.r));
        // The 30 is the timeout in seconds, which shows only in the wording for a hang; the rows
        // here have none.
        EXPECT_EQ(r.meaning, tolmk::exit_meaning(r.r, 30));
        // Passed by all it shows only when its end alone says so too: the
        // sweep starts the next round by its end, before every record is in.
        EXPECT_EQ(r.outcome == Outcome::good, tolmk::round_passed(r.r));
        // Checked one way only: a round that passed must also have passed by its end. Exit 0
        // without a pass record shows why the reverse is not asked, as that round did not pass.
        EXPECT_TRUE(!tolmk::round_passed(r.r) || tolmk::end_passed(r.r));
    }
    // Same record and signal as the "killed" row above, which is a crash; the flag alone turns it
    // into a hang.
    Round hung = ended({cuc_start}, 0, SIGKILL);
    hung.hung = true;
    EXPECT_EQ(Outcome::hung, tolmk::outcome_of(hung));
    // A fractional timeout keeps its fraction in the text, while a whole one prints without a
    // decimal point.
    EXPECT_EQ("hung: no progress for 2.5 s, ended", tolmk::exit_meaning(hung, 2.5));
    // An interrupted round says nothing about the processor, so it is neither a crash nor a good
    // end.
    Round stopped = ended({cuc_start}, 98);
    stopped.interrupted = true;
    EXPECT_EQ(Outcome::cannot_test, tolmk::outcome_of(stopped));
    // A round as constructed has not started, and that is an outcome of its own and not a failure.
    Round waiting;
    EXPECT_EQ(Outcome::not_run, tolmk::outcome_of(waiting));
    EXPECT_EQ("not started", tolmk::exit_meaning(waiting, 1));
}

// One sweep and what it must come to. firsts and names run in parallel: names[i] is the verdict
// expected for processor i.
struct Sweep {
    const char* what;
    std::vector<Round> firsts;  // the one round of each processor
    std::vector<std::string> names;
    // The sweep's exit status: 0 when the processors are good, 1 with a fault, 2 when something
    // was left untested and nothing is at fault.
    int status;
};

// The same round is judged differently by its company. A hang beside good processors is a fault;
// the same hang on both, alone, or beside a mere data error is "not tested", because nothing shows
// that the host works. A data error needs no such comparison and stays a fault even when both
// processors have it, then marked as the host's.
TEST(SweepVerdict, ClassesAcrossProcessors) {
    const Round good = ended({cuc_start, cuc_pass}, 0);
    const Round data = ended({cuc_error}, 1);
    Round hang = ended({cuc_start}, 0, SIGKILL);
    hang.hung = true;
    // Exit 111 is read as a hardware fault signal, so this is a crash without any record to
    // explain it.
    const Round crash = ended({}, 111);
    const Round refused = ended({{FATAL, "", 8002, "x"}}, 5);
    const Round tool = ended({{FATAL, "bin_probe", 8008, "x"}}, 5);
    const Sweep rows[] = {
        {"all good", {good, good}, {"good", "good"}, 0},
        {"one data error", {good, data}, {"good", "data error"}, 1},
        {"data error on every processor: the host's", {data, data}, {"data error (host)", "data error (host)"}, 1},
        {"one processor alone with a data error", {data}, {"data error"}, 1},
        {"a hang while the others did fine", {good, hang, good}, {"good", "hung", "good"}, 1},
        {"a crash while another did fine", {crash, good}, {"crashed", "good"}, 1},
        {"the same hang everywhere", {hang, hang}, {"not tested", "not tested"}, 2},
        {"a hang with nothing to compare", {hang}, {"not tested"}, 2},
        {"a hang beside a data error only", {hang, data}, {"not tested", "data error"}, 1},
        {"an absent processor", {good, refused}, {"good", "not tested"}, 2},
        {"the tool missing everywhere", {tool, tool}, {"not tested", "not tested"}, 2},
        {"a fault beats the untested", {data, refused}, {"data error", "not tested"}, 1},
    };
    for (const Sweep& s : rows) {
        SCOPED_TRACE(s.what);
        std::vector<Processor> all;
        // The size before the push serves as the cpu number, so the processors become 0, 1, 2 in
        // the order of the row.
        for (const Round& r : s.firsts) all.push_back(processor(static_cast<int>(all.size()), {r}));
        std::vector<tolmk::Verdict> v = tolmk::decide(all, 30);
        // Stops the test here on a mismatch, since the loop below indexes both vectors with the
        // same i.
        ASSERT_EQ(s.names.size(), v.size());
        for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(s.names[i], v[i].name) << i;
        // The second argument is the signal that interrupted the sweep; 0 means that none did.
        EXPECT_EQ(s.status, tolmk::sweep_status(v, 0));
    }
}

// Follows the host flag through three cases: the same hang on two processors sets it, a lone hang
// does not, and a data error on both sets it while the class stays fault.
TEST(SweepVerdict, ReasonsSayWhy) {
    Round hang = ended({cuc_start}, 0, SIGKILL);
    hang.hung = true;
    // Both processors fail alike and none did fine, so the blame moves to the host and the
    // processors count as not tested.
    std::vector<tolmk::Verdict> v = tolmk::decide({processor(0, {hang}), processor(1, {hang})}, 4);
    EXPECT_EQ(Class::not_tested, v[0].cls);
    EXPECT_TRUE(v[0].host);
    EXPECT_EQ("hung: no progress for 4 s, ended: the same failure on every processor tested, the host's",
              v[0].reason);
    v = tolmk::decide({processor(0, {hang})}, 4);
    EXPECT_FALSE(v[0].host);  // nothing to compare with: not the host's either
    EXPECT_EQ("hung: no progress for 4 s, ended; no processor did fine, so it cannot be told from a fault of the "
              "host",
              v[0].reason);
    // Wrong data is a fault in any case; the flag and the reason only add where else to look. The
    // reason is searched for a phrase and not compared whole.
    const Round data = ended({cuc_error}, 1);
    v = tolmk::decide({processor(0, {data}), processor(1, {data})}, 4);
    EXPECT_EQ(Class::fault, v[1].cls);
    EXPECT_TRUE(v[1].host);
    EXPECT_NE(std::string::npos, v[1].reason.find("points at the host")) << v[1].reason;
}

TEST(SweepVerdict, RoundsStopAtTheFirstFailureWhichDecides) {
    const Round good = ended({cuc_start, cuc_pass}, 0);
    // The start record is kept in this failing round because it asks for 2 passes: three rounds
    // ask for 6, and the two good ones did 1 each, hence 2/6.
    const Round data = ended({cuc_start, cuc_error}, 1);
    Processor p = processor(0, {good, good, data});
    std::vector<tolmk::Verdict> v = tolmk::decide({p, processor(1, {good})}, 30);
    // An index from zero, not the round's number: the third round is the first that failed, and it
    // decides the verdict.
    EXPECT_EQ(2u, v[0].round);
    EXPECT_EQ("data error", v[0].name);
    EXPECT_EQ("CUC 2/6", tolmk::passes_text(tolmk::total_passes(p)));  // asked: 2 in each round
}

// Retests either confirm a failure or weaken it. A data error that never comes back is still a
// fault, called intermittent, whereas a crash or hang that never comes back drops to "not tested".
TEST(SweepVerdict, RetestsConfirmOrFindItIntermittent) {
    const Round good = ended({cuc_start, cuc_pass}, 0);
    const Round data = ended({cuc_error}, 1);
    // Takes the round by value, so the originals stay unmarked and can serve as first round and as
    // retest in the same row.
    auto retest = [](Round r) {
        r.retest = true;
        return r;
    };
    const Round crash = ended({{FATAL, "CUC", 8005, "\"Tool compress ended with exit status 139.\""}}, 4);
    Round hang = ended({cuc_start}, 0, SIGKILL);
    hang.hung = true;
    // A retest that was never started. Its start_error is the library's own constant, so the test
    // follows if that wording changes.
    Round no_time;
    no_time.state = Round::State::not_started;
    no_time.start_error = tolmk::not_retested_text;
    // A retest ended from outside: the text in cancelled is quoted in the reason, and the SIGKILL
    // must not be taken for a crash.
    Round cut = ended({cuc_start}, 0, SIGKILL);
    cut.cancelled = "the sweep did not end within LIMIT=50 s";
    Round stopped = ended({cuc_start}, 0, SIGTERM);
    stopped.interrupted = true;
    // The first round is the sweep's own and the others are retests. Only retests that told
    // something are counted: data, then good, data, good gives "1 of 3", while a cut retest
    // followed by a good one gives "1 retest".
    struct Row {
        std::vector<Round> rounds;
        const char* name;
        Class cls = Class::fault;
        const char* reason = nullptr;  // when it is checked
    } rows[] = {
        {{data, retest(data), retest(data)}, "data error, confirmed"},
        {{data, retest(good), retest(data), retest(good)}, "data error, intermittent (1 of 3)"},
        // A data difference is evidence even when it does not come back.
        {{data, retest(good)}, "data error, intermittent (0 of 1)"},
        {{crash, retest(crash), retest(crash)}, "crashed, confirmed"},
        {{crash, retest(good), retest(crash)}, "crashed, intermittent (1 of 2)"},
        {{crash}, "crashed"},
        {{crash, retest(good), retest(good)}, "not tested", Class::not_tested,
         "a crash that did not come back in 2 retests"},
        {{hang, retest(good)}, "not tested", Class::not_tested, "a hang that did not come back in 1 retest"},
        // Retests that told nothing count neither way: one that could not
        // have ended in time, one the limit, a job or a signal ended.
        {{hang, retest(no_time), retest(no_time)}, "not tested", Class::not_tested,
         "not retested: no time left; hung: no progress for 30 s, ended"},
        {{hang, retest(cut)}, "not tested", Class::not_tested,
         "not run: its retest was ended (the sweep did not end within LIMIT=50 s); hung: no progress for 30 s, ended"},
        {{hang, retest(stopped)}, "not tested", Class::not_tested,
         "not run: its retest was ended (killed by SIGTERM); hung: no progress for 30 s, ended"},
        {{hang, retest(hang), retest(no_time)}, "hung, confirmed", Class::fault,
         "hung: no progress for 30 s, ended, while other processors did fine; 1 of 2 retests not started: no time left"},
        {{hang, retest(cut), retest(good)}, "not tested", Class::not_tested,
         "a hang that did not come back in 1 retest"},
        {{data, retest(no_time)}, "data error", Class::fault,
         "CUC data difference; 1 of 1 retests not started: no time left"},
    };
    // The good neighbour is what allows a crash or hang to be a fault at all, so that the retests
    // alone make the difference between rows.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<tolmk::Verdict> v = tolmk::decide({processor(0, r.rounds), processor(1, {good})}, 30);
        EXPECT_EQ(r.name, v[0].name);
        EXPECT_EQ(r.cls, v[0].cls);
        // Rows without a reason hold a null pointer, which must not be compared with a
        // std::string.
        if (r.reason != nullptr) {
            EXPECT_EQ(r.reason, v[0].reason);
        }
    }
}

// A failure the host explains is not held against the processor, even when another processor is
// good. The reason then starts with "host:" and quotes the line or record that gave it away.
TEST(SweepVerdict, HostTroubleAndStarvationAreNeverAFault) {
    const Round good = ended({cuc_start, cuc_pass}, 0);
    // Exit 4 with this FATAL would be a crash by itself; the host line added next turns it into a
    // full work directory.
    Round full = ended({cuc_start, {FATAL, "CUC", 8005, "\"Tool compress ended with exit status 1.\""}}, 4);
    tolmk::note_host_line(full, "write error on/tmp/zarvel.03.P.Z: No space left on device");
    // Killed after 12 s, 9.5 of them spent waiting for the cpu: too little running time to call it
    // a hang.
    Round starved = ended({cuc_start}, 0, SIGKILL);
    starved.starved = true;
    starved.ended = 12;
    starved.waited = 9.5;
    // A data difference with a host line beside it is still a difference.
    Round data = ended({cuc_error}, 1);
    // The same host trouble as above, but wrong data was seen, so the class stays fault and the
    // host flag stays off.
    tolmk::note_host_line(data, "gzip: stdout: No space left on device");
    // host is kept apart from cls because a starved processor is not tested either, yet its cause
    // is load on that cpu and not a failing host.
    struct Row {
        const char* what;
        Round r;
        Class cls;
        bool host;
        std::string reason;
    } rows[] = {
        {"a full work directory", full, Class::not_tested, true,
         "host: no space left in /tmp (write error on/tmp/zarvel.03.P.Z: No space left on device)"},
        {"a fork that failed",
         ended({{FATAL, "CUC", 8004,
                 "\"System call failed at compress_it/fork(): Resource temporarily unavailable.\""}},
               3),
         Class::not_tested, true,
         "host: no more processes (a fork failed) (\"System call failed at compress_it/fork(): Resource temporarily "
         "unavailable.\")"},
        {"no memory for the pattern",
         ended({{FATAL, "CUC", 8011, "\"Cannot allocate 131072 bytes for the pattern file /tmp/zarvel.03.P.\""}}, 3),
         Class::not_tested, true,
         "host: out of memory (\"Cannot allocate 131072 bytes for the pattern file /tmp/zarvel.03.P.\")"},
        {"starved", starved, Class::not_tested, false, "starved by other load on cpu 0"},
        {"a data difference", data, Class::fault, false, "CUC data difference"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<tolmk::Verdict> v = tolmk::decide({processor(0, {r.r}), processor(1, {good})}, 3);
        EXPECT_EQ(r.cls, v[0].cls);
        EXPECT_EQ(r.host, v[0].host);
        EXPECT_EQ(r.reason, v[0].reason);
        // The trouble must stay with processor 0 and leave its neighbour's verdict alone.
        EXPECT_EQ("good", v[1].name);
    }
    EXPECT_EQ("starved: ended after 12.0 s, 9.5 s of them waiting for the processor", tolmk::exit_meaning(starved, 3));
    // At its cap with little waiting: too slow for its timeout, not starved.
    Round slow = starved;
    // The starved flag is still set in this copy; only the waiting changed, from 9.5 to 1 of 12 s.
    // So the reason depends on the time waited and not on the flag alone.
    slow.waited = 1;
    EXPECT_EQ("too slow: still progressing at its cap, not hung",
              tolmk::decide({processor(0, {slow}), processor(1, {good})}, 3)[0].reason);
}

TEST(SweepVerdict, AHangBesideStarvedProcessorsIsStillAFault) {
    // The others progressed, slowly: the host's tools work, so the hang
    // is the processor's. A crash needs a processor that did fine.
    Round hang = ended({cuc_start}, 0, SIGKILL);
    hang.hung = true;
    // Waited 11 of its 12 s. It is not a good processor, but it did progress, and that is enough
    // to set the hang beside it apart.
    Round starved = ended({cuc_start}, 0, SIGKILL);
    starved.starved = true;
    starved.ended = 12;
    starved.waited = 11;
    const Round crash = ended({{FATAL, "CUC", 8005, "\"Tool compress ended with exit status 139.\""}}, 4);
    std::vector<tolmk::Verdict> v = tolmk::decide({processor(0, {hang}), processor(1, {starved})}, 3);
    EXPECT_EQ(Class::fault, v[0].cls);
    EXPECT_EQ("hung: no progress for 3 s, ended, while other processors, starved by load, progressed", v[0].reason);
    EXPECT_EQ(Class::not_tested, v[1].cls);
    // The same neighbour does not help here: without a processor that did fine, the crash stays
    // "not tested".
    v = tolmk::decide({processor(0, {crash}), processor(1, {starved})}, 3);
    EXPECT_EQ(Class::not_tested, v[0].cls);
}

// How a round that was cut short counts depends on whose it is: as a retest it did not run, as one
// of the sweep's own rounds it could not test.
TEST(SweepVerdict, ARetestCutShortDidNotRun) {
    Round cut = ended({cuc_start}, 0, SIGKILL);
    cut.retest = true;
    cut.cancelled = "a job started";
    EXPECT_EQ(Outcome::not_run, tolmk::outcome_of(cut));
    // A retest that ended by itself with exit 98 after an interrupt is treated like one that was
    // killed.
    Round stopped = ended({cuc_start}, 98);
    stopped.retest = true;
    stopped.interrupted = true;
    EXPECT_EQ(Outcome::not_run, tolmk::outcome_of(stopped));
    // In the sweep's own rounds a job's end is "cannot test", as before.
    cut.retest = false;
    // Only the retest mark was cleared, so the changed outcome comes from that alone.
    EXPECT_EQ(Outcome::cannot_test, tolmk::outcome_of(cut));
}

TEST(SweepVerdict, KernelEvidenceIsNeverSilent) {
    Processor p = processor(0, {ended({cuc_start, cuc_pass}, 0)});
    // Only the count is set and no kernel line is stored, so both the name and the reason have to
    // work from the count. The class stays good, since the rounds themselves passed.
    p.kernel_count = 2;
    std::vector<tolmk::Verdict> v = tolmk::decide({p}, 30);
    EXPECT_EQ(Class::good, v[0].cls);
    EXPECT_EQ("good, but the kernel logged hardware errors", v[0].name);
    EXPECT_NE(std::string::npos, v[0].reason.find("2 hardware-error lines")) << v[0].reason;
}

TEST(SweepVerdict, InterruptedSweepEndsWith128PlusSignal) {
    std::vector<tolmk::Verdict> v = tolmk::decide({processor(0, {ended({cuc_start, cuc_pass}, 0)})}, 30);
    // SIGINT is 2, so the status is 128 + 2 = 130, although the verdict is good. Without a signal
    // the same verdicts give 0.
    EXPECT_EQ(130, tolmk::sweep_status(v, SIGINT));
    EXPECT_EQ(0, tolmk::sweep_status(v, 0));
}

}  // namespace

namespace {

// The class table is the one list: every class once, its words distinct,
// read back by its word alone; a word it lacks is unknown.
TEST(SweepVerdict, ClassTableReadsBackItsOwnWordsOnly) {
    // Has to bind by reference: the address comparison below proves that class_facts hands out the
    // table's own row, and a copy would have another address.
    for (const tolmk::ClassFacts& c : tolmk::classes) {
        SCOPED_TRACE(c.word);
        // Ends the test if the word is not found, because the next line follows the pointer.
        ASSERT_NE(nullptr, tolmk::class_by_word(c.word));
        EXPECT_EQ(c.cls, tolmk::class_by_word(c.word)->cls);
        EXPECT_EQ(&c, &tolmk::class_facts(c.cls));
    }
    // The match is exact: an underscore for the space in "not tested" or a capital letter makes
    // the word unknown.
    for (const char* word : {"", "not_tested", "Good", "faulty", "unknown"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(nullptr, tolmk::class_by_word(word));
    }
    // A value outside the enumeration gets the defined row, not another.
    EXPECT_STREQ("not tested", tolmk::class_name(static_cast<Class>(77)));
    // The fallback is the harmless reading: an unknown outcome counts as not run, never as good.
    EXPECT_STREQ("not run", tolmk::outcome_text(static_cast<Outcome>(77)));
}

// Counted once per class; the exit status is the worst class's.
TEST(SweepVerdict, ClassCountsAndTheWorstClassesExitStatus) {
    // Sets nothing but the class, which shows that the counts and the status need no other field
    // of a verdict.
    auto verdicts = [](std::vector<Class> cls) {
        std::vector<tolmk::Verdict> v(cls.size());
        for (size_t i = 0; i < cls.size(); ++i) v[i].cls = cls[i];
        return v;
    };
    // The worst class is not the highest number: a fault gives 1 and beats the 2 of an untested
    // processor, as in the row with one fault between two untested. An empty sweep counts nothing
    // and ends with 0.
    struct Case {
        std::vector<Class> cls;
        size_t good, fault, untested;
        int status;
    } cases[] = {
        {{}, 0, 0, 0, 0},
        {{Class::good, Class::good}, 2, 0, 0, 0},
        {{Class::good, Class::not_tested}, 1, 0, 1, 2},
        {{Class::not_tested, Class::fault, Class::not_tested}, 0, 1, 2, 1},
        {{Class::fault, Class::good}, 1, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls.size());
        tolmk::ClassCounts n = tolmk::count_classes(verdicts(c.cls));
        // The counts are indexed by class, so a mix-up of two classes shows in the rows where
        // their numbers differ.
        EXPECT_EQ(c.good, n[Class::good]);
        EXPECT_EQ(c.fault, n[Class::fault]);
        EXPECT_EQ(c.untested, n[Class::not_tested]);
        EXPECT_EQ(c.status, tolmk::sweep_status(verdicts(c.cls), 0));
    }
}

}  // namespace

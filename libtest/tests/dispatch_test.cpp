// The message entry points: which messages are emitted and as what, the
// error count, the text of an id, and the exit policy.
#include <pthread.h>

#include "library.h"

namespace {

using support::child_result;
using support::Exited;
using support::ExitTrap;
using support::StderrCapture;
using support::unstamp;

class Dispatch : public support::StateTest {};

// The switches a row can set, 0 for off and -1 for on. The tables fill them by position, so a
// change in the order of the fields changes the meaning of every row.
struct Flags {
    int verbose = 0, debug = 0, trace = 0, lock = 0, local = 0, exec = 0, call = 0;
};

// Writes all seven globals, also the ones that are 0, so a case does not depend on what they held
// before.
void apply(const Flags& f) {
    verbose = f.verbose;
    debug = f.debug;
    trace = f.trace;
    xgrab_lock = f.lock;
    tolmui_is_local = f.local;
    exec_by_tolm = f.exec;
    xgrab_call = f.call;
}

// One message type under one set of flags. Emitted covers lines on stderr as well as lines kept in
// the saved list.
struct EmitCase {
    const char* what;
    int type;
    Flags flags;
    bool emitted;  // written or held back
    // The type tolm_message returns: VERBOSE when a SPECIAL or unknown type is let through,
    // otherwise the type passed in, also when nothing is emitted.
    int effective;
};

void PrintTo(const EmitCase& c, std::ostream* os) { *os << c.what; }

constexpr Flags none{};
constexpr Flags held{0, 0, 0, -1, 0, 0, 0};           // display grabbed, stand-alone
constexpr Flags held_local{0, 0, 0, -1, -1, 0, 0};    // grabbed, user interface local
constexpr Flags grab_called{0, 0, 0, 0, 0, 0, -1};    // a grab call was made, grab over

// During a hold FATAL, ERROR, WARNING, INFO and an enabled DEBUG are still kept for later, while
// LOGFILE, CONSOLE, COMMAND and VERBOSE are dropped. An earlier grab call silences DEBUG and TRACE
// even when their flags are on, but not COMMAND. SPECIAL and unknown types need verbose or debug.
const EmitCase tolm_cases[] = {
    {"FATAL always", FATAL, held, true, FATAL},
    {"ERROR always", ERROR, held, true, ERROR},
    {"WARNING always", WARNING, held_local, true, WARNING},
    {"INFO always", INFO, held, true, INFO},
    {"LOGFILE", LOGFILE, none, true, LOGFILE},
    {"LOGFILE during a hold", LOGFILE, held, false, LOGFILE},
    {"CONSOLE during a hold", CONSOLE, held_local, false, CONSOLE},
    {"COMMAND during a hold", COMMAND, held, false, COMMAND},
    {"COMMAND after the grab", COMMAND, grab_called, true, COMMAND},
    {"VERBOSE off", VERBOSE, none, false, VERBOSE},
    {"VERBOSE on", VERBOSE, {-1, 0, 0, 0, 0, 0, 0}, true, VERBOSE},
    {"VERBOSE on during a hold", VERBOSE, {-1, 0, 0, -1, 0, 0, 0}, false, VERBOSE},
    {"DEBUG off", DEBUG, none, false, DEBUG},
    {"DEBUG on", DEBUG, {0, -1, 0, 0, 0, 0, 0}, true, DEBUG},
    {"DEBUG on during a hold is held back", DEBUG, {0, -1, 0, -1, 0, 0, 0}, true, DEBUG},
    {"DEBUG on after a grab call", DEBUG, {0, -1, 0, 0, 0, 0, -1}, false, DEBUG},
    {"TRACE on", TRACE, {0, 0, -1, 0, 0, 0, 0}, true, TRACE},
    {"TRACE on after a grab call", TRACE, {0, 0, -1, 0, 0, 0, -1}, false, TRACE},
    {"SPECIAL quiet", SPECIAL, none, false, SPECIAL},
    {"SPECIAL with verbose", SPECIAL, {-1, 0, 0, 0, 0, 0, 0}, true, VERBOSE},
    {"SPECIAL with debug only", SPECIAL, {0, -1, 0, 0, 0, 0, 0}, true, VERBOSE},
    {"type 0 with debug", 0, {0, -1, 0, 0, 0, 0, 0}, true, VERBOSE},
    {"type 12 quiet", 12, none, false, 12},
    {"type 12 with verbose", 12, {-1, 0, 0, 0, 0, 0, 0}, true, VERBOSE},
};

class TolmEmission : public support::StateTest, public ::testing::WithParamInterface<EmitCase> {};

TEST_P(TolmEmission, Table) {
    const EmitCase& c = GetParam();
    SCOPED_TRACE(c.what);
    apply(c.flags);
    StderrCapture err;
    int effective = tolm_message(0, c.type, nullptr, 0, "text");
    // A held line leaves stderr empty and raises the saved count, so either sign counts as
    // emitted.
    bool out = !err.text().empty() || msgsave_count > 0;
    EXPECT_EQ(c.emitted, out);
    EXPECT_EQ(c.effective, effective);
    // FATAL and ERROR raise the error count by one even while their line is held back; no other
    // type touches it.
    EXPECT_EQ(c.type == FATAL || c.type == ERROR ? 1 : 0, test_error);
    // A SPECIAL or unknown type that became VERBOSE must also look like it: bare text, no head.
    // Held lines are left out, as nothing reaches stderr for them.
    if (c.emitted && c.effective == VERBOSE && c.flags.lock == 0) {
        EXPECT_EQ("text\n", err.text());
    }
}

INSTANTIATE_TEST_SUITE_P(All, TolmEmission, ::testing::ValuesIn(tolm_cases),
                         [](const ::testing::TestParamInfo<EmitCase>& i) { return std::to_string(i.index); });

// send_message knows no grab hold and no grab call.
const EmitCase send_cases[] = {
    {"CONSOLE during a hold", CONSOLE, held, true, CONSOLE},
    {"VERBOSE on during a hold", VERBOSE, {-1, 0, 0, -1, 0, 0, 0}, true, VERBOSE},
    {"DEBUG after a grab call", DEBUG, {0, -1, 0, 0, 0, 0, -1}, true, DEBUG},
    {"TRACE off", TRACE, none, false, TRACE},
    {"SPECIAL with debug", SPECIAL, {0, -1, 0, 0, 0, 0, 0}, true, VERBOSE},
    {"SPECIAL quiet", SPECIAL, none, false, SPECIAL},
};

class SendEmission : public support::StateTest, public ::testing::WithParamInterface<EmitCase> {};

TEST_P(SendEmission, Table) {
    const EmitCase& c = GetParam();
    SCOPED_TRACE(c.what);
    apply(c.flags);
    StderrCapture err;
    // send_message takes a format in place of an id, so the argument here also passes through the
    // formatting.
    send_message(0, c.type, nullptr, "text %d", 1);
    EXPECT_EQ(c.emitted, !err.text().empty() || msgsave_count > 0);
}

INSTANTIATE_TEST_SUITE_P(All, SendEmission, ::testing::ValuesIn(send_cases),
                         [](const ::testing::TestParamInfo<EmitCase>& i) { return std::to_string(i.index); });

TEST_F(Dispatch, IdZeroTakesTheFirstArgumentAsFormat) {
    StderrCapture err;
    // With id 0 no text is looked up, and the first argument after the id serves as the format for
    // the rest.
    tolm_message(0, INFO, "CUC", 0, "%s has %d", "pass", 3);
    EXPECT_EQ("ZEPHtolm.zarvel.CUC.0 <stamp> zarvel cpu-unit0 INFO: pass has 3\n", unstamp(err.text()));
}

TEST_F(Dispatch, UnknownIdWarnsThenShowsTheNumber) {
    StderrCapture err;
    tolm_message(0, ERROR, "CUC", 4711, "%s", "not shown");
    // The warning is a message of its own, with id 0 and without the subtest, and comes out before
    // the line it concerns. That line shows the id as its text; the arguments are not used.
    EXPECT_EQ("ZEPHtolm.zarvel.0 <stamp> zarvel cpu-unit0 WARNING: \"Could not find text for message id 4711.\"\n"
              "ZEPHtolm.zarvel.CUC.4711 <stamp> zarvel cpu-unit0 ERROR: 4711\n",
              unstamp(err.text()));
    EXPECT_EQ(1, test_error) << "the warning is not an error";
}

TEST_F(Dispatch, SendMessageAppendsTheCauseText) {
    StderrCapture err;
    // The cause text is not a format argument: it goes behind the finished text, and the line
    // carries the id 9999.
    send_message(0, ERROR, " ->Probable Cause(s): (1)dust", "fan %s", "stopped");
    EXPECT_EQ("ZEPHtolm.zarvel.9999 <stamp> zarvel cpu-unit0 ERROR: fan stopped ->Probable Cause(s): (1)dust\n",
              unstamp(err.text()));
    EXPECT_EQ(1, test_error);
}

TEST_F(Dispatch, FormattedTextStopsAt1024Characters) {
    std::string big(3000, 'y');
    StderrCapture err;
    // VERBOSE must be on, or nothing would be written. Its bare form makes the result just the
    // 1024 kept characters and a newline.
    verbose = -1;
    tolm_message(0, VERBOSE, nullptr, 0, "%s", big.c_str());
    EXPECT_EQ(std::string(1024, 'y') + "\n", err.text());
}

// How a message with a status ends, or does not end, the test. Each row
// runs in a child, so that the once-only clean-up flags start at 0.
struct PolicyCase {
    const char* what;
    bool send;  // send_message instead of tolm_message
    int type;
    // 0 asks to go on, whatever the type; any other value asks to end the test with that code.
    int status;
    int roe;
    // Value of test_error before the message. An ERROR counts itself, so 2 here makes it the
    // third.
    int errors_before;
    const char* outcome;  // "returned" or "exit N"
    // How often the clean-up ran by the time the message returned or ended the test.
    int cleanups;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.what; }

// Without run-on-error a nonzero status ends the test with that status, even if the message is not
// shown. With it, ends go through test_end with 93: at once for FATAL, for an ERROR that brings
// the count to 3, and for a WARNING from tolm_message once the count is 3. The two entry points
// differ on a WARNING below the limit: tolm_message returns, send_message exits with the status.
const PolicyCase policy_cases[] = {
    {"status 0 returns", false, ERROR, 0, 0, 0, "returned", 0},
    {"FATAL with status 0 returns", false, FATAL, 0, 0, 0, "returned", 0},
    {"ERROR with a status exits with it", false, ERROR, 5, 0, 0, "exit 5", 1},
    {"WARNING with a status exits with it", false, WARNING, 7, 0, 0, "exit 7", 1},
    {"a message not emitted still ends", false, SPECIAL, 4, 0, 0, "exit 4", 1},
    {"the full status reaches the exit", false, ERROR, 9860, 0, 0, "exit 9860", 1},
    {"run-on-error lets an ERROR go on", false, ERROR, 5, -1, 0, "returned", 0},
    {"run-on-error: the third ERROR ends", false, ERROR, 5, -1, 2, "exit 93", 1},
    {"run-on-error: FATAL ends through test_end", false, FATAL, 5, -1, 0, "exit 93", 1},
    {"run-on-error lets a WARNING go on", false, WARNING, 5, -1, 0, "returned", 0},
    {"run-on-error: a WARNING at the limit ends", false, WARNING, 5, -1, 3, "exit 93", 1},
    {"send: status 0 returns", true, FATAL, 0, 0, 0, "returned", 0},
    {"send: INFO with a status exits", true, INFO, 6, 0, 0, "exit 6", 1},
    {"send: run-on-error lets an ERROR go on", true, ERROR, 5, -1, 0, "returned", 0},
    {"send: run-on-error ends a WARNING at once", true, WARNING, 5, -1, 0, "exit 5", 1},
    {"send: run-on-error, the third ERROR ends", true, ERROR, 5, -1, 2, "exit 93", 1},
    {"send: run-on-error, FATAL through test_end", true, FATAL, 5, -1, 0, "exit 93", 1},
};

class ExitPolicy : public support::StateTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(ExitPolicy, Table) {
    const PolicyCase& c = GetParam();
    SCOPED_TRACE(c.what);
    // A fresh child for each row keeps a clean-up done by one row from hiding that of the next.
    std::string r = child_result([&c] {
        run_on_error = c.roe;
        test_error = c.errors_before;
        StderrCapture err;
        // Turns the exit into an Exited exception that carries the whole code. A real exit status
        // keeps eight bits, so 9860 would arrive as 132.
        ExitTrap trap;
        std::string outcome;
        try {
            if (c.send)
                send_message(c.status, c.type, nullptr, "x");
            else
                tolm_message(c.status, c.type, nullptr, 0, "x");
            outcome = "returned";
        } catch (const Exited& e) {
            outcome = "exit " + std::to_string(e.code);
        }
        return outcome + " cleanups " + std::to_string(clean_up_calls);
    });
    EXPECT_EQ(std::string(c.outcome) + " cleanups " + std::to_string(c.cleanups), r);
}

INSTANTIATE_TEST_SUITE_P(All, ExitPolicy, ::testing::ValuesIn(policy_cases),
                         [](const ::testing::TestParamInfo<PolicyCase>& i) { return std::to_string(i.index); });

TEST_F(Dispatch, CleanUpRunsOnceForEachEntry) {
    std::string r = child_result([] {
        StderrCapture err;
        ExitTrap trap;
        std::string out;
        for (int i = 0; i < 2; ++i) {
            // The trap lets the same process go through an end twice, which is the only way to see
            // that the second one does not clean up again.
            try {
                tolm_message(3, FATAL, nullptr, 0, "x");
            } catch (const Exited&) {
            }
            out += std::to_string(clean_up_calls);
        }
        for (int i = 0; i < 2; ++i) {
            try {
                send_message(3, FATAL, nullptr, "x");
            } catch (const Exited&) {
            }
            out += std::to_string(clean_up_calls);
        }
        return out;
    });
    // Each entry point has its own once-only flag: two ends through tolm_message leave the count
    // at 1, the first through send_message raises it to 2, and the second leaves it there.
    EXPECT_EQ("1122", r);
}

TEST_F(Dispatch, HeldLinesComeOutBeforeAnEndWithoutRunOnError) {
    std::string r = child_result([] {
        xgrab_lock = -1;
        StderrCapture err;
        ExitTrap trap;
        // Status 0 returns, so these two lines are only held back.
        tolm_message(0, INFO, nullptr, 0, "first");
        tolm_message(0, INFO, nullptr, 0, "second");
        try {
            tolm_message(4, ERROR, nullptr, 0, "fatal");
        } catch (const Exited& e) {
            // Read inside the handler, after the held lines were let out; the saved count is back
            // at 0 by then.
            return unstamp(err.text()) + "exit " + std::to_string(e.code) + " saved " + std::to_string(msgsave_count);
        }
        return std::string("returned");
    });
    // Newest first: the message that ends the test, then the two held lines in reverse order.
    EXPECT_EQ("ZEPHtolm.zarvel.0 <stamp> zarvel cpu-unit0 ERROR: fatal\n"
              "ZEPHtolm.zarvel.0 <stamp> zarvel cpu-unit0 INFO: second\n"
              "ZEPHtolm.zarvel.0 <stamp> zarvel cpu-unit0 INFO: first\n"
              "exit 4 saved 0",
              r);
}

// A report made while the line lock is held, by a nested call or by a
// signal handler on the same thread, must not deadlock.
void report_from_handler(int) { tolm_message(0, INFO, nullptr, 0, "from handler"); }

TEST_F(Dispatch, ReportWhileTheLineLockIsHeldDoesNotDeadlock) {
    std::string r = child_result([] {
        StderrCapture err;
        signal(SIGUSR1, report_from_handler);
        // Stands for a report that is under way. Waiting for this mutex in the calls below would
        // never end, because the waiting thread is the one that owns it.
        pthread_mutex_lock(&mutex_ipcsend);
        tolm_message(0, INFO, nullptr, 0, "nested");
        // raise returns only after the handler has run in this thread, so the second report also
        // happens with the lock held.
        raise(SIGUSR1);
        pthread_mutex_unlock(&mutex_ipcsend);
        return unstamp(err.text());
    });
    EXPECT_EQ("ZEPHtolm.zarvel.0 <stamp> zarvel cpu-unit0 INFO: nested\n"
              "ZEPHtolm.zarvel.0 <stamp> zarvel cpu-unit0 INFO: from handler\n",
              r);
}

// The signal mask the caller had is the mask it gets back, also after a
// nested report and when the caller had SIGINT blocked.
TEST_F(Dispatch, SignalMaskIsRestored) {
    // Both starting states are needed: a report that simply unblocked SIGINT at its end would pass
    // the first round and fail the second.
    for (bool int_blocked : {false, true}) {
        SCOPED_TRACE(int_blocked);
        sigset_t before, after, block;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        pthread_sigmask(int_blocked ? SIG_BLOCK : SIG_UNBLOCK, &block, nullptr);
        // With a null new set the call changes nothing and only reads the current mask.
        pthread_sigmask(SIG_SETMASK, nullptr, &before);
        StderrCapture err;
        // Status 0 makes the call return, so the mask can be read afterwards.
        tolm_message(0, ERROR, nullptr, 4711, "x");  // nests the "no text" warning
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        for (int sig : {SIGINT, SIGHUP, SIGUSR2})
            EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;
        // Undoes the blocking of the second round, so that later tests in this process still
        // receive SIGINT.
        pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
    }
}

}  // namespace

// tolmk, the suite-kernel stand-in, run for real in the sandbox with a
// client that speaks to it as a test does (tools/tolmk/testclient.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox.h"
#include "zarvel_version.h"

namespace {

// $T is tolmk, $C the client; gone reports what a run left behind.
const std::string prelude = R"sh(
T=$STAGE/bin/tolmk
C=$BUILD/tools/tolmk/tolmk-testclient
gone() { echo "left=$(ls -A /tmp | grep -cv '^\.stubs$\|^f$') queues=$(ipcs -q | grep -c '^0x')"; }
)sh";

// Prepending the prelude gives a script the variables T and C and the shell function gone before
// its own first line. The gone function counts what is in /tmp apart from .stubs and f, and the
// message queues that ipcs lists, so a forgotten pid file or queue shows up as a number above 0.
e2e::Run sandbox(const std::string& script) { return e2e::sandbox(prelude + script); }

using support::has;

// The index is the type number minus one: type 1 is FATAL at index 0, type 12 is DEFAULT at index
// 11. The order must stay as it is, since many_line derives both number and word from it.
const char* const type_names[] = {"FATAL",   "ERROR", "WARNING", "INFO",    "LOGFILE", "CONSOLE",
                                  "VERBOSE", "DEBUG", "TRACE",   "SPECIAL", "COMMAND", "DEFAULT"};

// The line of record i of "many N 0 SIZE": the types cycle from 1 to 12.
std::string many_line(int i, size_t size) {
    std::string text = "record " + std::to_string(i);
    // Size is a minimum, not a cut: size 0 leaves the text as it is, and size 100 pads "record 7"
    // with 92 dots. The guard also keeps the unsigned subtraction from wrapping when the text is
    // already longer.
    if (text.size() < size) text.append(size - text.size(), '.');
    // Record 0 becomes "1 FATAL record 0", and with size 0 record 13 becomes "2 ERROR record 13".
    return std::to_string(i % 12 + 1) + " " + type_names[i % 12] + " " + text;
}

// The raw string hands the backslashes to the shell untouched, and its $'...' quoting turns them
// into real bytes, so the client sends a true tab, newline and control bytes.
TEST(Tolmk, PrintsRecordsInOrderWithTypeWordsAndEscapes) {
    e2e::Run r = sandbox(R"sh(
        $T -- $C send 4 $'tab\there\nnl\\bs\x01\x7f\xc3\xa9' send 6 '' send 11 ' spaced ' many 13 0
    )sh");
    EXPECT_EQ(0, r.code) << r.err;
    // Tab and newline come back as two-character escapes, a backslash is doubled, and the other
    // bytes outside printable ASCII become three octal digits: 0x7f is \177, 0xc3 is \303. An
    // empty text still leaves the space after the type word, and leading and trailing spaces of a
    // text survive.
    std::vector<std::string> want = {
        "4 INFO tab\\there\\nnl\\\\bs\\001\\177\\303\\251",
        "6 CONSOLE ",
        "11 COMMAND  spaced ",
    };
    // Thirteen records are one more than there are types, so record 12 checks the wrap back to
    // type 1.
    for (int i = 0; i < 13; ++i) want.push_back(many_line(i, 0));
    EXPECT_EQ(want, e2e::lines(r.out));
}

TEST(Tolmk, NoneOfTwoThousandRecordsIsLost) {
    // 200 kB through a 16 kB queue: the client waits in msgsnd many times.
    e2e::Run r = sandbox(R"sh(
        $T -- $C many 2000 0 100
    )sh");
    EXPECT_EQ(0, r.code) << r.err;
    std::vector<std::string> got = e2e::lines(r.out);
    // The size must be asserted first, because the loop indexes got without a check. The assertion
    // inside the loop stops at the first wrong record, so one lost record does not report a
    // failure for each one after it.
    ASSERT_EQ(2000u, got.size());
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(many_line(i, 100), got[i]);
}

// $args is left unquoted on purpose, so that the shell splits "send 4 x exit 5" into words for the
// client. In the echo, $? is expanded before $(gone) runs and therefore still holds the status of
// tolmk. A test that dies from a signal is reported as 128 plus the signal number: 143 for 15 and
// 137 for 9.
TEST(Tolmk, ExitStatusPassesThroughAndNothingIsLeft) {
    e2e::Run r = sandbox(R"sh(
        for args in "exit 0" "exit 93" "exit 97" "raise 15" "raise 9" "send 4 x exit 5"; do
            $T -- $C $args > /dev/null 2>&1
            echo "$args: rc=$? $(gone)"
        done
    )sh");
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ((std::vector<std::string>{
                  "exit 0: rc=0 left=0 queues=0",
                  "exit 93: rc=93 left=0 queues=0",
                  "exit 97: rc=97 left=0 queues=0",
                  "raise 15: rc=143 left=0 queues=0",
                  "raise 9: rc=137 left=0 queues=0",
                  "send 4 x exit 5: rc=5 left=0 queues=0",
              }),
              e2e::lines(r.out));
}

// The shell's $! is the pid of the last command in the background pipeline, which is tolmk.
// Comparing it with what the inner shell reads from the pid file proves that the file names tolmk
// and not the test.
TEST(Tolmk, PidFileAndQueuesWhileTheTestRuns) {
    // /bin/sh -s reads its commands from standard input: a test that shows
    // what it finds (its output goes to tolmk's standard error).
    e2e::Run r = sandbox(R"sh(
        echo 'cat /tmp/tolm.pid; stat -c "%a %F %U" /tmp/tolm.pid; ipcs -q | awk "/^0x/ {print \$4}"' |
            $T -- /bin/sh 2> $OUT/sh &
        pid=$!
        wait $pid
        echo "rc=$? pid=$pid $(gone)"
        $T -- $C pidfile
    )sh");
    EXPECT_EQ(0, r.code) << r.err;
    std::vector<std::string> out = e2e::lines(r.out);
    ASSERT_EQ(2u, out.size()) << r.out;
    // From "rc=0 pid=123 left=0 queues=0" this takes what follows the four characters of "pid="
    // and cuts it at the next space, giving "123".
    std::string pid = out[0].substr(out[0].find("pid=") + 4);
    pid = pid.substr(0, pid.find(' '));
    EXPECT_EQ("rc=0 pid=" + pid + " left=0 queues=0", out[0]);
    std::vector<std::string> sh = e2e::lines(r.file("sh"));
    // The checks below index four lines: the pid, the stat line and the modes of two queues. More
    // lines are tolerated, fewer would make the indexing invalid.
    ASSERT_GE(sh.size(), 4u) << r.file("sh");
    EXPECT_EQ(pid, sh[0]);
    // The stat format gives the octal mode, the file type and the owner, in that order.
    EXPECT_EQ("640 regular file root", sh[1]);
    EXPECT_EQ("660", sh[2]);  // the kernel queue and the reply queue
    EXPECT_EQ("660", sh[3]);
    // Calling rfind with position 0 can only match at the start of the string, so a result of 0
    // means "begins with". The same idiom serves for prefixes in the tests below.
    EXPECT_EQ(0u, out[1].rfind("4 INFO pidfile ", 0)) << out[1];
    // Tolmk prints the newline as the two characters backslash and n. A distance of 2 from the
    // last such pair to the end means that the pid file's content ends with it.
    EXPECT_EQ(2u, out[1].size() - out[1].rfind("\\n")) << "the pid and a newline: " << out[1];
}

// The sleep process plays the other kernel, and $! keeps naming it since no later command goes to
// the background. The wait after kill matters: it reaps the process, so its pid really is gone
// when it is written to the file again as the stale case. The last case truncates the file to
// nothing.
TEST(Tolmk, RefusesALiveKernelUnlessForcedAndReplacesAStaleFile) {
    e2e::Run r = sandbox(R"sh(
        sleep 300 &
        echo $! > /tmp/tolm.pid
        $T -- $C send 4 refused; echo "live: rc=$? file=$(test "$(cat /tmp/tolm.pid)" = $! && echo kept)"
        $T --force -- $C send 4 forced; echo "forced: rc=$? $(gone)"
        kill $!; wait $! 2>/dev/null
        echo $! > /tmp/tolm.pid
        $T -- $C send 4 stale; echo "stale: rc=$? $(gone)"
        : > /tmp/tolm.pid
        $T -- $C send 4 empty; echo "empty: rc=$? $(gone)"
    )sh");
    EXPECT_EQ(0, r.code) << r.err;
    // There is no "4 INFO refused" line: with a live owner tolmk ends with 125 before the client
    // sends anything, and leaves the other kernel's file as it was.
    EXPECT_EQ((std::vector<std::string>{
                  "live: rc=125 file=kept",
                  "4 INFO forced",
                  "forced: rc=0 left=0 queues=0",
                  "4 INFO stale",
                  "stale: rc=0 left=0 queues=0",
                  "4 INFO empty",
                  "empty: rc=0 left=0 queues=0",
              }),
              e2e::lines(r.out));
    // One message is expected for each of the four cases, in the order live, forced, stale and
    // empty.
    EXPECT_TRUE(has(r.err, "which is running: another kernel owns it")) << r.err;
    EXPECT_TRUE(has(r.err, "taking /tmp/tolm.pid over from running pid")) << r.err;
    EXPECT_TRUE(has(r.err, "is not running)")) << r.err;
    EXPECT_TRUE(has(r.err, "(it names no pid)")) << r.err;
}

// The link is tried with an existing target, again with --force, and then dangling. The script
// counts queues itself instead of calling gone, because its own target and link in /tmp would be
// counted as left behind.
TEST(Tolmk, NeverFollowsAPlantedLink) {
    e2e::Run r = sandbox(R"sh(
        echo keep > /tmp/target
        ln -s /tmp/target /tmp/tolm.pid
        $T -- $C send 4 x; echo "link: rc=$?"
        $T --force -- $C send 4 x; echo "forced: rc=$?"
        echo "target=$(cat /tmp/target) link=$(readlink /tmp/tolm.pid) queues=$(ipcs -q | grep -c '^0x')"
        rm /tmp/tolm.pid
        ln -s /tmp/created /tmp/tolm.pid
        $T -- $C send 4 x; echo "dangling: rc=$? created=$(test -e /tmp/created && echo yes || echo no)"
    )sh");
    EXPECT_EQ(0, r.code) << r.err;
    // Even --force does not get past a link. The target keeps its content, the link stays in
    // place, no queue remains, and a dangling link does not lead to a new file at the place it
    // points to.
    EXPECT_EQ((std::vector<std::string>{
                  "link: rc=125",
                  "forced: rc=125",
                  "target=keep link=/tmp/target queues=0",
                  "dangling: rc=125 created=no",
              }),
              e2e::lines(r.out));
    EXPECT_TRUE(has(r.err, "/tmp/tolm.pid is a symbolic link, not a pid file")) << r.err;
}

// In the client's output the number after "reply" is the length of the text, so "first" gives 5
// and an empty reply 0. The count after "replies" covers only what the client received: 3 of the 4
// sent in the first row, as one is for another process. The limit is probed on both sides: 1096
// bytes are read, while 1097 are not, and that record keeps the reply behind it unread too, hence
// 2 in the message.
TEST(Tolmk, Replies) {
    struct Row {
        const char* name;
        // Options go to tolmk before the "--", client holds the steps for the test client after
        // it. Both are pasted into the script as they stand, so a text with spaces needs its own
        // shell quotes.
        std::string options, client;
        // The exact lines of standard output. An empty list marks the row with the filled record,
        // which is checked separately at the end of the loop.
        std::vector<std::string> out;
        // Pieces that must occur somewhere in standard error, in no particular order.
        std::vector<std::string> err;
    } rows[] = {
        {"in order, one for another process left on the queue, an empty one",
         "--reply first --reply-other other --reply second --reply-empty",
         "send 4 go replies",
         {"4 INFO go", "4 INFO reply 5 first", "4 INFO reply 6 second", "4 INFO reply 0 ", "4 INFO replies 3"},
         {"after record 1: sent 4 of 4 replies, then sent SIGUSR2",
          "1 record was left on the reply queue for other processes"}},
        {"after the record that holds the text",
         "--reply-when marker --reply r",
         "send 4 one send 4 'two marker three' replies",
         {"4 INFO one", "4 INFO two marker three", "4 INFO reply 1 r", "4 INFO replies 1"},
         {"after record 2: sent 1 of 1 replies"}},
        {"the signal alone", "--signal-only", "send 4 go replies",
         {"4 INFO go", "4 INFO replies 0"},
         {"after record 1: sent SIGUSR2 to the test"}},
        {"a text that fills a record", "--reply-size 1096", "send 4 go replies", {}, {"sent 1 of 1 replies"}},
        {"a text longer than a record stays unread", "--reply-size 1097 --reply after", "send 4 go replies",
         {"4 INFO go", "4 INFO reply too big", "4 INFO replies 0"},
         {"2 replies to the test were not read by it"}},
        {"no record holds the text", "--reply-when nowhere --reply r", "send 4 go exit 0",
         {"4 INFO go"},
         {"no record contained \"nowhere\": no replies and no SIGUSR2 were sent"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The status line goes to standard error, so that standard output holds nothing but
        // records and can be compared whole.
        e2e::Run r = sandbox("$T " + row.options + " -- $C " + row.client + "; echo \"rc=$? $(gone)\" >&2");
        EXPECT_TRUE(has(r.err, "rc=0 left=0 queues=0")) << r.err;
        // Set when the row itself expects the message about records left for other processes. The
        // other rows then require that it is absent, which catches a false report.
        bool left_said = false;
        for (const std::string& e : row.err) {
            EXPECT_TRUE(has(r.err, e)) << e << "\n" << r.err;
            left_said = left_said || has(e, "left on the reply queue");
        }
        // Nothing left for other processes: no line about it.
        if (!left_said) {
            EXPECT_FALSE(has(r.err, "left on the reply queue")) << r.err;
        }
        if (!row.out.empty()) {
            EXPECT_EQ(row.out, e2e::lines(r.out));
            continue;
        }
        // The filled record: its echo holds the first bytes of the digits.
        std::vector<std::string> got = e2e::lines(r.out);
        // The three lines are the record "go", the echoed reply and the count. Only a prefix of
        // the echo can be checked, since "reply 1096 " and the whole text do not fit in one record
        // together.
        ASSERT_EQ(3u, got.size()) << r.out;
        EXPECT_EQ(0u, got[1].rfind("4 INFO reply 1096 0123456789012", 0)) << got[1];
        EXPECT_EQ("4 INFO replies 1", got[2]);
    }
}

// The rows break the pid file or the queue at different moments and look at how the test copes: a
// missing pid file content is only a warning with status 0, a lost queue ends the test with 97. In
// the last row the stall comes first and lets the queue fill up, so the client is blocked in
// msgsnd when the queue goes away and sees "Identifier removed" instead of a failing msgget.
TEST(Tolmk, FaultOptions) {
    struct Row {
        const char* name;
        std::string options, client;
        int code;
        // Compared in full for each row, so an empty list here means that no record may be
        // printed. The long records are 1000 bytes: "record 0" has 8, followed by 992 dots.
        std::vector<std::string> out;
        std::vector<std::string> err;
    } rows[] = {
        {"an empty pid file: the test warns and goes on", "--empty-pidfile", "send 4 a", 0, {"4 INFO a"},
         {"ZEPHtolm.libtest.4020 WARNING: Cannot read /tmp/tolm.pid file."}},
        {"no queue: the test cannot find it", "--no-queue", "send 4 a", 97, {}, {"ZEPHtolm.libtest.8010 FATAL: function msgget failed"}},
        {"the queue removed between two sends", "--remove-queue-after 1 --signal-only", "send 4 a replies", 97,
         {"4 INFO a"},
         {"removed the kernel queue after 1 records, 0 more unread on it",
          "ZEPHtolm.libtest.8010 FATAL: function msgget failed"}},
        {"the queue removed before any record", "--remove-queue-after 0", "send 4 a", 97, {},
         {"removed the kernel queue before the test started",
          "ZEPHtolm.libtest.8010 FATAL: function msgget failed"}},
        {"the queue removed while the test waits in msgsnd", "--stall 3 --remove-queue-after 3", "many 100 4 1000",
         97, {"4 INFO record 0" + std::string(992, '.'), "4 INFO record 1" + std::string(992, '.'),
              "4 INFO record 2" + std::string(992, '.')},
         {"stalled after 3 records until the kernel queue was full",
          "ZEPHtolm.libtest.6050 ERROR: funcation msgsnd(unknown_device,unknown_test): IPC message not sent "
          "(Identifier removed)"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        e2e::Run r = sandbox("$T " + row.options + " -- $C " + row.client + "; echo \"rc=$? $(gone)\" >&2");
        // Also after a fault that removes the queue early, tolmk must pass the test's status
        // through and leave neither pid file nor queue.
        EXPECT_TRUE(has(r.err, "rc=" + std::to_string(row.code) + " left=0 queues=0")) << r.err;
        for (const std::string& e : row.err) EXPECT_TRUE(has(r.err, e)) << e << "\n" << r.err;
        EXPECT_EQ(row.out, e2e::lines(r.out));
    }
}

TEST(Tolmk, StallWaitsForAFullQueueThenReadsEverything) {
    e2e::Run r = sandbox(R"sh(
        $T --stall 5 -- $C many 100 4 1000 blocked; echo "rc=$? $(gone)" >&2
    )sh");
    EXPECT_TRUE(has(r.err, "rc=0 left=0 queues=0")) << r.err;
    EXPECT_TRUE(has(r.err, "stalled after 5 records until the kernel queue was full (")) << r.err;
    std::vector<std::string> got = e2e::lines(r.out);
    // One hundred records and the client's closing "blocked" line.
    ASSERT_EQ(101u, got.size());
    for (int i = 0; i < 100; ++i) {
        std::string text = "record " + std::to_string(i);
        // The type is fixed at 4 here, so many_line with its cycling types does not fit. The dots
        // fill up to 1000 bytes: 992 for record 0, 991 for record 10.
        EXPECT_EQ("4 INFO " + text + std::string(1000 - text.size(), '.'), got[i]) << i;
    }
    // The client found the queue full at least once while tolmk stalled.
    EXPECT_EQ(0u, got[100].rfind("4 INFO blocked ", 0)) << got[100];
    EXPECT_NE("4 INFO blocked 0", got[100]);
}

// Opening a fifo waits for its other end, so the exec on descriptor 3 also waits until the
// background job has opened it for writing. Descriptor 3 stays open between read and cat; closing
// it early would leave tolmk writing to a pipe without a reader. The cat returns once the writers
// are gone, and wait then fetches the status.
TEST(Tolmk, PassesSignalsOnAndEndsWithTheTestsStatus) {
    // The client says "ready" once its traps are set; the script then
    // signals tolmk and reads the rest through the fifo.
    e2e::Run r = sandbox(R"sh(
        mkfifo /tmp/f
        for row in "INT trap 2 98" "TERM" "HUP trap 1 91"; do
            set -- $row
            sig=$1; shift
            $T -- $C "$@" send 4 ready pause > /tmp/f &
            pid=$!
            exec 3< /tmp/f
            read -r line <&3
            kill -$sig $pid
            cat <&3 > /dev/null
            exec 3<&-
            wait $pid
            echo "$sig: rc=$? $line $(gone)"
        done
    )sh");
    EXPECT_EQ(0, r.code) << r.err;
    // The words after the signal name set a trap in the client: INT ends with 98 and HUP with 91.
    // TERM has no trap, so the signal kills the client and the status is 128 + 15 = 143.
    EXPECT_EQ((std::vector<std::string>{
                  "INT: rc=98 4 INFO ready left=0 queues=0",
                  "TERM: rc=143 4 INFO ready left=0 queues=0",
                  "HUP: rc=91 4 INFO ready left=0 queues=0",
              }),
              e2e::lines(r.out));
    for (const char* sig : {"SIGINT", "SIGTERM", "SIGHUP"})
        EXPECT_TRUE(has(r.err, std::string("passing ") + sig + " on to the test")) << r.err;
}

// Closing standard output makes tolmk give up, as the records would have nowhere to go. Closing
// standard input and standard error must not disturb a run: the record is still printed and status
// 3 passes through.
TEST(Tolmk, UsageAndProgramErrors) {
    e2e::Run r = sandbox(R"sh(
        $T -h > $OUT/help; echo "help: rc=$?"
        $T --help > $OUT/longhelp; echo "long help: rc=$?"
        $T --version > $OUT/version; echo "version: rc=$?"
        $T 2> $OUT/none; echo "none: rc=$?"
        $T --stall 1x $C 2> $OUT/number; echo "number: rc=$?"
        $T --bogus $C 2> $OUT/bogus; echo "bogus: rc=$?"
        $T /no/such/test 2> $OUT/missing; echo "missing: rc=$? $(gone)"
        $T /etc/passwd 2> $OUT/noexec; echo "noexec: rc=$? $(gone)"
        $T -- $C send 4 x >&- 2> $OUT/closed; echo "closed output: rc=$? $(gone)"
        $T -- $C send 4 x exit 3 2>&- <&-; echo "closed input and errors: rc=$? $(gone)"
    )sh");
    EXPECT_EQ(0, r.code) << r.err;
    // Usage errors give 64 and a failure of tolmk itself 125. A program that cannot be found gives
    // 127 and one that cannot be executed 126, as in a shell.
    EXPECT_EQ((std::vector<std::string>{"help: rc=0", "long help: rc=0", "version: rc=0", "none: rc=64",
                                        "number: rc=64", "bogus: rc=64",
                                        "missing: rc=127 left=0 queues=0", "noexec: rc=126 left=0 queues=0",
                                        "closed output: rc=125 left=0 queues=0", "4 INFO x",
                                        "closed input and errors: rc=3 left=0 queues=0"}),
              e2e::lines(r.out));
    EXPECT_EQ(0u, r.file("help").rfind("usage: tolmk [options] [--] PROGRAM [ARGS...]", 0));
    EXPECT_EQ(r.file("help"), r.file("longhelp"));
    // The version macro must be a string literal, since it is joined to its neighbours at compile
    // time.
    EXPECT_EQ("tolmk " ZARVEL_VERSION " (zarvel " ZARVEL_VERSION ")\n", r.file("version"));
    // A usage error is the reason and one line that says where to look.
    const std::string usage = "usage: tolmk [options] [--] PROGRAM [ARGS...]; tolmk --help tells more\n";
    // These files are compared whole, so nothing may be printed besides the reason and the usage
    // line.
    EXPECT_EQ("tolmk: no program to run\n" + usage, r.file("none"));
    EXPECT_EQ("tolmk: --stall wants a number of records from 0 to 1000000000, not '1x'\n" + usage, r.file("number"));
    EXPECT_EQ("tolmk: unknown option --bogus\n" + usage, r.file("bogus"));
    EXPECT_TRUE(has(r.file("missing"), "tolmk: cannot run /no/such/test: No such file or directory"));
    EXPECT_TRUE(has(r.file("noexec"), "tolmk: cannot run /etc/passwd: Permission denied"));
    EXPECT_EQ("tolmk: standard output is closed: there is nowhere to print the records\n", r.file("closed"));
}

}  // namespace

// ---------------------------------------------------------------------------
// The same with the library itself: the fixture program and zarvel.

namespace {

// The header of a fixture line under the kernel, up to the type name.
bool fixture_line(const std::string& line, const std::string& type, const std::string& tail) {
    // Only the start and the end of the line are compared; what lies between is left open. The
    // size test must come before compare, or the unsigned difference would wrap for a line shorter
    // than the tail. A tail ends in the escaped newline, written "\\n" in the source.
    return line.rfind(type + " ZEPHtolm.fixture.", 0) == 0 && line.size() >= tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// The test's pid as tolmk's report of the replies gives it.
std::string replied_pid(const std::string& err) {
    size_t p = err.find("SIGUSR2 to the test (pid ");
    // Without the report the result is "?", which matches no pid, so the caller's comparison fails
    // with a readable message.
    if (p == std::string::npos) return "?";
    // 25 is the length of the text searched for above and must change with it. "(pid 42)" then
    // yields "42", up to the closing bracket.
    p += 25;
    return err.substr(p, err.find(')', p) - p);
}

// The steps are separated by a real newline, which $'...' provides. The error message in the first
// step makes the fixture end with 93, yet the flood after it must still arrive complete.
TEST(TolmkWithLibrary, EveryLineArrivesInOrder) {
    e2e::Run r = sandbox(R"sh(
        FIXTURE_STEPS=$'msg|ERROR|0|CUC|0|bad\nflood|2000|INFO' $T -- $BUILD/fixture/bin/fixture -v
        echo "rc=$? $(gone)" >&2
    )sh");
    EXPECT_TRUE(has(r.err, "rc=93 left=0 queues=0")) << r.err;
    std::vector<std::string> got = e2e::lines(r.out);
    // The start line, the error, 2000 flood lines and the stop line.
    ASSERT_EQ(2003u, got.size());
    EXPECT_TRUE(fixture_line(got[0], "7 VERBOSE", " fixture cpu-unit0 VERBOSE: \"Started.\"\\n")) << got[0];
    EXPECT_TRUE(fixture_line(got[1], "2 ERROR", " fixture cpu-unit0 ERROR: bad\\n")) << got[1];
    EXPECT_EQ(0u, got[1].rfind("2 ERROR ZEPHtolm.fixture.CUC.0 ", 0)) << got[1];
    for (int i = 1; i <= 2000; ++i)
        ASSERT_TRUE(fixture_line(got[static_cast<size_t>(i) + 1], "4 INFO", " INFO: line " + std::to_string(i) + "\\n"))
            << got[static_cast<size_t>(i) + 1];
    EXPECT_TRUE(fixture_line(got[2002], "7 VERBOSE", " VERBOSE: \"Stopped with errors.\"\\n")) << got[2002];
}

TEST(TolmkWithLibrary, FaultOptions) {
    struct Row {
        const char* name;
        std::string options, steps;
        int code;
        // Number of lines on standard output. The warning row has 3: the start line, the message
        // and the stop line. The stall row has the 3 that were read before the queue was removed.
        size_t records;
        std::string err;
    } rows[] = {
        {"empty pid file", "--empty-pidfile", "msg|INFO|0|-|0|a", 0, 3,
         "ZEPHtolm.libtest.4020 WARNING: Cannot read /tmp/tolm.pid file.\n"},
        {"no queue", "--no-queue", "msg|INFO|0|-|0|a", 97, 0,
         "ZEPHtolm.libtest.8010 FATAL: function msgget failed (cpu-unit0,fixture): IPC message queue not existing"},
        {"queue removed before the start", "--remove-queue-after 0", "msg|INFO|0|-|0|a", 97, 0,
         "ZEPHtolm.libtest.8010 FATAL: function msgget failed"},
        {"queue removed while the test waits in msgsnd", "--stall 3 --remove-queue-after 3", "flood|400|INFO", 97, 3,
         "ZEPHtolm.libtest.6050 ERROR: funcation msgsnd(cpu-unit0,fixture): IPC message not sent (Identifier removed)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The single quotes keep the bars in the steps from being taken as shell pipes.
        e2e::Run r = sandbox("FIXTURE_STEPS='" + row.steps + "' $T " + row.options +
                             " -- $BUILD/fixture/bin/fixture -v; echo \"rc=$? $(gone)\" >&2");
        EXPECT_TRUE(has(r.err, "rc=" + std::to_string(row.code) + " left=0 queues=0")) << r.err;
        EXPECT_TRUE(has(r.err, row.err)) << r.err;
        EXPECT_EQ(row.records, e2e::lines(r.out).size()) << r.out;
    }
}

// The reading loop ends after three reply lines or at end of file, so a missing reply cannot keep
// it waiting once the fixture has ended. Interrupting only after the third reply ensures that the
// signal does not overtake them.
TEST(TolmkWithLibrary, RepliesReachTheCallbackInOrder) {
    // The fixture waits for signals after its first line; the script reads
    // the three reply lines, then interrupts the run.
    e2e::Run r = sandbox(R"sh(
        mkfifo /tmp/f
        export FIXTURE_STEPS=$'msg|INFO|0|-|0|hello\nwait|/dev/null'
        $T --reply one --reply-other other --reply-empty --reply two --reply-size 1096 \
            -- $BUILD/fixture/bin/fixture -d > /tmp/f &
        pid=$!
        exec 3< /tmp/f
        n=0
        while [ $n -lt 3 ] && read -r line <&3; do
            echo "$line"
            case $line in *"DEBUG: reply "*) n=$((n + 1)) ;; esac
        done
        kill -INT $pid
        cat <&3
        wait $pid
        echo "rc=$? $(gone)" >&2
    )sh");
    EXPECT_TRUE(has(r.err, "rc=98 left=0 queues=0")) << r.err;
    // Five replies are sent but three lines are read back: one is for another process, and the
    // empty one yields no line of its own.
    EXPECT_TRUE(has(r.err, "after record 1: sent 5 of 5 replies, then sent SIGUSR2")) << r.err;
    EXPECT_TRUE(has(r.err, "1 record was left on the reply queue for other processes")) << r.err;
    EXPECT_FALSE(has(r.err, "not read by it")) << r.err;
    std::string pid = replied_pid(r.err);
    std::vector<std::string> got = e2e::lines(r.out);
    // With -d but without -v there are no start and stop lines, so the message and three replies
    // are all that may appear.
    ASSERT_EQ(4u, got.size()) << r.out;
    EXPECT_TRUE(fixture_line(got[0], "4 INFO", " INFO: hello\\n")) << got[0];
    EXPECT_TRUE(fixture_line(got[1], "8 DEBUG", " DEBUG: reply " + pid + ": one\\n")) << got[1];
    EXPECT_TRUE(fixture_line(got[2], "8 DEBUG", " DEBUG: reply " + pid + ": two\\n")) << got[2];
    // The full-size text arrives terminated; the line is cut to the record.
    EXPECT_TRUE(has(got[3], " DEBUG: reply " + pid + ": 0123456789012345678901234567890123456789")) << got[3];
}

// The replies are held back until a record announces the passes, so they arrive while zarvel is at
// work and not during its start.
TEST(TolmkWithLibrary, ZarvelTakesRepliesDuringItsPasses) {
    e2e::Run r = sandbox(R"sh(
        $T --reply-when 'Running 30 passes of subtest CUC' --reply one --reply-other other --reply two \
            -- $STAGE/bin/zarvel -v -d -o dev=cpu-unit0,count=30,test=CUC
        echo "rc=$? $(gone)" >&2
    )sh");
    EXPECT_TRUE(has(r.err, "rc=0 left=0 queues=0")) << r.err;
    EXPECT_TRUE(has(r.err, "1 record was left on the reply queue for other processes")) << r.err;
    EXPECT_FALSE(has(r.err, "not read by it")) << r.err;
    std::string pid = replied_pid(r.err);
    std::vector<std::string> replies;
    int passes = 0;
    for (const std::string& l : e2e::lines(r.out)) {
        // The header before "DEBUG: " is cut off, which leaves a text that can be compared
        // exactly.
        if (has(l, "Reply from the suite kernel")) replies.push_back(l.substr(l.find("DEBUG: ")));
        // The bool counts as 0 or 1, so this adds up the lines that announce a pass.
        passes += has(l, "VERBOSE: \"Pass ");
    }
    // Exactly these two, in the order sent: the reply addressed to another process must not
    // appear.
    EXPECT_EQ((std::vector<std::string>{
                  "DEBUG: \"Reply from the suite kernel: type " + pid + ", text \"one\".\"\\n",
                  "DEBUG: \"Reply from the suite kernel: type " + pid + ", text \"two\".\"\\n",
              }),
              replies);
    // Taking replies must not cost or repeat a pass.
    EXPECT_EQ(30, passes) << r.out;
    EXPECT_TRUE(has(r.out, "VERBOSE: \"Stopped successfully.\"\\n")) << r.out;
}

}  // namespace

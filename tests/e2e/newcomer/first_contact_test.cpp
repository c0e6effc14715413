// What a newcomer meets in the first hour, run for real in the sandbox:
// help texts that fit a terminal, make run as an ordinary user, tolmk's
// answer to a near miss, and the health check started by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The loop prints one summary line per command: its exit status, the number of non-empty help
// lines, and up to three lines longer than 80 characters after "over=".
TEST(FirstContact, EveryHelpFitsEightyColumns) {
    e2e::Run r = e2e::sandbox(R"sh(
        for c in "zarvel-healthcheck --help" "tolmk --help" "tolmk sweep --help" "tolmk healthcheck --help"; do
            $STAGE/bin/$c > /tmp/help; rc=$?
            echo "$c: rc=$rc lines=$(grep -c . /tmp/help) over=$(awk 'length($0) > 80' /tmp/help | head -3)"
        done
    )sh");
    EXPECT_EQ(0, r.code) << r.err;
    for (const std::string& line : e2e::lines(r.out)) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(has(line, ": rc=0 lines=")) << line;
        EXPECT_FALSE(has(line, "lines=0 ")) << line;
        // " over=" is six characters long, so it starts at size() - 6 only when nothing follows
        // it. An overlong help line would be printed there and move the end of the line away.
        EXPECT_EQ(line.size() - 6, line.rfind(" over=")) << line;
    }
    // Without this count, a script that printed nothing would pass, because the loop above would
    // check no line.
    EXPECT_EQ(4u, e2e::lines(r.out).size());
}

TEST(FirstContact, MakeRunAsAnOrdinaryUserSaysRunItAsRootAndInstallsNothing) {
    // BUILD= a directory that must never be made: nothing is built either.
    e2e::Run r = e2e::sandbox(R"sh(
        cd $SRC
        as_user make run BUILD=/tmp/never 2> $OUT/run; echo "run: rc=$?"
        as_user make run-deps RUN_PACKAGES="make zarvel-no-such-package" BUILD=/tmp/never 2> $OUT/deps
        echo "run-deps: rc=$?"
        [ -e /tmp/never ] && echo "built"
    )sh");
    // The exact list also shows that "built" was not printed. r.code is not compared: the script's
    // last command is the failed -e test when the directory is absent.
    EXPECT_EQ((std::vector<std::string>{"run: rc=2", "run-deps: rc=2"}), e2e::lines(r.out)) << r.err;
    // make's own line: "Makefile:N: *** TEXT.  Stop."
    std::vector<std::string> run = e2e::lines(r.file("run"));
    // An ASSERT, because run[0] is read next.
    ASSERT_EQ(1u, run.size()) << r.file("run");
    EXPECT_TRUE(has(run[0], ": *** run it as root: make run installs packages and binds the test to a processor."))
        << run[0];
    // "make" is in RUN_PACKAGES too, but the expected list holds just the package that cannot be
    // found.
    EXPECT_TRUE(has(r.file("deps"), "run it as root: these packages are missing: zarvel-no-such-package\n"))
        << r.file("deps");
}

// The second run merges standard error into the pipe, so a hint given there would show up in
// r.out. PIPESTATUS[0] takes tolmk's status instead of grep's.
TEST(FirstContact, TolmkNamesTheSubcommandOfANearMissOnlyWhenNoProgramHasTheName) {
    e2e::Run r = e2e::sandbox(R"sh(
        $STAGE/bin/tolmk swep; echo "swep: rc=$?"
        mkdir /tmp/bin && printf '#!/bin/sh\necho "swep ran with $1"\nexit 3\n' > /tmp/bin/swep && chmod 755 /tmp/bin/swep
        PATH=/tmp/bin:$PATH $STAGE/bin/tolmk swep x 2>&1 | grep -v "^3 \|^4 \|^13 "; echo "swep on PATH: rc=${PIPESTATUS[0]}"
        $STAGE/bin/tolmk sweep -o count=5; echo "sweep -o: rc=$?"
    )sh");
    // 127 is for a program not found, 3 is the stub's own status passed on, and 64 is for the
    // refused option. The stub sees -s as its first argument, ahead of the x given here.
    EXPECT_EQ((std::vector<std::string>{
                  "swep: rc=127",
                  "swep ran with -s",
                  "swep on PATH: rc=3",
                  "sweep -o: rc=64",
              }),
              e2e::lines(r.out));
    EXPECT_EQ(
        "tolmk: cannot run swep: No such file or directory\n"
        "tolmk: did you mean \"tolmk sweep\"? (tolmk runs any other word as a program)\n"
        "tolmk: unknown option -o (zarvel's options go after --)\n"
        "usage: tolmk sweep [options] [-- zarvel options]; tolmk sweep --help tells more\n",
        r.err);
}

// script runs the check on a pseudo-terminal and, with -e, returns its exit status. The second run
// sends both streams to files.
TEST(FirstContact, TheHealthCheckByHandSaysWhatComesAndShowsProgressOnATerminal) {
    // Settings as a site has them, a /var/lib of the case's own.
    e2e::Run r = e2e::sandbox(R"sh(
        mount -t tmpfs -o mode=755 tmpfs /var/lib
        mkdir -m 755 /tmp/hc
        printf '%s\n' CPUS=0 DURATION=1 TIMEOUT=5 LIMIT=40 'ZARVEL_OPTIONS=-o count=1,size=16' SYSLOG=no \
            LOCK_FILE=/tmp/hc/lock > /tmp/hc/conf
        hc="$STAGE/bin/zarvel-healthcheck --config /tmp/hc/conf"
        TERM=dumb script -qec "$hc" /dev/null > $OUT/tty; echo "terminal: rc=$?"
        $hc > $OUT/out 2> $OUT/err; echo "no terminal: rc=$?"
    )sh");
    EXPECT_EQ((std::vector<std::string>{"terminal: rc=0", "no terminal: rc=0"}), e2e::lines(r.out)) << r.err;
    const std::string says = "zarvel-healthcheck: this host: testing cpu 0 at once, for about 1 s (DURATION), then the verdict";
    std::string tty = r.file("tty");
    // The terminal output mixes progress with the messages, so it is searched for parts. "cpu 0: "
    // with its colon does not occur in the opening message, which has "cpu 0 at once".
    EXPECT_TRUE(has(tty, says)) << tty;
    EXPECT_TRUE(has(tty, "cpu 0: ")) << tty;  // the sweep's progress
    EXPECT_TRUE(has(tty, "zarvel-healthcheck: this host: good")) << tty;
    std::vector<std::string> err = e2e::lines(r.file("err"));
    // Comparing all of standard error shows that no progress is written there without a terminal.
    EXPECT_EQ((std::vector<std::string>{says, "zarvel-healthcheck: this host: good"}), err) << r.file("err");
}

}  // namespace

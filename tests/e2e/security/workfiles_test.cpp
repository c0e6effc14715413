// The work files and the processor lock against a local user who plants
// files and links under their predictable names, races renames over them,
// or starts runs of their own.
#include "hostile.h"

namespace {

// Planted before the run at each work-file name and at the name the lock
// once had in /tmp: a file of the attacker's (world-writable), a link to
// the secret, a FIFO, a directory with a file in it. The run removes what it
// finds at a work-file name (a directory it cannot empty is renamed aside,
// whole and still the user's) and makes its own files: it ends good, the
// secret stays where it is, and the files are root's, regular, with one
// link. The lock lives in /run/zarvel now: a plant at the old name is
// neither used nor touched, and the run leaves no lock behind.
TEST(SecurityWorkFiles, PlantedFilesAreReplacedNotUsed) {
    struct Plant {
        const char* what;
        const char* make;  // NAME is the planted name
        const char* type;  // stat's %F of what the plant is
    } const plants[] = {
        {"the user's own file", "as_user sh -c 'echo planted > NAME; chmod 666 NAME'", "regular file"},
        {"a link to the secret", "as_user ln -s /mnt/secret NAME", "symbolic link"},
        {"a FIFO", "as_user mkfifo -m 666 NAME", "fifo"},
        {"a directory that is not empty", "as_user sh -c 'mkdir NAME; echo mine > NAME/f'", "directory"},
    };
    for (const Plant& p : plants) {
        for (const char* name : {"zarvel.00.P", "zarvel.00.Z", "zarvel.00.U", "zarvel.00.C", ".zarvel.00.lock"}) {
            SCOPED_TRACE(std::string(p.what) + " at /tmp/" + name);
            std::string make = p.make;
            for (size_t at; (at = make.find("NAME")) != std::string::npos;) make.replace(at, 4, std::string("/tmp/") + name);
            e2e::Run r = sec::sandbox(make + R"sh(
                timeout 60 $Z -o dev=cpu-unit0,count=2,retain=save 2> /tmp/err
                echo "code=$?"
                stat -c '%U %F %h %s' /tmp/zarvel.00.P /tmp/zarvel.00.U
                cmp -s /tmp/zarvel.00.P /tmp/zarvel.00.U && echo same
                echo "secret=[$(secret_seen)] $(cat /mnt/secret | cut -c1-9) locks=[$(ls -A /run/zarvel)]"
                echo "old lock name=[$(stat -c '%U %F' /tmp/.zarvel.00.lock 2>/dev/null)]"
                for d in /tmp/zarvel.00.?.aside-*; do
                    [ -e "$d" ] && echo "aside: ${d%%-*} $(stat -c '%U %F' "$d") $(cat "$d/f")"
                done
                cat /tmp/err
            )sh");
            bool at_lock = std::string(name) == ".zarvel.00.lock";
            std::vector<std::string> expected{"code=0", "root regular file 1 131072", "root regular file 1 131072",
                                              "same", "secret=[] TOPSECRET locks=[]",
                                              std::string("old lock name=[") + (at_lock ? "nobody " + std::string(p.type) : "") + "]"};
            if (!at_lock && std::string(p.type) == "directory")
                expected.push_back("aside: /tmp/" + std::string(name) + ".aside nobody directory mine");
            EXPECT_EQ(expected, e2e::lines(r.out)) << r.err;
        }
    }
}

// The attacker keeps renaming links to the secret and files of their own
// over the four names while runs go on (each run removes its files at the
// end, so every run meets the attacker's plants). A root run's file is
// exchanged into place in one step, so it wins every name (the sticky /tmp
// then keeps its files its own): every run is good, never a data error,
// and the secret is never read.
TEST(SecurityWorkFiles, RenameRaceNeverBlamesTheProcessorNorDisclosesAFile) {
    e2e::Run r = sec::sandbox(R"sh(
        as_user perl -e 'for (;;) { for my $l (qw(P Z U C)) {
            symlink("/mnt/secret", "/tmp/.l$l"); rename("/tmp/.l$l", "/tmp/zarvel.00.$l");
            open(my $f, ">", "/tmp/.f$l") and close($f); rename("/tmp/.f$l", "/tmp/zarvel.00.$l"); } }' & racer=$!
        for i in $(seq 40); do
            $Z -o dev=cpu-unit0,count=2,size=16,retain=purge 2> /tmp/err.$i
            code=$?
            echo "code=$code"
            case $code in
            0) ;;
            3) grep -q -e 'FATAL: "Cannot create the pattern file /tmp/zarvel.00.P."' \
                       -e 'FATAL: "Cannot make the work file /tmp/zarvel.00.[ZUC] safely: the name was taken by someone else in between."' \
                       /tmp/err.$i || { echo "run $i: unexpected end"; cat /tmp/err.$i; } ;;
            *) echo "run $i: exit $code"; cat /tmp/err.$i ;;
            esac
        done
        kill $racer; wait $racer 2>/dev/null
        echo "planted: $(find /tmp -maxdepth 1 -name 'zarvel.00.*' -user 65534 | wc -l)"
        echo "secret=[$(secret_seen)]"
        grep -h 'Data error' /tmp/err.* | head -3
    )sh");
    int good = 0, refused = 0;
    for (const std::string& l : e2e::lines(r.out)) {
        if (l == "code=0") ++good;
        else if (l == "code=3") ++refused;
        else if (l.rfind("code=", 0) == 0 || l.rfind("run ", 0) == 0) ADD_FAILURE() << l;
    }
    EXPECT_EQ(40, good) << r.out << r.err;
    std::printf("rename race: %d runs good, %d ended on a name taken in between\n", good, refused);
    EXPECT_TRUE(sec::has(r.out, "secret=[]\n")) << r.out;
    EXPECT_FALSE(sec::has(r.out, "Data error")) << r.out;
}

// /tmp that others may write and that is not sticky (or that another user
// owns) would let anyone replace a work file after it is made: the run
// refuses to work there, before anything is made, with exit code 3.
TEST(SecurityWorkFiles, UnsafeWorkDirectoryIsRefused) {
    struct Row {
        const char* what;
        const char* setup;
    } const rows[] = {
        {"writable by others, not sticky", "mount -t tmpfs -o mode=0777 tmpfs /tmp"},
        {"owned by another user", "mount -t tmpfs -o mode=1777,uid=65534 tmpfs /tmp"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        e2e::Run r = sec::sandbox(std::string(row.setup) + R"sh(
            $Z -o dev=cpu-unit0,count=1 2> /mnt/out/err
            echo "code=$? left=[$(left)]"
            grep -o 'FATAL: .*' /mnt/out/err
        )sh");
        EXPECT_EQ((std::vector<std::string>{"code=3 left=[]",
                                            "FATAL: \"The work directory /tmp/ is writable by others and not sticky (or "
                                            "not owned by root): refusing to make work files there.\""}),
                  e2e::lines(r.out))
            << r.err;
    }
}

// Four runs on one processor: the first holds the lock while its compress
// waits; the three others end at once (5) saying the processor is under
// test, and touch none of the first run's files, which then ends good and
// leaves nothing behind, lock included. A run on another processor is not
// held up.
TEST(SecurityWorkFiles, OneRunPerProcessor) {
    e2e::Run r = sec::sandbox(R"sh(
        mkfifo /tmp/ready /tmp/release
        stub_tool /usr/bin/compress 'if [ ! -e /tmp/held ]; then : > /tmp/held; echo go > /tmp/ready; read -r _ < /tmp/release; fi
exec /tmp/.stubs/compress.real "$@"'
        $Z -v -o dev=cpu-unit0,count=2 > /tmp/first 2>&1 & first=$!
        read -r _ < /tmp/ready
        before=$(ls -l --time-style=+%s.%N /tmp/zarvel.00.* | md5sum)
        for i in 1 2 3; do
            $Z -v -o dev=cpu-unit0,count=2 2> /tmp/err.$i
            echo "run $i: code=$?"
            grep -o 'FATAL: .*' /tmp/err.$i
            grep -c 'Pass [0-9]' /tmp/err.$i
        done
        after=$(ls -l --time-style=+%s.%N /tmp/zarvel.00.* | md5sum)
        [ "$before" = "$after" ] && echo "first run's files untouched"
        if [ "$(last_cpu)" -ge 1 ]; then
            $Z -o dev=cpu-unit1,count=1 2> /dev/null; echo "other processor: code=$?"
        else
            echo "other processor: code=0"
        fi
        echo > /tmp/release
        wait $first
        echo "first: code=$? left=[$(left)]"
        grep -c 'Pass . good' /tmp/first
    )sh");
    std::vector<std::string> expected;
    for (int i = 1; i <= 3; ++i) {
        expected.push_back("run " + std::to_string(i) + ": code=5");
        expected.push_back("FATAL: \"Processor 0 is already under test by another run (lock /run/zarvel/zarvel.00.lock): "
                           "not started.\"");
        expected.push_back("0");
    }
    expected.insert(expected.end(), {"first run's files untouched", "other processor: code=0", "first: code=0 left=[]",
                                     "4"});
    EXPECT_EQ(expected, e2e::lines(r.out)) << r.err;
}

// A lock file left by a run that was killed is taken over: the kernel let
// go of the lock when its holder died.
TEST(SecurityWorkFiles, LockOfAKilledRunIsTakenOver) {
    e2e::Run r = sec::sandbox(R"sh(
        mkfifo /tmp/ready
        stub_tool /usr/bin/compress 'if [ ! -e /tmp/held ]; then : > /tmp/held; echo go > /tmp/ready; exec sleep 1000; fi
exec /tmp/.stubs/compress.real "$@"'
        $Z -o dev=cpu-unit0,count=1 2> /dev/null & first=$!
        read -r _ < /tmp/ready
        kill -KILL $first; wait $first 2>/dev/null
        echo "killed: left=[$(left)] locks=[$(ls -A /run/zarvel)]"
        $Z -o dev=cpu-unit0,count=1 2> /tmp/err
        echo "next: code=$? left=[$(left)] locks=[$(ls -A /run/zarvel)]"
        cat /tmp/err
    )sh");
    EXPECT_EQ((std::vector<std::string>{
                  "killed: left=[zarvel.00.P zarvel.00.Z ] locks=[zarvel.00.lock]",
                  "next: code=0 left=[] locks=[]"}),
              e2e::lines(r.out))
        << r.err;
}

// The lock held by another run (here flock(1) on the lock file): a CUC run
// ends at once with 8016 and 5 and makes no work file; a sweep shows the
// processor not tested, saying why. The holder keeps its lock and its
// file.
TEST(SecurityWorkFiles, HeldLockTurnsAwayCucRunsOnly) {
    e2e::Run r = sec::sandbox(R"sh(
        mkdir -m 700 /run/zarvel && : > /run/zarvel/zarvel.00.lock
        mkfifo /mnt/out/ready /mnt/out/release
        flock /run/zarvel/zarvel.00.lock sh -c 'echo go > /mnt/out/ready; read -r _ < /mnt/out/release' & holder=$!
        read -r _ < /mnt/out/ready
        $Z -o dev=cpu-unit0,count=1 2> /tmp/err
        echo "cuc: code=$? left=[$(left)]"
        grep -o 'FATAL: .*' /tmp/err
        $Z -o dev=cpu-unit0,count=2,test=g0 2> /dev/null
        echo "g0: code=$?"
        $T sweep --quiet --cpus 0 -- -o count=1 > /tmp/sweep 2>&1
        echo "sweep: code=$?"
        grep -o 'processor under test by another run' /tmp/sweep | head -1
        flock -n /run/zarvel/zarvel.00.lock true || echo "still held"
        echo > /mnt/out/release
        wait $holder
        echo "holder: code=$? locks=[$(ls -A /run/zarvel)]"
    )sh");
    EXPECT_EQ((std::vector<std::string>{
                  "cuc: code=5 left=[]",
                  "FATAL: \"Processor 0 is already under test by another run (lock /run/zarvel/zarvel.00.lock): not "
                  "started.\"",
                  "g0: code=0", "sweep: code=2", "processor under test by another run", "still held",
                  "holder: code=0 locks=[zarvel.00.lock]"}),
              e2e::lines(r.out))
        << r.err;
}

// G0 works in registers and memory only: a run of it alone takes no lock
// and needs no /tmp, so none of these conditions keeps it from passing, nor
// does it make anything in /tmp or /run.
TEST(SecurityWorkFiles, G0AloneNeedsNoTmpAndNoLock) {
    struct Row {
        const char* what;
        const char* setup;  // may start a run beside, whose pid goes to $beside
    } const rows[] = {
        {"a read-only /tmp", "mount -t tmpfs -o ro,mode=1777 tmpfs /tmp"},
        {"a /tmp others may write, not sticky", "mount -t tmpfs -o mode=0777 tmpfs /tmp"},
        {"a /tmp of another user", "mount -t tmpfs -o mode=1777,uid=65534 tmpfs /tmp"},
        {"another G0 run on the processor",
         R"sh(mkfifo /mnt/out/lines
             $Z -v -o dev=cpu-unit0,test=g0,count=2000000000 2> /mnt/out/lines & beside=$!
             exec 3< /mnt/out/lines
             while read -r line <&3; do case $line in *'Pass 1 good'*) break ;; esac; done)sh"},
        {"a CUC run holding the processor's lock",
         R"sh(mkfifo /mnt/out/ready
             stub_tool /usr/bin/compress 'echo go > /mnt/out/ready; exec sleep 1000'
             $Z -o dev=cpu-unit0,count=1 2> /dev/null & beside=$!
             read -r _ < /mnt/out/ready)sh"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        e2e::Run r = sec::sandbox(std::string("beside=\n") + row.setup + R"sh(
            before=$(ls -lAR --time-style=+%s.%N /tmp /run)
            $Z -o dev=cpu-unit0,count=3,test=g0 2> /mnt/out/err
            echo "code=$?"
            [ "$before" = "$(ls -lAR --time-style=+%s.%N /tmp /run)" ] && echo "nothing made"
            [ -n "$beside" ] && kill -0 "$beside" && echo "beside: running"
            [ -n "$beside" ] && { kill -KILL "$beside"; wait "$beside" 2>/dev/null; }
            grep -o 'FATAL: .*' /mnt/out/err
        )sh");
        std::vector<std::string> expected{"code=0", "nothing made"};
        if (std::string(row.setup).find("beside=$!") != std::string::npos) expected.push_back("beside: running");
        EXPECT_EQ(expected, e2e::lines(r.out)) << r.err;
    }
}

// Under umask 000 (some service managers and cron jobs run root so) the
// work files are still 0600: a user who keeps opening them to write while
// runs go on gets nowhere, and every run is good. The sweep's kept copies
// are not writable by others either.
TEST(SecurityWorkFiles, UmaskZeroLeavesNoFileAUserMayWrite) {
    e2e::Run r = sec::sandbox(R"sh(
        umask 000
        as_user perl -e 'for (;;) { for my $l (qw(P Z U C)) {
            if (open(my $f, "+<", "/tmp/zarvel.00.$l")) { print $f "XXXXXXXXXXXXXXXX"; close $f; print "wrote\n"; } } }' \
            > /mnt/out/wrote & writer=$!
        for i in $(seq 5); do
            $Z -o dev=cpu-unit0,count=2,size=16 2> /tmp/err.$i; echo "code=$?"
        done
        $Z -o dev=cpu-unit0,count=1,size=16,retain=save 2> /tmp/err.save; echo "code=$?"
        kill $writer; wait $writer 2>/dev/null
        stat -c '%a %U' /tmp/zarvel.00.P /tmp/zarvel.00.Z /tmp/zarvel.00.U /tmp/zarvel.00.C
        rm -f /tmp/zarvel.00.?
        $T sweep --cpus 0 --kmsg none -- -o count=1,size=16,retain=save > /dev/null 2> /tmp/err.sweep; echo "sweep=$?"
        echo "kept others may write: [$(find /tmp -maxdepth 1 -name 'zarvel.00.*' -perm /022 | tr '\n' ' ')]"
        echo "kept: $(find /tmp -maxdepth 1 -name 'zarvel.00.*' -type f | wc -l)"
        echo "wrote: $(wc -l < /mnt/out/wrote)"
        grep -h 'Data error' /tmp/err.* | head -3
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=0", "code=0", "code=0", "code=0", "code=0", "code=0", "600 root",
                                        "600 root", "600 root", "600 root", "sweep=0", "kept others may write: []",
                                        "kept: 4", "wrote: 0"}),
              e2e::lines(r.out))
        << r.err;
}

// A user who re-plants a directory with a file in it at each work name in
// a loop: a root run still gets every name (its file made under a private
// name and exchanged into place), so all 10 runs test the processor; the
// user's directories are moved aside whole, and nothing of the runs' own
// (a private name, an entry aside) is left behind.
TEST(SecurityWorkFiles, ReplantedDirectoriesNeverKeepARootRunFromItsProcessor) {
    e2e::Run r = sec::sandbox(R"sh(
        as_user perl -e 'for (;;) { for my $l (qw(P Z U C)) {
            mkdir "/tmp/zarvel.00.$l" and open(my $f, ">", "/tmp/zarvel.00.$l/f") and close($f); } }' & racer=$!
        for i in $(seq 10); do
            $Z -o dev=cpu-unit0,count=2,size=16,retain=purge 2> /tmp/err.$i; echo "code=$?"
        done
        kill $racer; wait $racer 2>/dev/null
        echo "the runs' own left: [$(find /tmp -maxdepth 1 -name 'zarvel.00.*' -user root | tr '\n' ' ')]"
        echo "aside not whole: $(for d in /tmp/zarvel.00.?.aside-*; do [ -e "$d" ] && [ ! -f "$d/f" ] && echo "$d"; done | wc -l)"
        grep -h 'FATAL\|Data error' /tmp/err.* | head -3
    )sh");
    std::vector<std::string> expected(10, "code=0");
    expected.push_back("the runs' own left: []");
    expected.push_back("aside not whole: 0");
    EXPECT_EQ(expected, e2e::lines(r.out)) << r.err;
}

// A /run where the lock cannot be made: read-only, with no inode left, or
// one that others may change.
// The run ends with 3 and says why (not "the lock file could not be made"),
// and the sweep's MEANING names the lock's directory, not /tmp.
TEST(SecurityWorkFiles, ALockThatCannotBeMadeSaysWhyAndWhere) {
    struct Row {
        const char* what;
        const char* setup;
        const char* reason;
    } const rows[] = {
        {"a read-only /run", "mount -t tmpfs -o ro,mode=755 tmpfs /run", "Read-only file system"},
        {"a full /run", "mount -t tmpfs -o nr_inodes=2,mode=755 tmpfs /run && mkdir -m 700 /run/zarvel",
         "No space left on device"},
        {"a /run others may write, not sticky", "mount -t tmpfs -o mode=777 tmpfs /run",
         "the directory above it is not root's alone"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        e2e::Run r = sec::sandbox(std::string(row.setup) + R"sh(
            $Z -o dev=cpu-unit0,count=1,size=16 2> /mnt/out/err
            echo "code=$?"
            grep -o 'FATAL: .*' /mnt/out/err
            $T sweep --cpus 0 --kmsg none --retest 0 -- -o count=1,size=16 > /mnt/out/table 2> /dev/null
            echo "sweep=$?"
            grep -q 'lock cannot be made (/run/zarvel)' /mnt/out/table && echo named
        )sh");
        EXPECT_EQ((std::vector<std::string>{"code=3",
                                            std::string("FATAL: \"Cannot make the work file "
                                                        "/run/zarvel/zarvel.00.lock safely: ") + row.reason + ".\"",
                                            "sweep=2", "named"}),
                  e2e::lines(r.out))
            << r.err << r.file("table");
    }
}

}  // namespace

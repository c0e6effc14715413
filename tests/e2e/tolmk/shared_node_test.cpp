// "tolmk sweep" as root on a shared node: what an unprivileged local user
// (uid 65534, as_user) or another run does in /tmp and System V IPC, and
// what the sweep must now show. One table; each row runs the staged tree in
// a case of its own, the sweep on processor 0 and the last online one.
//
// The rows for other users' load on a processor and for lines in the
// kernel log are in sweep_classes_test.cpp, beside the verdict rules they
// exercise.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "sweep_support.h"

namespace {

using namespace sweep_e2e;

struct SharedNodeCase {
    const char* name;
    // Shell, in this order: what happens before the sweep ($C the last
    // online processor, $N it with two digits, $CPUS the processors swept),
    // what the sweep is started under, and what is printed afterwards (the
    // lines must be `shows`).
    std::string before;
    std::string under;
    std::string after;
    std::vector<std::string> shows;
    const char* sandbox;  // in the JSON header and the metrics
    // The verdict of processor $C: "good", or the meaning of a "not tested"
    // row. `or_under_test`: also right when it is "not tested" because
    // another run holds the processor (zarvel's lock is shared with runs
    // outside the sweep), the sweep's exit then 2.
    const char* last_row = "good";
    bool or_under_test = false;
};

// A standalone zarvel on processor $C, held in its first uncompress until
// the sweep has run: only an uncompress bound to $C that sees the case's
// /tmp/hold-here waits (the sweep's own /tmp has none). retain=save keeps
// its four files, which must all be there when it ends with 0.
const std::string standalone = std::string(R"sh(
touch /tmp/hold-here
mkdir -p $STUBS; mkfifo $STUBS/in $STUBS/go
stub_tool /usr/bin/uncompress ')sh") + bound_cpu + R"sh(
[ "$cpus" = '$C' ] && [ -e /tmp/hold-here ] && { echo > /mnt/.stubs/in; read < /mnt/.stubs/go; }
exec /mnt/.stubs/uncompress.real "$@"'
$STAGE/bin/zarvel -o dev=cpu-unit$C,count=2,size=16,retain=save > $OUT/alone 2>&1 & alone=$!
read < $STUBS/in
)sh";
const std::string standalone_ends = R"sh(
rm /tmp/hold-here; echo go > $STUBS/go; wait $alone; echo "standalone: exit $?"
cd /tmp && ls zarvel.$N.* | tr '\n' ' '; echo
)sh";

void PrintTo(const SharedNodeCase& c, std::ostream* os) { *os << c.name; }

// Without CAP_SYS_ADMIN a root sweep cannot make its namespaces.
const char* const no_sandbox = "setpriv --bounding-set=-sys_admin ";

class SharedNode : public ::testing::TestWithParam<SharedNodeCase> {};

TEST_P(SharedNode, NoFaultNoBrokenRunNoProcessorKeptFromTest) {
    const SharedNodeCase& c = GetParam();
    const int last = e2e::last_online_cpu();
    char n[16];
    snprintf(n, sizeof n, "%02d", last);
    const std::string cpus = last == 0 ? "0" : "0," + std::to_string(last);
    e2e::Run r = e2e::sandbox("C=" + std::to_string(last) + " N=" + n + " CPUS=" + cpus + "\n" + c.before + "\n" +
                              c.under + "$STAGE/bin/tolmk sweep --kmsg none --cpus $CPUS --json $OUT/j --prom $OUT/m.prom"
                              " -- -o count=2,size=16 > $OUT/table 2> $OUT/err\necho \"code=$?\"\n" + c.after +
                              "\npython3 $SRC/tests/e2e/tolmk/sweep_check_json.py "
                              "$SRC/tools/tolmk/sweep/sweep.schema.json $OUT/j " + c.sandbox + " || echo 'json invalid'\n");
    std::vector<std::string> out = e2e::lines(r.out);
    ASSERT_FALSE(out.empty()) << r.err;
    Table t = parse_table(r.file("table"));
    ASSERT_EQ(last == 0 ? 1u : 2u, t.rows.size()) << r.file("table") << r.file("err");
    const Row& mine = t.rows.back();
    const bool under_test = c.or_under_test && mine.meaning() == "processor under test by another run";
    for (const Row& row : t.rows) {
        SCOPED_TRACE("cpu " + row.cpu());
        if (&row == &mine && (under_test || std::string(c.last_row) != "good")) {
            EXPECT_EQ("not tested", row.cls());
            EXPECT_EQ(under_test ? "processor under test by another run" : c.last_row, row.meaning());
        } else {
            EXPECT_EQ("good", row.cls()) << r.file("table") << r.file("err");
        }
    }
    const bool all_good = !under_test && std::string(c.last_row) == "good";
    std::vector<std::string> want = {all_good ? "code=0" : "code=2"};
    want.insert(want.end(), c.shows.begin(), c.shows.end());
    for (std::string& line : want) line = with_cpu(line, last);
    for (std::string& line : want)
        for (size_t at; (at = line.find("NN")) != std::string::npos;) line.replace(at, 2, n);
    EXPECT_EQ(want, out) << r.file("table") << r.file("err");
    EXPECT_TRUE(has(r.file("m.prom"), std::string("zarvel_sweep_sandbox{kind=\"") + c.sandbox + "\"} 1\n"))
        << r.file("m.prom");
    EXPECT_EQ(std::string(c.sandbox) == "host", has(r.file("err"), "no sandbox of its own")) << r.file("err");
}

INSTANTIATE_TEST_SUITE_P(
    Sweep, SharedNode,
    ::testing::Values(
        // Was: zarvel exit 3, the processor "not tested" for as long as the
        // user likes.
        SharedNodeCase{"UsersDirectoriesAtWorkFileNamesAndTheLock",
                       "for c in ${CPUS/,/ }; do n=$(printf %02d $c)\n"
                       "  for x in P Z U C; do as_user mkdir -p /tmp/zarvel.$n.$x/d; done\n"
                       "  as_user mkdir -p /tmp/.zarvel.$n.lock/d\ndone",
                       "", "ls -d /tmp/zarvel.$N.?/d /tmp/.zarvel.$N.lock/d | wc -l",
                       {"5"}, "private"},
        // Was: "another kernel owns it" or a queue that could not be made.
        SharedNodeCase{"UsersPidFileDirectory", "as_user mkdir -p /tmp/tolm.pid/d", "", "ls -d /tmp/tolm.pid/d",
                       {"/tmp/tolm.pid/d"}, "private"},
        // Was: compress failing on some processors, "fault, crashed".
        SharedNodeCase{"UserFillsTmp",
                       "mount -t tmpfs -o size=256k,mode=1777 tmpfs /tmp\n"
                       "as_user dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null",
                       "", "df --output=avail -B1 /tmp | tail -n 1 | tr -d ' '", {"0"}, "private"},
        // Was: exit 125, nothing tested. msgmni is the IPC namespace's own:
        // lowered in the case's, which the sweep leaves for its own.
        SharedNodeCase{"UserTakesEverySystemVQueue",
                       "sysctl -q -w kernel.msgmni=4\n"
                       "for i in 1 2 3 4 5 6; do as_user ipcmk -Q > /dev/null 2>&1 || break; done",
                       "", "ipcs -q | awk '/^0x/ {n++} END {print n \" queues\"}'", {"4 queues"}, "private"},
        // Was: 4 of 5 sweeps ending 125 or 2.
        SharedNodeCase{"UserRacesForThePidFileAndAWorkFile",
                       "setpriv --reuid=65534 --regid=65534 --clear-groups -- bash -c \"while :; do mkdir "
                       "/tmp/tolm.pid /tmp/zarvel.$N.Z; rmdir /tmp/tolm.pid /tmp/zarvel.$N.Z; ln -s /etc/shadow "
                       "/tmp/zarvel.$N.P; rm -f /tmp/zarvel.$N.P; done 2> /dev/null\" & racer=$!",
                       "", "kill $racer; wait $racer 2> /dev/null; echo raced", {"raced"}, "private"},
        // Was: the sweep deleted the standalone run's files, which ended with
        // exit 4 ("Tool cmp ended with exit status 2").
        SharedNodeCase{"StandaloneZarvelDuringTheSweepKeepsItsFilesAndExitCode", standalone, "",
                       standalone_ends, {"standalone: exit 0", "zarvel.NN.C zarvel.NN.P zarvel.NN.U zarvel.NN.Z "},
                       "private", "good", true},
        // The same in the host's /tmp: the sweep's instance is turned away
        // and the sweep removes nothing of the other run's.
        SharedNodeCase{"StandaloneZarvelDuringASweepWithoutSandbox", standalone, no_sandbox, standalone_ends,
                       {"standalone: exit 0", "zarvel.NN.C zarvel.NN.P zarvel.NN.U zarvel.NN.Z "}, "host",
                       "processor under test by another run"}),
    [](const ::testing::TestParamInfo<SharedNodeCase>& info) { return std::string(info.param.name); });

}  // namespace

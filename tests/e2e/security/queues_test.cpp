// System V queues against a local user who makes them first under the
// keys the test uses: the reply queue ('K') and, under -s, the kernel's
// queue ('A').
#include "hostile.h"

namespace {

// perl makes and feeds queues for the attacker: `mkq KEY MODE` prints the
// new queue's id, `sendq ID TYPE TEXT` queues one record, `qnum ID` the
// records on a queue.
const std::string queue_tools = R"sh(
mkq() { perl -MIPC::SysV=IPC_CREAT,IPC_EXCL -e 'my $q = msgget(hex($ARGV[0]) - (hex($ARGV[0]) > 0x7fffffff ? 2**32 : 0), IPC_CREAT | IPC_EXCL | oct($ARGV[1])); defined $q or die "msgget: $!"; print "$q\n"' "$@"; }
sendq() { perl -e 'msgsnd($ARGV[0], pack("q a*", $ARGV[1], $ARGV[2]), 0) or die "msgsnd: $!"' "$@"; }
qnum() { ipcs -q | awk -v id="$1" '$2 == id {print $6}'; }
kkey() { perl -MIPC::SysV=ftok -e 'printf "0x%08x\n", ftok("/tmp/tolm.pid", ord($ARGV[0])) & 0xffffffff' "$1"; }
)sh";

// The reply queue of a stand-alone run has the key of a missing pid file,
// 0xffffffff, which anyone can make first. A queue that another user made,
// or that others may use, gives no replies: a WARNING at start, the reply
// stays on the queue, and the run goes on to its end (0). A queue of root's
// own, closed to others, gives its replies.
TEST(SecurityQueues, SquattedReplyQueueGivesNoReplies) {
    struct Row {
        const char* what;
        const char* maker;  // "as_user" or ""
        const char* mode;
        bool taken;
    } const rows[] = {
        {"another user's queue, open to all", "as_user", "0666", false},
        {"another user's queue, closed", "as_user", "0600", false},
        {"root's queue, open to others", "", "0666", false},
        {"root's queue, closed to others", "", "0660", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        e2e::Run r = sec::sandbox(queue_tools + "q=$(" + row.maker + " bash -c \"$(declare -f mkq); mkq 0xffffffff " +
                                  row.mode + "\")\n" + R"sh(
            mkfifo /tmp/ready /tmp/release
            stub_tool /usr/bin/compress 'if [ ! -e /tmp/held ]; then : > /tmp/held; echo go > /tmp/ready; read -r _ < /tmp/release; fi
exec /tmp/.stubs/compress.real "$@"'
            $Z -d -o dev=cpu-unit0,count=1,test=c 2> /mnt/out/err & z=$!
            read -r _ < /tmp/ready
            sendq $q $z "forged reply"
            kill -USR2 $z
            echo > /tmp/release
            wait $z
            echo "code=$? left on the queue: $(qnum $q)"
            grep -c 'Reply from the suite kernel: type [0-9]*, text "forged reply"' /mnt/out/err
            grep -c 'WARNING: "Reply queue 0xffffffff not used: it belongs to another user or is open to others; no replies are taken."' /mnt/out/err
        )sh");
        EXPECT_EQ((std::vector<std::string>{std::string("code=0 left on the queue: ") + (row.taken ? "0" : "1"),
                                            row.taken ? "1" : "0", row.taken ? "0" : "1"}),
                  e2e::lines(r.out))
            << r.err << r.file("err");
    }
}

// Under -s, a queue under the kernel's key that another user made, or that
// others may use, is not the kernel's: the first line ends the test as for
// a missing queue (8010, 97), and nothing is sent to it.
TEST(SecurityQueues, ForeignKernelQueueIsNotTheKernels) {
    struct Row {
        const char* what;
        const char* maker;
        const char* mode;
        bool kernels;
    } const rows[] = {
        {"another user's queue", "as_user", "0666", false},
        {"another user's closed queue", "as_user", "0600", false},
        {"root's queue, open to others", "", "0622", false},
        {"root's queue, closed to others", "", "0600", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        e2e::Run r = sec::sandbox(queue_tools + "echo $$ > /tmp/tolm.pid\nq=$(" + row.maker + " bash -c \"$(declare -f mkq kkey); mkq $(kkey A) " +
                                  row.mode + "\")\n" + R"sh(
            $Z -s -v -o dev=cpu-unit0,count=1 2> /mnt/out/err
            echo "code=$? records: $(qnum $q)"
            cat /mnt/out/err
        )sh");
        if (row.kernels) {
            std::vector<std::string> out = e2e::lines(r.out);
            ASSERT_FALSE(out.empty()) << r.err;
            EXPECT_EQ("code=0", out[0].substr(0, 6)) << r.out;
            EXPECT_NE("code=0 records: 0", out[0]) << r.out;
        } else {
            EXPECT_EQ((std::vector<std::string>{
                          "code=97 records: 0",
                          "ZEPHtolm.libtest.8010 FATAL: function msgget failed (cpu-unit0,zarvel): IPC message queue "
                          "not existing (not the suite kernel's queue)."}),
                      e2e::lines(r.out))
                << r.err;
        }
    }
}

}  // namespace

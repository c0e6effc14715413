// Replies from the suite kernel to zarvel, end to end: tolmk queues them on
// the reply queue and sends SIGUSR2, zarvel's callback reports each one
// as a DEBUG line (message 1999) that comes back to tolmk as a record.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

const std::string prelude = R"sh(
T=$STAGE/bin/tolmk
Z=$STAGE/bin/zarvel
)sh";

using support::has;

// The process id tolmk addressed the replies to, from its report.
std::string replied_pid(const std::string& err) {
    const std::string mark = "SIGUSR2 to the test (pid ";
    size_t p = err.find(mark);
    if (p == std::string::npos) return "?";
    p += mark.size();
    return err.substr(p, err.find(')', p) - p);
}

// The replies zarvel reported, as "type word|text".
std::vector<std::string> reported(const std::string& records) {
    const std::string mark = "DEBUG: \"Reply from the suite kernel: type ";
    std::vector<std::string> v;
    for (const std::string& l : e2e::lines(records)) {
        size_t p = l.find(mark);
        if (p == std::string::npos) continue;
        p += mark.size();
        size_t comma = l.find(", text \"", p);
        if (comma == std::string::npos) continue;
        std::string text = l.substr(comma + 8);
        // The line ends in the format's closing quotes, unless the text was
        // cut; the record's escaped newline follows either way.
        for (const std::string end : {"\".\"\\n", "\\n"})
            if (text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) {
                text.resize(text.size() - end.size());
                break;
            }
        v.push_back(l.substr(p, comma - p) + "|" + text);
    }
    return v;
}

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (const std::string& l : e2e::lines(text)) n += has(l, part);
    return n;
}

struct ReplyCase {
    const char* name;
    const char* replies;              // tolmk's reply options
    std::vector<std::string> texts;   // texts the callback reports, in order
    const char* left;                 // tolmk's report of the other processes' replies; "": none left, no line
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ZarvelReplies : public ::testing::TestWithParam<ReplyCase> {};

// The replies come once the CUC passes have begun; the run goes on and ends
// as a good run does.
TEST_P(ZarvelReplies, CallbackSeesTheRepliesForTheTest) {
    const ReplyCase& c = GetParam();
    e2e::Run r = e2e::sandbox(prelude + "$T --reply-when 'Running 2 passes of subtest CUC' " + c.replies +
                              " -- $Z -v -d -o dev=cpu-unit0,count=2,test=CUC\necho \"rc=$?\" >&2\n");
    EXPECT_TRUE(has(r.err, "rc=0\n")) << r.err;
    if (*c.left != '\0') {
        EXPECT_TRUE(has(r.err, c.left)) << r.err;
    } else {
        EXPECT_FALSE(has(r.err, "left on the reply queue")) << r.err;
    }
    EXPECT_FALSE(has(r.err, "Missed one test message")) << r.err;
    EXPECT_FALSE(has(r.err, "not read by it")) << r.err;
    std::string pid = replied_pid(r.err);
    // A reported text is cut where the line's text reaches 1024 characters.
    size_t room = 1024 - std::string("\"Reply from the suite kernel: type " + pid + ", text \"").size();
    std::vector<std::string> expected;
    for (const std::string& t : c.texts) expected.push_back(pid + "|" + t.substr(0, room));
    EXPECT_EQ(expected, reported(r.out)) << r.out;
    EXPECT_EQ(2, count(r.out, "VERBOSE: \"Pass ")) << r.out;
    EXPECT_TRUE(has(r.out, "VERBOSE: \"Stopped successfully.\"\\n")) << r.out;
}

std::string digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZarvelReplies,
    ::testing::Values(
        ReplyCase{"two_for_the_test_one_for_another", "--reply one --reply-other other --reply two", {"one", "two"},
                  "1 record was left on the reply queue for other processes"},
        ReplyCase{"empty_reply_has_no_callback", "--reply-empty --reply after", {"after"},
                  ""},
        ReplyCase{"signal_with_an_empty_queue", "--signal-only", {},
                  ""},
        // The longest text a receive takes reaches the callback
        // terminated, and the reply after it comes too.
        ReplyCase{"text_of_the_full_record_size", "--reply-size 1104 --reply next", {digits(1104), "next"},
                  ""},
        // A longer reply reaches the callback cut to what a receive takes,
        // instead of blocking every reply behind it.
        ReplyCase{"longer_reply_is_cut_and_the_next_comes_too", "--reply-size 2000 --reply next",
                  {digits(1104), "next"}, ""}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// A reply that arrives while zarvel waits for a tool child: the wait goes
// on, the pass and the run end as they should. The first compress of the
// run waits until zarvel waits for it, has the fixture send the record on
// which tolmk sends the replies, and runs on once zarvel has reported them.
TEST(ZarvelRepliesDuringCuc, ReplyWhileWaitingForAToolChild) {
    e2e::Run r = e2e::sandbox(prelude + R"sh(
        mkdir /tmp/w
        stub_tool /usr/bin/compress '
parent_waits() { local w i=0; while [ $i -lt 200000 ]; do read -r w < /proc/$PPID/wchan; [ "$w" = do_wait ] && return 0; i=$((i + 1)); done; return 1; }
if [ ! -e /tmp/w/once ]; then
    touch /tmp/w/once
    parent_waits && echo waiting > /tmp/w/before
    FIXTURE_STEPS="msg|INFO|0|-|0|zarvel waits for compress" $BUILD/fixture/bin/fixture -s > /dev/null 2>&1
    i=0
    while [ "$(grep -c "Reply from the suite kernel" /tmp/w/records)" != 2 ] && [ $i -lt 5000 ]; do i=$((i + 1)); done
    parent_waits && echo waiting > /tmp/w/after
fi
exec /tmp/.stubs/compress.real "$@"'
        $T --reply-when 'zarvel waits for compress' --reply one --reply-other other --reply two \
            -- $Z -v -d -o dev=cpu-unit0,count=3,test=CUC > /tmp/w/records
        echo "rc=$?" >&2
        cat /tmp/w/before /tmp/w/after >&2
        cat /tmp/w/records
    )sh");
    EXPECT_TRUE(has(r.err, "rc=0\nwaiting\nwaiting\n")) << r.err;
    EXPECT_TRUE(has(r.err, "1 record was left on the reply queue for other processes")) << r.err;
    std::string pid = replied_pid(r.err);
    EXPECT_EQ((std::vector<std::string>{pid + "|one", pid + "|two"}), reported(r.out)) << r.out;
    EXPECT_EQ(3, count(r.out, "VERBOSE: \"Pass ")) << r.out;
    EXPECT_EQ(0, count(r.out, "ERROR")) << r.out;
    EXPECT_TRUE(has(r.out, "VERBOSE: \"Stopped successfully.\"\\n")) << r.out;
}

}  // namespace

// The sandbox itself: what every other case relies on.
#include <gtest/gtest.h>

#include "sandbox.h"

// Runs shell scripts through e2e::sandbox and compares the exit code, output lines and a file left
// in $OUT with fixed values.
TEST(Sandbox, PrivateTmpAndIpc) {
    e2e::Run r = e2e::sandbox(R"(
        ls -A /tmp | wc -l
        ipcs -q | grep -c '^0x' || true
        test -d "$STAGE" && echo staged
        echo hello > "$OUT/note"
    )");
    EXPECT_EQ(0, r.code) << r.err;
    // Both zeros are counts, of /tmp entries and of 0x-keyed queues; grep -c prints 0 but exits 1,
    // hence the || true.
    EXPECT_EQ((std::vector<std::string>{"0", "0", "staged"}), e2e::lines(r.out));
    EXPECT_EQ("hello\n", r.file("note"));
}

TEST(Sandbox, StubHideAndUser) {
    e2e::Run r = e2e::sandbox(R"(
        stub_tool /usr/bin/cmp 'echo stubbed "$@"; exit 7'
        /usr/bin/cmp a b; echo "cmp=$?"
        hide_tool /usr/bin/compress
        test -e /usr/bin/compress || echo hidden
        test -e /usr/bin/uncompress && echo others-stay
        as_user id -u
        sleep 30 &
        until tr '\0' ' ' < /proc/$!/cmdline | grep -q '^sleep'; do :; done  # until it has exec'd
        leftovers > /tmp/left; cat /tmp/left
    )");
    EXPECT_EQ(0, r.code) << r.err;
    // The last line comes from leftovers; without the wait for exec, the background child's
    // cmdline could still be the shell's.
    EXPECT_EQ((std::vector<std::string>{"stubbed a b", "cmp=7", "hidden", "others-stay", "65534", "sleep 30"}),
              e2e::lines(r.out));
}

// zarvel end to end: the tools start with default signal dispositions and
// nothing blocked, also when zarvel itself was started with signals
// ignored (which exec would otherwise hand on to them).
#include <stdlib.h>

#include "expected.h"

namespace {

using zv::has;

// The Sig* line of a /proc status copy, as a number.
unsigned long long mask(const std::string& status, const std::string& key) {
    for (const std::string& l : e2e::lines(status))
        if (l.rfind(key + ":", 0) == 0) return strtoull(l.c_str() + key.size() + 1, nullptr, 16);
    ADD_FAILURE() << key << " missing in:\n" << status;
    return ~0ULL;
}

TEST(ZarvelTools, StartWithDefaultSignals) {
    // Each tool records its own masks and its parent's (zarvel) with shell
    // builtins only, then becomes the real tool.
    e2e::Run r = e2e::sandbox(R"(
for t in compress cmp; do
  stub_tool /usr/bin/$t "while read -r k v; do case \$k in Sig*) echo \"\$k \$v\";; esac; done < /proc/\$\$/status > /tmp/$t.self
while read -r k v; do case \$k in Sig*) echo \"\$k \$v\";; esac; done < /proc/\$PPID/status > /tmp/$t.parent
exec /tmp/.stubs/$t.real \"\$@\""
done
trap '' USR1 TERM
"$STAGE/bin/zarvel" -o dev=cpu-unit0,count=1,test=cuc,size=4
echo "code=$?"
for f in /tmp/compress.self /tmp/compress.parent /tmp/cmp.self /tmp/cmp.parent; do cp "$f" "$OUT/"; done
)");
    EXPECT_TRUE(has(r.out, "code=0")) << r.out << r.err;
    // SIGUSR1 and SIGTERM: bits 9 and 14. (The stub's own shell ignores
    // SIGQUIT, so that one cannot be told from here.)
    const unsigned long long ignored = (1ULL << 9) | (1ULL << 14);
    for (const char* tool : {"compress", "cmp"}) {
        SCOPED_TRACE(tool);
        std::string self = r.file(std::string(tool) + ".self");
        std::string parent = r.file(std::string(tool) + ".parent");
        EXPECT_EQ(ignored, mask(parent, "SigIgn") & ignored) << parent;
        EXPECT_EQ(0u, mask(self, "SigIgn") & ignored) << self;
        EXPECT_EQ(0u, mask(self, "SigBlk")) << self;
    }
}

}  // namespace

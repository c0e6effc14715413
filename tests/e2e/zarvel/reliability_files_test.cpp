// zarvel's work files under /tmp when /tmp is full, and when something has
// been planted under their predictable names.
#include "leftovers.h"

namespace {

// /tmp is a tmpfs too small for the run. The pattern file that does not fit
// ends the test with 8012 (3); a tool that cannot write its output ends
// with a status its runner does not accept (8005, 4). clean_up deletes the
// work files in Purge mode; OnError keeps them after an early end. (The
// test's standard error goes to $OUT: /tmp has no room for it.)
TEST(ReliabilityFiles, FullTmp) {
    struct Row {
        const char* size;
        const char* retain;
        int code;
        const char* line;
        const char* files;
    } const rows[] = {
        {"64k", "purge", 3, "FATAL: \"Cannot write 131072 bytes to the pattern file /tmp/zarvel.00.P.\"", ""},
        {"64k", "onerror", 3, "FATAL: \"Cannot write 131072 bytes to the pattern file /tmp/zarvel.00.P.\"",
         "zarvel.00.P"},
        {"300k", "purge", 4, "FATAL: \"Tool compress ended with exit status 1.\"", ""},
        {"360k", "purge", 4, "FATAL: \"Tool uncompress ended with exit status 1.\"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.size) + " " + row.retain);
        e2e::Run r = rel::sandbox(std::string("mount -t tmpfs -o size=") + row.size + R"sh( tmpfs /tmp
            $Z -o dev=cpu-unit0,count=2,retain=)sh" + row.retain + R"sh( 2> $OUT/err
            echo "code=$? $(state)"
            grep -c 'ZEPHtolm.zarvel.CUC.80' $OUT/err
            grep -o 'FATAL: .*' $OUT/err
        )sh");
        EXPECT_EQ((std::vector<std::string>{"code=" + std::to_string(row.code) + " " + rel::clean(true, row.files), "1",
                                            row.line}),
                  e2e::lines(r.out))
            << r.err;
    }
}

// A link (to a file, dangling, or to a directory) or a FIFO planted at each
// of the four work-file names. The test removes what it finds there and
// makes its own file: nothing outside the name is written, truncated or
// made, it never waits on a FIFO, and the run is good.
TEST(ReliabilityFiles, PlantedWorkFiles) {
    struct Plant {
        const char* what;
        const char* make;  // NAME is the work file
    } const plants[] = {
        {"link to a file", "ln -s /tmp/victim NAME"},
        {"dangling link", "ln -s /tmp/nowhere NAME"},
        {"link to a directory", "ln -s /tmp/dir NAME"},
        {"FIFO", "mkfifo NAME"},
    };
    for (const Plant& p : plants) {
        for (char letter : {'P', 'Z', 'U', 'C'}) {
            const std::string name = std::string("/tmp/zarvel.00.") + letter;
            SCOPED_TRACE(std::string(p.what) + " at " + name);
            std::string make = p.make;
            make.replace(make.find("NAME"), 4, name);
            e2e::Run r = rel::sandbox("echo keep > /tmp/victim; touch -d 2001-01-01 /tmp/victim; mkdir /tmp/dir\n" +
                                      make + R"sh(
                timeout 20 $Z -o dev=cpu-unit0,count=2,retain=purge 2> /tmp/err
                echo "code=$? $(state)"
                echo "$(cat /tmp/victim) $(stat -c %y /tmp/victim | cut -c1-10) $(ls -A /tmp/dir | wc -l)"
                test -e /tmp/nowhere && echo "link target made"
                cat /tmp/err
            )sh");
            EXPECT_EQ((std::vector<std::string>{"code=0 " + rel::clean(true), "keep 2001-01-01 0"}), e2e::lines(r.out))
                << r.err;
        }
    }
}

}  // namespace

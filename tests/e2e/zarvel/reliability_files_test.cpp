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
// of the four work-file names. Nothing outside the name is written,
// truncated or made, the test never waits on a FIFO, and it ends as a
// failed open: the pattern file with 8010 (3), a tool's output in the child
// with 8004, which its runner then reports with 8005 (4). In Purge mode
// clean_up's rm takes the planted name away, not what it points to.
TEST(ReliabilityFiles, PlantedWorkFiles) {
    struct Plant {
        const char* what;
        const char* make;  // NAME is the work file
        const char* error;
    } const plants[] = {
        {"link to a file", "ln -s /tmp/victim NAME", "Too many levels of symbolic links"},
        {"dangling link", "ln -s /tmp/nowhere NAME", "Too many levels of symbolic links"},
        {"link to a directory", "ln -s /tmp/dir NAME", "Too many levels of symbolic links"},
        {"FIFO", "mkfifo NAME", "No such device or address"},
    };
    struct Name {
        char letter;
        const char* runner;
    } const names[] = {{'P', nullptr}, {'Z', "compress_it"}, {'U', "uncompress_it"}, {'C', "compare_it"}};
    for (const Plant& p : plants) {
        for (const Name& n : names) {
            const std::string name = std::string("/tmp/zarvel.00.") + n.letter;
            SCOPED_TRACE(std::string(p.what) + " at " + name);
            std::string make = p.make;
            make.replace(make.find("NAME"), 4, name);
            e2e::Run r = rel::sandbox("echo keep > /tmp/victim; touch -d 2001-01-01 /tmp/victim; mkdir /tmp/dir\n" +
                                      make + R"sh(
                timeout 20 $Z -o dev=cpu-unit0,count=2,retain=purge 2> /tmp/err
                echo "code=$? $(state)"
                echo "$(cat /tmp/victim) $(stat -c %y /tmp/victim | cut -c1-10) $(ls -A /tmp/dir | wc -l)"
                test -e /tmp/nowhere && echo "link target made"
                grep -o 'FATAL: .*' /tmp/err
            )sh");
            std::vector<std::string> expected = {"code=" + std::string(n.runner ? "4 " : "3 ") + rel::clean(true),
                                                 "keep 2001-01-01 0"};
            if (n.runner == nullptr) {
                expected.push_back("FATAL: \"Cannot create the pattern file " + name + ".\"");
            } else {
                expected.push_back(std::string("FATAL: \"System call failed at ") + n.runner + "/open(): " + p.error +
                                   ".\"");
                std::string tool = n.runner;
                tool = tool == "compare_it" ? "cmp" : tool.substr(0, tool.size() - 3);
                expected.push_back("FATAL: \"Tool " + tool + " ended with exit status 3.\"");
            }
            EXPECT_EQ(expected, e2e::lines(r.out)) << r.err;
        }
    }
}

}  // namespace

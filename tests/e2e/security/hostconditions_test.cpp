// Conditions of the host or of whoever started the test, none of them a
// fault of the processor: each ends with the code and message the README
// gives for it, never with a data error.
#include "hostile.h"

namespace {

// Start-up conditions that made every run fail, and resource limits that
// made tools or the test's own writes fail.
TEST(SecurityHost, StartConditionsAndLimits) {
    struct Row {
        const char* what;
        const char* run;   // $RUN is the zarvel command
        int code;
        const char* fatal;  // the FATAL line, or "" for none
    } const rows[] = {
        {"SIGCHLD ignored", "env --ignore-signal=CHLD $RUN", 0, ""},
        {"standard output closed", "$RUN >&-", 0, ""},
        {"standard error closed", "$RUN 2>&-", 0, ""},
        {"standard input, output and error closed", "$RUN <&- >&- 2>&-", 0, ""},
        // The uncompress script cannot run gzip with so few descriptors and
        // ends with 2: a tool that did not do its work, not a difference.
        {"ulimit -n 8", "(ulimit -n 8; $RUN)", 4, "FATAL: \"Tool uncompress ended with exit status 2.\""},
        {"ulimit -f 64", "(ulimit -f 64; $RUN)", 3,
         "FATAL: \"Cannot write 131072 bytes to the pattern file /tmp/zarvel.00.P.\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string run = row.run;
        run.replace(run.find("$RUN"), 4, "$Z -o dev=cpu-unit0,count=2,retain=purge 2> /mnt/out/err");
        // With standard error closed the lines are lost by design; the
        // exit code still tells.
        if (std::string(row.what).find("error closed") != std::string::npos)
            run = std::string(row.run).replace(std::string(row.run).find("$RUN"), 4,
                                               "$Z -o dev=cpu-unit0,count=2,retain=purge");
        e2e::Run r = sec::sandbox(run + R"sh(
            echo "code=$? left=[$(left)]"
            grep -o 'FATAL: .*' /mnt/out/err 2>/dev/null
            grep -c -e 'Data error' -e 'ERROR' /mnt/out/err 2>/dev/null || true
        )sh");
        std::vector<std::string> expected = {"code=" + std::to_string(row.code) + " left=[]"};
        if (row.fatal[0] != '\0') expected.push_back(row.fatal);
        if (std::string(row.what).find("error closed") == std::string::npos) expected.push_back("0");
        EXPECT_EQ(expected, e2e::lines(r.out)) << r.err << r.file("err");
    }
}

// Status 2 is compress's "no saving", and only compress's: from uncompress
// it ends the test as a tool failure (8005, 4), where its empty copy would
// have read as a data error.
TEST(SecurityHost, StatusTwoIsGoodFromCompressOnly) {
    struct Row {
        const char* tool;
        const char* body;
        int code;
    } const rows[] = {
        {"compress", "/tmp/.stubs/compress.real \"$@\"; exit 2", 0},
        {"uncompress", "exit 2", 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tool);
        e2e::Run r = sec::sandbox(std::string("stub_tool /usr/bin/") + row.tool + " '" + row.body + R"sh('
            $Z -o dev=cpu-unit0,count=2,retain=purge 2> /mnt/out/err
            echo "code=$? left=[$(left)]"
            grep -c 'Data error' /mnt/out/err
            grep -o 'FATAL: .*' /mnt/out/err
        )sh");
        std::vector<std::string> expected = {"code=" + std::to_string(row.code) + " left=[]", "0"};
        if (row.code != 0) expected.push_back("FATAL: \"Tool uncompress ended with exit status 2.\"");
        EXPECT_EQ(expected, e2e::lines(r.out)) << r.err << r.file("err");
    }
}

// Bound beforehand (taskset), the test names the processor it runs on in
// its device field and its texts: a data error on processor 3 blames
// cpu-unit3, not cpu-unit0 or nothing.
TEST(SecurityHost, ProcessorFromTheBindingIsTheOneNamed) {
    const int cpu = e2e::last_online_cpu() >= 3 ? 3 : e2e::last_online_cpu();
    const std::string n = std::to_string(cpu), dev = "cpu-unit" + n;
    e2e::Run r = sec::sandbox("stub_tool /usr/bin/uncompress '/tmp/.stubs/uncompress.real \"$@\" | "
                              "{ head -c 1000; printf \"\\377\"; tail -c +1002; }'\n"
                              "taskset -c " + n + R"sh( $Z -v -o count=2,test=c 2> /mnt/out/err
        echo "code=$?"
        grep -e '"Running [0-9]' -e '"Pass [0-9]' /mnt/out/err
        grep 'ERROR' /mnt/out/err | sed 's/[0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] [0-9:]* //'
    )sh");
    EXPECT_EQ((std::vector<std::string>{
                  "code=1", "\"Running 2 passes of subtest CUC (" + dev + ").\"", "\"Pass 1 FAILED (" + dev + ").\"",
                  "ZEPHtolm.zarvel.CUC.6001 zarvel(P" + n + ") " + dev + " ERROR: \"Data error in pass 1 on " + dev +
                      ": the data read back differs from the data written.\""}),
              e2e::lines(r.out))
        << r.err << r.file("err");
}

// An early end in Purge mode, before the work files are named, runs no rm
// (which would only complain about four empty names).
TEST(SecurityHost, EarlyEndInPurgeModeRunsNoRm) {
    e2e::Run r = sec::sandbox(R"sh(
        stub_tool /usr/bin/rm ': > /tmp/rm-ran; exec /tmp/.stubs/rm.real "$@"'
        as_user $Z -o dev=cpu-unit0,retain=purge 2> /mnt/out/err
        echo "code=$?"
        $Z -o dev=cpu-unit0,retain=purge,count=x 2>> /mnt/out/err
        echo "code=$?"
        test -e /tmp/rm-ran && echo "rm ran"
        grep -c "cannot remove" /mnt/out/err
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=5", "code=10", "0"}), e2e::lines(r.out)) << r.err << r.file("err");
}

}  // namespace

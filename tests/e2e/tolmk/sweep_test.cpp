// "tolmk sweep" end to end: real zarvel instances on the machine's
// processors, a tool that corrupts its output on one processor only, the
// JSON lines read back with python3's json module and checked against the
// schema, the metrics file, an interrupt in the middle, refused command
// lines and the progress on a terminal.
#include <stdint.h>
#include <string.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "sweep_support.h"

namespace {

using namespace sweep_e2e;

// Reads $OUT/j with python3's json module, line by line, and prints what
// the sweep's JSON says: the record count, the records of each verdict's
// instance and whether they all name its processor, and the verdict.
const char* const check_json = R"sh(
python3 - "$OUT/j" > "$OUT/check" <<'PY'
import json, sys
records, unattributed, in_order, last = 0, 0, True, 0
by_instance, verdicts, summary = {}, [], None
for line in open(sys.argv[1], encoding='utf-8'):
    o = json.loads(line)
    if o['kind'] == 'header':
        continue
    if o['kind'] == 'record':
        records += 1
        in_order = in_order and o['record'] == last + 1
        last = o['record']
        if o['instance'] is None:
            unattributed += 1
        else:
            by_instance.setdefault(o['instance'], []).append(o)
    elif o['kind'] == 'verdict':
        assert summary is None
        verdicts.append(o)
    else:
        summary = o
print('records %d unattributed %d in_order %s' % (records, unattributed, in_order))
for v in verdicts:
    mine = by_instance.get(v['instance'], [])
    wrong = sum(1 for r in mine if r['processor'] != v['processor'])
    passes = ' '.join('%s %d/%s' % (p['subtest'], p['done'], '?' if p['asked'] is None else p['asked'])
                      for p in v['passes']) or '-'
    m = v['miscompare']
    mis = '-' if m is None else '%d %s %d' % (m['bytes'], ' '.join(
        '%d:%d:%d' % (d['offset'], d['expected'], d['actual']) for d in m['first']), m['flipped'])
    ends = (mine[0]['text'] + ' ... ' + mine[-1]['text']) if mine else '-'
    print('cpu %d: %s exit=%s count=%d same=%s wrong=%d passes=%s first=%s miscompare=%s ends=%s' % (
        v['processor'], v['class'], v['exit'], len(mine), len(mine) == v['records'], wrong, passes,
        v['first_error'], mis, ends))
print('summary exit=%d failing=%s' % (summary['exit'], summary['failing']))
PY
)sh";

// What the JSON check prints for a processor that passed count=2.
std::string good_check(int cpu) {
    return "cpu " + std::to_string(cpu) +
           ": good exit=0 count=14 same=True wrong=0 passes=CUC 2/2 g0 2/2 first=None miscompare=- "
           "ends=\"Started.\" ... \"Stopped successfully.\"";
}

std::string check_line(const std::string& check, int cpu) {
    for (const std::string& l : e2e::lines(check))
        if (l.rfind("cpu " + std::to_string(cpu) + ": ", 0) == 0) return l;
    return "(no line for cpu " + std::to_string(cpu) + ")";
}

// The progress lines of a processor on standard error.
std::vector<std::string> progress_of(const std::string& err, int cpu) {
    std::vector<std::string> mine;
    for (const std::string& l : e2e::lines(err))
        if (l.rfind("cpu " + std::to_string(cpu) + ": ", 0) == 0) mine.push_back(l);
    return mine;
}

void expect_good_row(const Row& r) {
    SCOPED_TRACE("cpu " + r.cpu());
    EXPECT_EQ("good", r.cls());
    EXPECT_EQ("good", r.verdict());
    EXPECT_EQ("1", r.rounds());
    EXPECT_EQ("0", r.exit());
    EXPECT_EQ("good", r.meaning());
    EXPECT_EQ("CUC 2/2 g0 2/2", r.passes());
    EXPECT_EQ("-", r.first());
    EXPECT_TRUE(r.details.empty());
}

TEST(Sweep, EveryOnlineProcessorPassesAndEveryRecordIsAttributed) {
    e2e::Run r = e2e::sandbox(std::string(R"sh(
        $STAGE/bin/tolmk sweep --json $OUT/j --prom $OUT/m.prom --kmsg none -- -o count=2,size=16 > $OUT/table 2> $OUT/err
        echo "code=$?"
        ls -A /tmp
        ipcs -q | grep -c '^0x'
        leftovers
    )sh") + check_json + validate_json + check_prom);
    EXPECT_EQ((std::vector<std::string>{"code=0", "0"}), e2e::lines(r.out)) << r.file("err");
    std::vector<int> cpus = online_cpus();
    Table t = parse_table(r.file("table"));
    ASSERT_EQ(cpus.size(), t.rows.size()) << r.file("table");
    for (size_t i = 0; i < cpus.size(); ++i) {
        EXPECT_EQ(std::to_string(cpus[i]), t.rows[i].cpu());
        EXPECT_EQ(std::to_string(i + 1), t.rows[i].cells[1]);
        expect_good_row(t.rows[i]);
        EXPECT_EQ(good_check(cpus[i]), check_line(r.file("check"), cpus[i]));
        // Not a terminal: a line when it starts and when it ends, not one
        // per pass.
        std::vector<std::string> progress = progress_of(r.file("err"), cpus[i]);
        ASSERT_FALSE(progress.empty()) << r.file("err");
        EXPECT_EQ("cpu " + std::to_string(cpus[i]) + ": CUC 2/2 g0 2/2, exit 0", progress.back());
        EXPECT_LE(progress.size(), 3u) << r.file("err");
    }
    std::string n = std::to_string(cpus.size());
    EXPECT_EQ((std::vector<std::string>{n + " processors: " + n + " good, 0 fault, 0 not tested; " +
                                            std::to_string(14 * cpus.size()) + " records, 0 unattributed",
                                        "every processor passed"}),
              t.footer);
    std::vector<std::string> check = e2e::lines(r.file("check"));
    ASSERT_FALSE(check.empty()) << r.err;
    EXPECT_EQ("records " + std::to_string(14 * cpus.size()) + " unattributed 0 in_order True", check.front());
    EXPECT_EQ("summary exit=0 failing=[]", check.back());
    std::string prom = r.file("m.prom");
    for (int c : cpus) {
        std::string cpu = "{cpu=\"" + std::to_string(c) + "\"}";
        EXPECT_TRUE(has(prom, "zarvel_cpu_fault" + cpu + " 0\n")) << prom;
        EXPECT_TRUE(has(prom, "zarvel_cpu_tested" + cpu + " 1\n")) << prom;
        EXPECT_TRUE(has(prom, "zarvel_cpu_passes{cpu=\"" + std::to_string(c) + "\",subtest=\"CUC\"} 2\n"));
    }
    EXPECT_TRUE(has(prom, "# TYPE zarvel_sweep_last_run_timestamp_seconds gauge\n")) << prom;
    EXPECT_TRUE(has(prom, "zarvel_sweep_exit_status 0\n")) << prom;
}

TEST(Sweep, InjectedFaultFailsThatProcessorOnlyWithItsOffsetAndBit) {
    const int bad = e2e::last_online_cpu();
    char nn[16];
    snprintf(nn, sizeof nn, "%02d", bad);
    const std::string work = std::string("/tmp/zarvel.") + nn + ".";
    // The pattern's byte at offset 1000: counter value 500 in host order.
    uint16_t counter = 500;
    unsigned char bytes[2];
    memcpy(bytes, &counter, 2);
    const unsigned expected = bytes[0], actual = expected ^ 8;
    char values[96];
    snprintf(values, sizeof values, "offset 1000 (0x3e8): expected 0x%02x, actual 0x%02x, flipped 0x08", expected,
             actual);

    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "--keep" : "work files removed");
        e2e::Run r = e2e::sandbox(flip_uncompress(std::to_string(bad)) + "$STAGE/bin/tolmk sweep " +
                                  (keep ? "--keep " : "") + R"sh(--json $OUT/j --prom $OUT/m.prom --kmsg none -- -o count=2,size=16 > $OUT/table 2> $OUT/err
            echo "code=$?"
            ls -A /tmp
        )sh" + check_json + validate_json + check_prom);
        std::vector<std::string> left = {"code=1", ".stubs"};
        if (keep)
            for (const char* f : {"C", "P", "U", "Z"}) left.push_back(std::string("zarvel.") + nn + "." + f);
        EXPECT_EQ(left, e2e::lines(r.out)) << r.file("err");

        Table t = parse_table(r.file("table"));
        std::vector<int> cpus = online_cpus();
        ASSERT_EQ(cpus.size(), t.rows.size()) << r.file("table");
        for (size_t i = 0; i + 1 < cpus.size(); ++i) expect_good_row(t.rows[i]);
        const Row& row = t.rows.back();
        EXPECT_EQ(std::to_string(bad), row.cpu());
        EXPECT_EQ("fault", row.cls());
        EXPECT_EQ(cpus.size() == 1 ? "data error" : "data error", row.verdict());
        EXPECT_EQ("1", row.exit());
        EXPECT_EQ("CUC data difference", row.meaning());
        EXPECT_EQ("CUC 1/2", row.passes());
        EXPECT_EQ("\"Data error in pass 1 on cpu-unit" + std::to_string(bad) +
                      ": the data read back differs from the data written.\"",
                  row.first());
        std::vector<std::string> details = {
            "fault: CUC data difference",
            "miscompare: 1 differing byte in " + work + "C, flipped bits 0x08 (bit 3)", std::string("  ") + values};
        if (keep) details.push_back("kept: " + work + "P " + work + "Z " + work + "U " + work + "C");
        EXPECT_EQ(details, row.details) << r.file("table");
        ASSERT_FALSE(t.footer.empty());
        EXPECT_EQ("faulty processors: " + std::to_string(bad) + " (data error)", t.footer.back());

        std::string check = r.file("check");
        for (size_t i = 0; i + 1 < cpus.size(); ++i) EXPECT_EQ(good_check(cpus[i]), check_line(check, cpus[i]));
        EXPECT_EQ("cpu " + std::to_string(bad) +
                      ": fault exit=1 count=10 same=True wrong=0 passes=CUC 1/2 first=\"Data error in pass 1 on "
                      "cpu-unit" + std::to_string(bad) +
                      ": the data read back differs from the data written.\" miscompare=1 1000:" +
                      std::to_string(expected) + ":" + std::to_string(actual) +
                      " 8 ends=\"Started.\" ... \"Subtests finished.\"",
                  check_line(check, bad));
        EXPECT_TRUE(has(check, "summary exit=1 failing=[" + std::to_string(bad) + "]")) << check;
        std::string prom = r.file("m.prom");
        EXPECT_TRUE(has(prom, "zarvel_cpu_fault{cpu=\"" + std::to_string(bad) + "\"} 1\n")) << prom;
        EXPECT_TRUE(has(prom, "zarvel_sweep_exit_status 1\n")) << prom;
    }
}

TEST(Sweep, InterruptStopsTheRunningInstanceAndReportsWhatRan) {
    // One at a time: processor 0 passes, the last one blocks in its
    // uncompress until the interrupt, and 65535 is never started.
    const int last = e2e::last_online_cpu();
    const std::string cpus = (last == 0 ? std::string("0") : "0," + std::to_string(last)) + ",65535";
    e2e::Run r = e2e::sandbox(with_cpu(R"sh(
        mkdir -p $STUBS; mkfifo $STUBS/ready $STUBS/hold
        stub_tool /usr/bin/uncompress 'cpus=$(awk "/^Cpus_allowed_list/ {print \$2}" /proc/self/status)
[ "$cpus" = CPU ] || exec /mnt/.stubs/uncompress.real "$@"
echo ready > /mnt/.stubs/ready
read < /mnt/.stubs/hold'
)sh", last) + "$STAGE/bin/tolmk sweep --serial --kmsg none --cpus " + cpus + R"sh( --json $OUT/j -- -o count=2,size=16 > $OUT/table 2> $OUT/err &
        pid=$!
        read x < $STUBS/ready
        kill -INT $pid
        wait $pid
        echo "code=$?"
        rm $STUBS/ready $STUBS/hold
        ls -A /tmp
        ipcs -q | grep -c '^0x'
        leftovers
    )sh" + validate_json);
    EXPECT_EQ((std::vector<std::string>{"code=130", ".stubs", "0"}), e2e::lines(r.out)) << r.file("err");
    EXPECT_TRUE(has(r.file("err"), "tolmk: SIGINT: passed on to 1 running instance; no more are started"))
        << r.file("err");
    Table t = parse_table(r.file("table"));
    ASSERT_EQ(last == 0 ? 2u : 3u, t.rows.size()) << r.file("table");
    if (last != 0) expect_good_row(t.rows[0]);
    const Row& stopped = t.rows[t.rows.size() - 2];
    EXPECT_EQ(std::to_string(last), stopped.cpu());
    EXPECT_EQ("not tested", stopped.cls());
    EXPECT_EQ("98", stopped.exit());
    EXPECT_EQ("stopped by SIGHUP or SIGINT", stopped.meaning());
    EXPECT_EQ("CUC 0/2", stopped.passes());
    EXPECT_EQ((std::vector<std::string>{"65535", std::to_string(t.rows.size()), "not tested", "not tested", "0", "-",
                                        "not started: the sweep was interrupted", "-", "-"}),
              t.rows.back().cells);
    ASSERT_EQ(2u, t.footer.size());
    EXPECT_TRUE(has(t.footer[0], "; interrupted")) << t.footer[0];
    EXPECT_EQ("not tested: " + std::to_string(last) + ", 65535", t.footer[1]);
    EXPECT_TRUE(has(r.file("j"), "\"interrupted\":true,\"signal\":\"SIGINT\",\"exit\":130")) << r.file("j");
}

TEST(Sweep, RecordsThatNameNoInstanceAreCountedAndAnyBytesGiveValidJson) {
    // A stand-in for zarvel, named "fake", that sends lines of its own: one
    // for its instance, a plain line, a line of an instance the sweep did
    // not start, and an ERROR with control and non-UTF-8 bytes.
    e2e::Run r = e2e::sandbox(std::string(R"sh(
        mkdir /tmp/bin
        cat > /tmp/bin/fake <<'EOS'
#!/bin/bash
# -s -v -i N -w K -o dev=cpu-unit<n>
k=$6 n=${8#dev=cpu-unit}
head="01/02/03 04:05:06 fake.$k(P$n) cpu-unit$n"
exec $BUILD/tools/tolmk/tolmk-testclient -s \
  send 7 "ZEPHtolm.fake.CUC.3 $head VERBOSE: Running 4 passes" \
  send 6 "plain console text" \
  send 4 "ZEPHtolm.fake.0 stamp fake.99 dev INFO: of another instance" \
  send 2 "ZEPHtolm.fake.CUC.6001 $head ERROR: "$'bytes \x01\xff "q" \\ \xc3\xa9 \x1b[2J\n' \
  exit 1
EOS
        chmod 755 /tmp/bin/fake
        $STAGE/bin/tolmk sweep --cpus 0 --kmsg none --zarvel /tmp/bin/fake --json $OUT/j > $OUT/table 2> $OUT/err
        echo "code=$?"
        python3 - "$OUT/j" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding='utf-8'):
    o = json.loads(line)
    if o['kind'] == 'record':
        print(o['processor'], o['instance'], o['type'], o['type_name'], o['id'], o['subtest'], o['time'],
              o['time_utc'] is not None, ascii(o['text']))
    elif o['kind'] == 'verdict':
        print(o['class'], o['verdict'], o['exit'], o['meaning'], ascii(o['first_error']), o['miscompare'], o['note'])
    elif o['kind'] == 'summary':
        print(o['records'], o['unattributed'], o['exit'], o['failing'])
PY
    )sh") + validate_json);
    EXPECT_EQ((std::vector<std::string>{
                  "code=1",
                  "0 1 7 VERBOSE 3 CUC 01/02/03 04:05:06 True 'Running 4 passes'",
                  "None None 6 CONSOLE None None None False 'plain console text'",
                  "None None 4 INFO None None None False 'ZEPHtolm.fake.0 stamp fake.99 dev INFO: of another "
                  "instance'",
                  "0 1 2 ERROR 6001 CUC 01/02/03 04:05:06 True 'bytes \\x01\\ufffd \"q\" \\\\ \\xe9 \\x1b[2J'",
                  "fault data error 1 CUC data difference 'bytes \\x01\\ufffd \"q\" \\\\ \\xe9 \\x1b[2J' None no "
                  "comparison listing: /tmp/fake.00.C: No such file or directory",
                  "4 2 1 [0]",
              }),
              e2e::lines(r.out))
        << r.file("err");
    Table t = parse_table(r.file("table"));
    ASSERT_EQ(1u, t.rows.size()) << r.file("table");
    EXPECT_EQ("CUC 0/4", t.rows[0].passes());
    // In the table the text is escaped as tolmk prints records.
    EXPECT_EQ("bytes \\001\\377 \"q\" \\\\ \\303\\251 \\033[2J", t.rows[0].first());
    EXPECT_EQ((std::vector<std::string>{"fault: CUC data difference",
                                        "no comparison listing: /tmp/fake.00.C: No such file or directory"}),
              t.rows[0].details);
    ASSERT_FALSE(t.footer.empty());
    EXPECT_EQ("1 processor: 0 good, 1 fault, 0 not tested; 4 records, 2 unattributed", t.footer[0]);
}

TEST(Sweep, PathsTheCallerNamesKeepTheirMeaningInItsSandbox) {
    // The instances get a /tmp of their own; what the caller named under
    // its /tmp, relative names included, is still what it meant: the
    // program and its texts in a copy of the tree, the JSON lines by a
    // relative name, the metrics and the kernel log, and the work files
    // retain=save keeps.
    e2e::Run r = e2e::sandbox(R"sh(
        cp -a $STAGE /tmp/tree
        : > /tmp/kmsg
        cd /tmp
        $STAGE/bin/tolmk sweep --cpus 0 --zarvel /tmp/tree/bin/zarvel --json j --prom /tmp/m.prom --kmsg /tmp/kmsg -- -o count=1,size=16,retain=save > $OUT/table 2> $OUT/err
        echo "code=$?"
        ls -A /tmp
        python3 - /tmp/j <<'PY'
import json, sys
for line in open(sys.argv[1], encoding='utf-8'):
    o = json.loads(line)
    if o['kind'] == 'header':
        print(o['program'], o['kmsg'], o['sandbox'])
    elif o['kind'] == 'record' and o['record'] == 1:
        print(o['text'])
    elif o['kind'] == 'verdict':
        print(o['class'], ' '.join(o['kept_files']))
PY
        grep 'zarvel_sweep_sandbox{kind="private"}' /tmp/m.prom
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=0", "j", "kmsg", "m.prom", "tree", "zarvel.00.C", "zarvel.00.P",
                                        "zarvel.00.U", "zarvel.00.Z", "/tmp/tree/bin/zarvel /tmp/kmsg private",
                                        "\"Started.\"",
                                        "good /tmp/zarvel.00.P /tmp/zarvel.00.Z /tmp/zarvel.00.U /tmp/zarvel.00.C",
                                        "zarvel_sweep_sandbox{kind=\"private\"} 1"}),
              e2e::lines(r.out))
        << r.file("err");
}

TEST(Sweep, ARelativeProgramOutsideTmpNeedsNoBindOfTheCallersTmp) {
    // Only a program under the caller's /tmp is reached through a bind of
    // that /tmp; one named relatively from elsewhere runs as it is. (The
    // wrapper is named zarvel: the sweep knows its records by that name.)
    e2e::Run r = e2e::sandbox(R"sh(
        mkdir -p $OUT/w
        printf '#!/bin/sh\nls -A /tmp > %s/inside\nexec %s/bin/zarvel "$@"\n' $OUT $STAGE > $OUT/w/zarvel
        chmod +x $OUT/w/zarvel
        cd $OUT/w
        $STAGE/bin/tolmk sweep --cpus 0 --zarvel ./zarvel --json $OUT/j -- -o count=1,size=16 > /dev/null 2> $OUT/err
        echo "code=$?"
        grep -c caller-tmp $OUT/inside
        grep -o '"sandbox": *"[a-z]*"' $OUT/j | head -1
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=0", "0", "\"sandbox\":\"private\""}), e2e::lines(r.out)) << r.file("err");
}

TEST(Sweep, RefusedCommandLinesStartNothing) {
    struct Case {
        const char* args;
        int code;
        const char* says;
    } cases[] = {
        {"--cpus 3-1", 64, "--cpus: '3-1' in the processor list is not a processor"},
        {"-- -o count=2,dev=cpu-unit1", 64, "choose processors with --cpus, not dev="},
        {"-- -w 2", 64, "the sweep sets -i (instances) and -w (instance number) itself"},
        {"-- -o cont=5", 64, "tolmk: unknown sub-option \"cont\""},
        {"-- -o count=abc", 64, "tolmk: Invalid sub-option value: count=abc.\n"},
        {"-- -o size=16,retain=keep", 64, "tolmk: Invalid sub-option value: retain=keep.\n"},
        {"--duration 0", 64, "--duration wants seconds above 0"},
        {"--retest x", 64, "--retest wants a number of runs"},
        {"--bogus", 64, "unknown option --bogus"},
        {"--zarvel /nonexistent/zarvel", 127, "/nonexistent/zarvel is not an executable file"},
        {"--json /nonexistent/j", 125, "cannot create a new file beside /nonexistent/j"},
        {"--prom /nonexistent/m.prom", 125, "cannot create a new file beside /nonexistent/m.prom"},
        {"--kmsg /nonexistent/kmsg", 125, "cannot read /nonexistent/kmsg for the kernel-log watch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        e2e::Run r = e2e::sandbox(std::string("$STAGE/bin/tolmk sweep ") + c.args + R"sh(
            echo "code=$?"
            ls -A /tmp
            ipcs -q | grep -c '^0x'
        )sh");
        EXPECT_EQ((std::vector<std::string>{"code=" + std::to_string(c.code), "0"}), e2e::lines(r.out)) << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
    }
}

// A reader of --json - that goes away ends the sweep as a writer in a
// pipeline ends: the instance cleans up, nothing is said, the status is
// 128 + SIGPIPE, and nothing of the sweep is left. The first compress waits
// until the reader has gone, so that later lines meet a closed pipe (the
// release waits in the background: the sweep may have ended the instance
// before its compress began).
TEST(Sweep, AClosedJsonPipeEndsTheSweepQuietly) {
    e2e::Run r = e2e::sandbox(R"sh(
        mkdir -p /mnt/.stubs && mkfifo /mnt/.stubs/released
        stub_tool /usr/bin/compress '[ -e /mnt/.stubs/go ] || { read -r _ < /mnt/.stubs/released; touch /mnt/.stubs/go; }
exec /mnt/.stubs/compress.real "$@"'
        $STAGE/bin/tolmk sweep --json - --cpus 0 --kmsg none -- -o count=3,size=16 2> $OUT/err |
            { head -n 2 > $OUT/head; exec 0<&-; echo go > /mnt/.stubs/released & }
        echo "code=${PIPESTATUS[0]}"
        ls -A /tmp | grep -v -e '^\.stubs$'
        ipcs -q | grep -c '^0x'
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=141", "0"}), e2e::lines(r.out)) << r.err;
    // The start line came before the reader went; nothing after it.
    EXPECT_EQ("cpu 0: running\n", r.file("err"));
    EXPECT_EQ(2u, e2e::lines(r.file("head")).size()) << r.file("head");
}

// Output that cannot be written is said with its cause: a closed pipe is
// a broken pipe, not an input/output error. The test's compress waits until
// the reader has gone.
TEST(Sweep, AClosedTablePipeIsSaidAsSuch) {
    e2e::Run r = e2e::sandbox(R"sh(
        mkdir -p /mnt/.stubs && mkfifo /mnt/.stubs/released
        stub_tool /usr/bin/compress 'read -r _ < /mnt/.stubs/released; exec /mnt/.stubs/compress.real "$@"'
        $STAGE/bin/tolmk sweep -q --cpus 0 --kmsg none -- -o count=1,size=16 2> $OUT/err |
            { exec 0<&-; echo go > /mnt/.stubs/released; }
        echo "code=${PIPESTATUS[0]}"
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=125"}), e2e::lines(r.out)) << r.err;
    EXPECT_EQ("tolmk: cannot write the verdict table: Broken pipe\n", r.file("err"));
}

// In a log a long run shows that it goes on: a processor's line when it
// starts and when it ends, and between them a heartbeat line once nothing
// has been said for 30 s (the budget leaves 10 s of room past it).
TEST(Sweep, ALongRunInALogHasAHeartbeat) {
    e2e::Run r = e2e::sandbox(R"sh(
        $STAGE/bin/tolmk sweep --cpus 0 --duration 40 --kmsg none -- -o count=2,size=16,test=G0 2> $OUT/log > /dev/null
        echo "code=$?"
    )sh", e2e::Options{300});
    EXPECT_EQ((std::vector<std::string>{"code=0"}), e2e::lines(r.out)) << r.err;
    std::vector<std::string> log = e2e::lines(r.file("log"));
    ASSERT_GE(log.size(), 3u) << r.file("log");
    const std::regex end("cpu 0: round [0-9]+, g0 [0-9]+/[0-9]+, exit 0");
    EXPECT_EQ("cpu 0: round 1, running", log.front());
    EXPECT_TRUE(std::regex_match(log.back(), end)) << log.back();
    // Between them only heartbeats, and the end line once more when the
    // last records of its round came after it (it is then printed again,
    // complete).
    const std::regex beat("sweep: 0 of 1 ended, 1 running, [0-9]+ rounds? done, 0 processors failed; [0-9]+ s so far");
    size_t beats = 0;
    for (size_t i = 1; i + 1 < log.size(); ++i) {
        beats += std::regex_match(log[i], beat);
        EXPECT_TRUE(std::regex_match(log[i], beat) || (i + 2 == log.size() && std::regex_match(log[i], end)))
            << log[i];
    }
    EXPECT_GE(beats, 1u) << r.file("log");
}

TEST(Sweep, ProgressIsRedrawnInPlaceOnATerminalAndPlainWhereTermIsDumb) {
    // script gives the sweep a terminal on standard error (and output).
    e2e::Run r = e2e::sandbox(R"sh(
        export TERM=xterm
        script -qec "$STAGE/bin/tolmk sweep --cpus 0 --kmsg none -- -o count=2,size=16" /dev/null > $OUT/tty
        echo "code=$?"
        TERM=dumb script -qec "$STAGE/bin/tolmk sweep --cpus 0 --kmsg none -- -o count=2,size=16" /dev/null > $OUT/dumb
        echo "code=$?"
        script -qec "$STAGE/bin/tolmk sweep --quiet --cpus 0 --kmsg none -- -o count=2,size=16" /dev/null > $OUT/quiet
        echo "code=$?"
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=0", "code=0", "code=0"}), e2e::lines(r.out)) << r.err;
    std::string tty = r.file("tty");
    EXPECT_TRUE(has(tty, "\r\033[Kcpu 0: CUC 2/2 g0 2/2, exit 0\r\n")) << tty;
    EXPECT_TRUE(has(tty, "\033[1A")) << tty;  // back over the block to redraw it
    EXPECT_FALSE(has(tty, "cpu 0: waiting\r\ncpu 0: running")) << tty;  // no plain lines
    EXPECT_TRUE(has(tty, "every processor passed")) << tty;
    std::string dumb = r.file("dumb");
    EXPECT_FALSE(has(dumb, "\033")) << dumb;
    EXPECT_TRUE(has(dumb, "cpu 0: CUC 2/2 g0 2/2, exit 0\r\n")) << dumb;
    EXPECT_TRUE(has(dumb, "every processor passed")) << dumb;
    std::string quiet = r.file("quiet");
    EXPECT_FALSE(has(quiet, "cpu 0:")) << quiet;
    EXPECT_TRUE(has(quiet, "CPU  INST  CLASS")) << quiet;
}

}  // namespace

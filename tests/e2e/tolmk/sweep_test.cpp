// "tolmk sweep" end to end: real zarvel instances on the machine's
// processors, a tool that corrupts its output on one processor only, a
// processor that cannot be used, the JSON lines read back with python3's
// json module, and an interrupt in the middle.
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

using support::has;

// A row of the verdict table, with the detail lines below it.
struct Row {
    std::vector<std::string> cells;  // CPU INST VERDICT EXIT MEANING PASSES FIRST
    std::vector<std::string> details;
    const std::string& cpu() const { return cells[0]; }
    const std::string& verdict() const { return cells[2]; }
    const std::string& exit() const { return cells[3]; }
    const std::string& meaning() const { return cells[4]; }
    const std::string& passes() const { return cells[5]; }
    const std::string& first() const { return cells[6]; }
};

struct Table {
    std::vector<Row> rows;
    std::vector<std::string> footer;  // the lines after the blank one
};

Table parse_table(const std::string& out) {
    Table t;
    std::vector<std::string> lines = e2e::lines(out);
    size_t i = 0;
    if (lines.empty() || lines[0].rfind("CPU  ", 0) != 0) {
        ADD_FAILURE() << "no table header:\n" << out;
        return t;
    }
    static const std::regex gap(" {2,}");
    for (i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        if (lines[i].rfind("    ", 0) == 0) {
            if (!t.rows.empty()) t.rows.back().details.push_back(lines[i].substr(4));
            continue;
        }
        Row r;
        for (std::sregex_token_iterator it(lines[i].begin(), lines[i].end(), gap, -1), end; it != end; ++it)
            r.cells.push_back(*it);
        EXPECT_EQ(7u, r.cells.size()) << lines[i];
        r.cells.resize(7);
        t.rows.push_back(r);
    }
    for (++i; i < lines.size(); ++i) t.footer.push_back(lines[i]);
    return t;
}

std::vector<int> online_cpus() {
    std::ifstream in("/sys/devices/system/cpu/online");
    std::string s;
    in >> s;
    std::vector<int> v;
    std::stringstream items(s);
    for (std::string item; std::getline(items, item, ',');) {
        size_t dash = item.find('-');
        int a = std::stoi(item.substr(0, dash));
        int b = dash == std::string::npos ? a : std::stoi(item.substr(dash + 1));
        for (int c = a; c <= b; ++c) v.push_back(c);
    }
    return v;
}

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
        v['processor'], v['verdict'], v['exit'], len(mine), len(mine) == v['records'], wrong, passes,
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

// The last progress line of a processor on standard error.
std::string last_progress(const std::string& err, int cpu) {
    std::string last;
    for (const std::string& l : e2e::lines(err))
        if (l.rfind("cpu " + std::to_string(cpu) + ": ", 0) == 0) last = l;
    return last;
}

void expect_good_row(const Row& r) {
    SCOPED_TRACE("cpu " + r.cpu());
    EXPECT_EQ("good", r.verdict());
    EXPECT_EQ("0", r.exit());
    EXPECT_EQ("good", r.meaning());
    EXPECT_EQ("CUC 2/2 g0 2/2", r.passes());
    EXPECT_EQ("-", r.first());
    EXPECT_TRUE(r.details.empty());
}

TEST(Sweep, EveryOnlineProcessorPassesAndEveryRecordIsAttributed) {
    e2e::Run r = e2e::sandbox(std::string(R"sh(
        $STAGE/bin/tolmk sweep --json $OUT/j -- -o count=2,size=16 > $OUT/table 2> $OUT/err
        echo "code=$?"
        ls -A /tmp
        ipcs -q | grep -c '^0x'
        leftovers
    )sh") + check_json);
    EXPECT_EQ((std::vector<std::string>{"code=0", "0"}), e2e::lines(r.out)) << r.file("err");
    std::vector<int> cpus = online_cpus();
    Table t = parse_table(r.file("table"));
    ASSERT_EQ(cpus.size(), t.rows.size()) << r.file("table");
    for (size_t i = 0; i < cpus.size(); ++i) {
        EXPECT_EQ(std::to_string(cpus[i]), t.rows[i].cpu());
        EXPECT_EQ(std::to_string(i + 1), t.rows[i].cells[1]);
        expect_good_row(t.rows[i]);
        EXPECT_EQ(good_check(cpus[i]), check_line(r.file("check"), cpus[i]));
        EXPECT_EQ("cpu " + std::to_string(cpus[i]) + ": CUC 2/2 g0 2/2, exit 0", last_progress(r.file("err"), cpus[i]));
    }
    std::string n = std::to_string(cpus.size());
    EXPECT_EQ((std::vector<std::string>{n + " processors: " + n + " good, 0 data error, 0 fatal, 0 not run; " +
                                            std::to_string(14 * cpus.size()) + " records, 0 unattributed",
                                        "every processor passed"}),
              t.footer);
    std::vector<std::string> check = e2e::lines(r.file("check"));
    ASSERT_FALSE(check.empty()) << r.err;
    EXPECT_EQ("records " + std::to_string(14 * cpus.size()) + " unattributed 0 in_order True", check.front());
    EXPECT_EQ("summary exit=0 failing=[]", check.back());
}

// An uncompress that flips bit 3 of byte 1000 of its output, only when it
// runs bound to processor CPU.
const char* const flip_on_one_cpu = R"sh(
stub_tool /usr/bin/uncompress 'cpus=$(awk "/^Cpus_allowed_list/ {print \$2}" /proc/self/status)
[ "$cpus" = CPU ] || exec /tmp/.stubs/uncompress.real "$@"
f=/tmp/.stubs/u.$$
/tmp/.stubs/uncompress.real "$@" > $f || exit
b=$(od -An -tu1 -j 1000 -N1 $f)
printf "\\$(printf %03o $(( b ^ 8 )))" | dd of=$f bs=1 seek=1000 conv=notrunc 2>/dev/null
cat $f
rm -f $f'
)sh";

std::string with_cpu(std::string text, int cpu) {
    for (size_t at; (at = text.find("CPU")) != std::string::npos;) text.replace(at, 3, std::to_string(cpu));
    return text;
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
        e2e::Run r = e2e::sandbox(with_cpu(flip_on_one_cpu, bad) + "$STAGE/bin/tolmk sweep " +
                                  (keep ? "--keep " : "") + R"sh(--json $OUT/j -- -o count=2,size=16 > $OUT/table 2> $OUT/err
            echo "code=$?"
            ls -A /tmp
        )sh" + check_json);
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
        EXPECT_EQ("data error", row.verdict());
        EXPECT_EQ("1", row.exit());
        EXPECT_EQ("CUC data difference", row.meaning());
        EXPECT_EQ("CUC 1/2", row.passes());
        EXPECT_EQ("\"Data error in pass 1 on cpu-unit" + std::to_string(bad) +
                      ": the data read back differs from the data written.\"",
                  row.first());
        std::vector<std::string> details = {
            "miscompare: 1 differing byte in " + work + "C, flipped bits 0x08 (bit 3)", std::string("  ") + values};
        if (keep) details.push_back("kept: " + work + "P " + work + "Z " + work + "U " + work + "C");
        EXPECT_EQ(details, row.details) << r.file("table");
        ASSERT_FALSE(t.footer.empty());
        EXPECT_EQ("failing processors: " + std::to_string(bad) + " (data error)", t.footer.back());

        std::string check = r.file("check");
        for (size_t i = 0; i + 1 < cpus.size(); ++i) EXPECT_EQ(good_check(cpus[i]), check_line(check, cpus[i]));
        EXPECT_EQ("cpu " + std::to_string(bad) +
                      ": data error exit=1 count=10 same=True wrong=0 passes=CUC 1/2 first=\"Data error in pass 1 on "
                      "cpu-unit" + std::to_string(bad) +
                      ": the data read back differs from the data written.\" miscompare=1 1000:" +
                      std::to_string(expected) + ":" + std::to_string(actual) +
                      " 8 ends=\"Started.\" ... \"Subtests finished.\"",
                  check_line(check, bad));
        EXPECT_TRUE(has(check, "summary exit=1 failing=[" + std::to_string(bad) + "]")) << check;
    }
}

TEST(Sweep, ProcessorThatCannotBeUsedGetsAFatalRowWhileTheOthersComplete) {
    e2e::Run r = e2e::sandbox(std::string(R"sh(
        $STAGE/bin/tolmk sweep --cpus 0,65535 --json $OUT/j -- -o count=2,size=16 > $OUT/table 2> $OUT/err
        echo "code=$?"
        ls -A /tmp
    )sh") + check_json);
    EXPECT_EQ((std::vector<std::string>{"code=2"}), e2e::lines(r.out)) << r.file("err");
    Table t = parse_table(r.file("table"));
    ASSERT_EQ(2u, t.rows.size()) << r.file("table");
    expect_good_row(t.rows[0]);
    const Row& row = t.rows[1];
    EXPECT_EQ((std::vector<std::string>{"65535", "2", "fatal", "5", "processor refused, or not bound", "-",
                                        "\"Cannot run bound to processor 65535: Invalid argument.\""}),
              row.cells);
    ASSERT_FALSE(t.footer.empty());
    EXPECT_EQ("failing processors: 65535 (fatal)", t.footer.back());
    std::string check = r.file("check");
    EXPECT_EQ(good_check(0), check_line(check, 0));
    EXPECT_EQ("cpu 65535: fatal exit=5 count=3 same=True wrong=0 passes=- first=\"Cannot run bound to processor "
              "65535: Invalid argument.\" miscompare=- ends=\"Started.\" ... \"Cannot run bound to processor 65535: "
              "Invalid argument.\"",
              check_line(check, 65535));
    EXPECT_TRUE(has(check, "summary exit=2 failing=[65535]")) << check;
}

TEST(Sweep, InterruptStopsTheRunningInstanceAndReportsWhatRan) {
    // One at a time: processor 0 passes, the last one blocks in its
    // uncompress until the interrupt, and 65535 is never started.
    const int last = e2e::last_online_cpu();
    const std::string cpus = (last == 0 ? std::string("0") : "0," + std::to_string(last)) + ",65535";
    e2e::Run r = e2e::sandbox(with_cpu(R"sh(
        mkfifo /tmp/ready /tmp/hold
        stub_tool /usr/bin/uncompress 'cpus=$(awk "/^Cpus_allowed_list/ {print \$2}" /proc/self/status)
[ "$cpus" = CPU ] || exec /tmp/.stubs/uncompress.real "$@"
echo ready > /tmp/ready
read < /tmp/hold'
)sh", last) + "$STAGE/bin/tolmk sweep --serial --cpus " + cpus + R"sh( --json $OUT/j -- -o count=2,size=16 > $OUT/table 2> $OUT/err &
        pid=$!
        read x < /tmp/ready
        kill -INT $pid
        wait $pid
        echo "code=$?"
        rm /tmp/ready /tmp/hold
        ls -A /tmp
        ipcs -q | grep -c '^0x'
        leftovers
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=130", ".stubs", "0"}), e2e::lines(r.out)) << r.file("err");
    EXPECT_TRUE(has(r.file("err"), "tolmk: SIGINT: passed on to 1 running instance; no more are started"))
        << r.file("err");
    Table t = parse_table(r.file("table"));
    ASSERT_EQ(last == 0 ? 2u : 3u, t.rows.size()) << r.file("table");
    if (last != 0) expect_good_row(t.rows[0]);
    const Row& stopped = t.rows[t.rows.size() - 2];
    EXPECT_EQ(std::to_string(last), stopped.cpu());
    EXPECT_EQ("fatal", stopped.verdict());
    EXPECT_EQ("98", stopped.exit());
    EXPECT_EQ("stopped by SIGHUP or SIGINT", stopped.meaning());
    EXPECT_EQ("CUC 0/2", stopped.passes());
    EXPECT_EQ((std::vector<std::string>{"65535", std::to_string(t.rows.size()), "not run", "-", "not started", "-",
                                        "-"}),
              t.rows.back().cells);
    ASSERT_EQ(2u, t.footer.size());
    EXPECT_TRUE(has(t.footer[0], "; interrupted")) << t.footer[0];
    EXPECT_EQ("failing processors: " + std::to_string(last) + " (fatal), 65535 (not run)", t.footer[1]);
    EXPECT_TRUE(has(r.file("j"), "\"interrupted\":true,\"exit\":130")) << r.file("j");
}

TEST(Sweep, RecordsThatNameNoInstanceAreCountedAndAnyBytesGiveValidJson) {
    // A stand-in for zarvel, named "fake", that sends lines of its own: one
    // for its instance, a plain line, a line of an instance the sweep did
    // not start, and an ERROR with control and non-UTF-8 bytes.
    e2e::Run r = e2e::sandbox(R"sh(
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
        $STAGE/bin/tolmk sweep --cpus 0 --zarvel /tmp/bin/fake --json $OUT/j > $OUT/table 2> $OUT/err
        echo "code=$?"
        python3 - "$OUT/j" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding='utf-8'):
    o = json.loads(line)
    if o['kind'] == 'record':
        print(o['processor'], o['instance'], o['type'], o['type_name'], o['id'], o['subtest'], o['time'],
              ascii(o['text']))
    elif o['kind'] == 'verdict':
        print(o['verdict'], o['exit'], o['meaning'], ascii(o['first_error']), o['miscompare'], o['note'])
    else:
        print(o['records'], o['unattributed'], o['exit'], o['failing'])
PY
    )sh");
    EXPECT_EQ((std::vector<std::string>{
                  "code=1",
                  "0 1 7 VERBOSE 3 CUC 01/02/03 04:05:06 'Running 4 passes'",
                  "None None 6 CONSOLE None None None 'plain console text'",
                  "None None 4 INFO None None None 'ZEPHtolm.fake.0 stamp fake.99 dev INFO: of another instance'",
                  "0 1 2 ERROR 6001 CUC 01/02/03 04:05:06 'bytes \\x01\\ufffd \"q\" \\\\ \\xe9 \\x1b[2J'",
                  "data error 1 CUC data difference 'bytes \\x01\\ufffd \"q\" \\\\ \\xe9 \\x1b[2J' None no "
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
    EXPECT_EQ((std::vector<std::string>{"no comparison listing: /tmp/fake.00.C: No such file or directory"}),
              t.rows[0].details);
    ASSERT_FALSE(t.footer.empty());
    EXPECT_EQ("1 processor: 0 good, 1 data error, 0 fatal, 0 not run; 4 records, 2 unattributed", t.footer[0]);
}

TEST(Sweep, RefusedCommandLinesStartNothing) {
    struct Case {
        const char* args;
        int code;
        const char* says;
    } cases[] = {
        {"--cpus 3-1", 2, "--cpus: '3-1' in the processor list is not a processor"},
        {"-- -o count=2,dev=cpu-unit1", 2, "choose processors with --cpus, not dev="},
        {"-- -w 2", 2, "the sweep sets -i (instances) and -w (instance number) itself"},
        {"--zarvel /nonexistent/zarvel", 127, "/nonexistent/zarvel is not an executable file"},
        {"--json /nonexistent/j", 125, "cannot open /nonexistent/j for the JSON lines"},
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

TEST(Sweep, ProgressIsRedrawnInPlaceOnATerminal) {
    // script gives the sweep a terminal on standard error (and output).
    e2e::Run r = e2e::sandbox(R"sh(
        script -qec "$STAGE/bin/tolmk sweep --cpus 0 -- -o count=2,size=16" /dev/null > $OUT/tty
        echo "code=$?"
    )sh");
    EXPECT_EQ((std::vector<std::string>{"code=0"}), e2e::lines(r.out)) << r.err;
    std::string tty = r.file("tty");
    EXPECT_TRUE(has(tty, "\r\033[Kcpu 0: CUC 2/2 g0 2/2, exit 0\r\n")) << tty;
    EXPECT_TRUE(has(tty, "\033[1A")) << tty;  // back over the block to redraw it
    EXPECT_FALSE(has(tty, "cpu 0: waiting\r\ncpu 0: running")) << tty;  // no plain lines
    EXPECT_TRUE(has(tty, "every processor passed")) << tty;
}

}  // namespace

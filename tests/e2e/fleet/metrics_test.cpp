// The metrics as Prometheus gets them: a real prometheus-node-exporter on
// the sandbox's own loopback serves the file a real sweep wrote through the
// health check, and promtool lints the project's series. The units pass
// systemd-analyze, and the alerting rules promtool.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "fleet_support.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Series and their values from a text exposition, comments left out.
std::map<std::string, std::string> series_of(const std::string& text) {
    std::map<std::string, std::string> m;
    for (const std::string& line : e2e::lines(text)) {
        if (line.empty() || line[0] == '#') continue;
        size_t sp = line.rfind(' ');
        m[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return m;
}

TEST(NodeExporter, ServesTheSweepsSeriesAndPromtoolPassesThem) {
    FLEET_NEEDS_SWEEP();
    const std::string last = std::to_string(e2e::last_online_cpu());
    std::string script = R"sh(
set -u
unshare --net -- bash -c '
set -u
ip link set lo up
stub_tool /usr/bin/uncompress "cpus=\$(awk \"/^Cpus_allowed_list/ {print \\\$2}\" /proc/self/status)
[ \"\$cpus\" = LAST ] || exec /mnt/.stubs/uncompress.real \"\$@\"
exec /mnt/.stubs/uncompress.real \"\$@\" | tr a b"
mount -t tmpfs -o mode=755 tmpfs /var/lib
mkdir -m 755 /tmp/textfile /tmp/hc
echo SYSLOG=no > /tmp/hc/conf
# The lock in the private /tmp of the sandbox, never in the /run of the host.
echo LOCK_FILE=/tmp/hc/lock >> /tmp/hc/conf
"$STAGE/bin/zarvel-healthcheck" --config /tmp/hc/conf --cpus 0,LAST --duration 1 --prom /tmp/textfile/zarvel.prom -- -o count=2,size=16 \
    > /dev/null 2> $OUT/hc.err
echo $? > $OUT/hc.rc
cp /tmp/textfile/zarvel.prom $OUT/file.prom
prometheus-node-exporter --web.listen-address=127.0.0.1:19100 --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory=/tmp/textfile 2> $OUT/exporter.log &
exporter=$!
python3 - > $OUT/scrape <<EOF
import time, urllib.request
end = time.monotonic() + 20
while True:
    try:
        print(urllib.request.urlopen("http://127.0.0.1:19100/metrics", timeout=5).read().decode(), end="")
        break
    except OSError:
        if time.monotonic() > end: raise
        time.sleep(0.1)
EOF
kill $exporter; wait $exporter
grep -E "^(# (HELP|TYPE) )?zarvel_" $OUT/scrape > $OUT/ours
promtool check metrics < $OUT/ours > $OUT/lint 2>&1; echo $? > $OUT/lint.rc
promtool check metrics < $OUT/file.prom > $OUT/lint.file 2>&1; echo $? >> $OUT/lint.rc
'
)sh";
    for (size_t at; (at = script.find("LAST")) != std::string::npos;) script.replace(at, 4, last);
    e2e::Run r = e2e::sandbox(script);
    ASSERT_EQ(0, r.code) << r.err;
    ASSERT_EQ("1\n", r.file("hc.rc")) << r.file("hc.err");

    auto scraped = series_of(r.file("scrape"));
    ASSERT_FALSE(scraped.empty()) << r.file("exporter.log");
    EXPECT_EQ("0", scraped["node_textfile_scrape_error"]) << r.file("exporter.log");
    const std::map<std::string, std::string> expected = {
        {"zarvel_cpu_fault{cpu=\"0\"}", "0"},    {"zarvel_cpu_fault{cpu=\"" + last + "\"}", "1"},
        {"zarvel_cpu_tested{cpu=\"0\"}", "1"},   {"zarvel_cpu_tested{cpu=\"" + last + "\"}", "1"},
        {"zarvel_healthcheck_exit_code", "1"},
    };
    for (const auto& [name, value] : expected) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(scraped.count(name)) << r.file("ours");
        EXPECT_EQ(value, scraped[name]);
    }
    for (const char* name : {"zarvel_sweep_last_run_timestamp_seconds", "zarvel_sweep_duration_seconds"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(scraped.count(name)) << r.file("ours");
        EXPECT_GT(std::stod(scraped[name]), 0.0);
    }
    // Where the sweep ran, as the sweep's own metrics say it: one kind is 1.
    const std::string priv = "zarvel_sweep_sandbox{kind=\"private\"}", host = "zarvel_sweep_sandbox{kind=\"host\"}";
    ASSERT_TRUE(scraped.count(priv) && scraped.count(host)) << r.file("ours");
    EXPECT_EQ(1, std::stoi(scraped[priv]) + std::stoi(scraped[host])) << r.file("ours");
    // Every series of the file reached the scrape with its value: none
    // dropped as a repeat (the exporter writes numbers in a form of its own).
    for (const auto& [name, value] : series_of(r.file("file.prom"))) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(scraped.count(name));
        EXPECT_EQ(std::stod(value), std::stod(scraped[name]));
    }
    // promtool: nothing to say about the project's series, scraped or as
    // written.
    EXPECT_EQ("0\n0\n", r.file("lint.rc")) << r.file("lint") << r.file("lint.file");
    EXPECT_EQ("", r.file("lint") + r.file("lint.file"));
}

TEST(Units, PassSystemdAnalyzeVerify) {
    // The staged units name the staged program by its absolute path on the
    // host; in the sandbox the tree is under $STAGE (the host path may lie
    // under the sandbox's own /tmp), so the copies verified name that one.
    e2e::Run r = e2e::sandbox("mkdir /tmp/units\n"
                              "for u in zarvel-healthcheck.service zarvel-healthcheck.timer; do\n"
                              "  sed 's#" + e2e::stage_dir() + "#'\"$STAGE\"'#' \"$STAGE/lib/systemd/system/$u\" > /tmp/units/$u\n"
                              "done\n"
                              "MANPATH=$STAGE/share/man systemd-analyze verify /tmp/units/zarvel-healthcheck.service "
                              "/tmp/units/zarvel-healthcheck.timer > $OUT/verify 2>&1; echo $? > $OUT/rc\n"
                              "grep '^ExecStart=' \"$STAGE/lib/systemd/system/zarvel-healthcheck.service\" > $OUT/exec\n"
                              "exit 0");
    EXPECT_EQ("0\n", r.file("rc")) << r.file("verify");
    EXPECT_EQ("", r.file("verify"));
    EXPECT_EQ("ExecStart=" + e2e::stage_dir() + "/bin/zarvel-healthcheck --idle-sweep --when-due --prom "
              "/var/lib/prometheus/node-exporter/zarvel.prom\n",
              r.file("exec"));
}

// The service is hardened as far as the work allows: systemd's own measure
// of its exposure at most 5.0, and each capability it keeps said in a
// comment of the unit.
TEST(Units, ServiceExposureIsAtMostFive) {
    e2e::Run r = e2e::sandbox("sed 's#" + e2e::stage_dir() + "#'\"$STAGE\"'#' "
                              "\"$STAGE/lib/systemd/system/zarvel-healthcheck.service\" > /tmp/zarvel-healthcheck.service\n"
                              "systemd-analyze security --offline=yes /tmp/zarvel-healthcheck.service > $OUT/security 2>&1\n"
                              "echo $? > $OUT/rc\n"
                              "cp /tmp/zarvel-healthcheck.service $OUT/unit\nexit 0");
    ASSERT_EQ("0\n", r.file("rc")) << r.file("security");
    const std::string text = r.file("security");
    const std::string mark = "Overall exposure level for zarvel-healthcheck.service: ";
    size_t at = text.find(mark);
    ASSERT_NE(std::string::npos, at) << text;
    EXPECT_LE(std::stod(text.substr(at + mark.size())), 5.0) << text;
    // Every capability the unit keeps has its line in the comment above.
    const std::string unit = r.file("unit");
    size_t line = unit.find("\nCapabilityBoundingSet=");
    ASSERT_NE(std::string::npos, line) << unit;
    std::string kept = unit.substr(line + 23, unit.find('\n', line + 1) - line - 23);
    for (size_t b = 0; b < kept.size();) {
        size_t e = kept.find(' ', b);
        std::string cap = kept.substr(b, e == std::string::npos ? std::string::npos : e - b);
        SCOPED_TRACE(cap);
        EXPECT_NE(std::string::npos, unit.substr(0, line).find("#   " + cap + "  ")) << unit;
        b = e == std::string::npos ? kept.size() : e + 1;
    }
}

TEST(Examples, AlertingRulesPassPromtool) {
    e2e::Run r = e2e::sandbox("promtool check rules \"$STAGE/share/doc/zarvel/examples/zarvel-rules.yml\"");
    EXPECT_EQ(0, r.code) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "SUCCESS: 4 rules found")) << r.out;
}

// The rules against the series as the health check keeps them: a fault
// fires and resolves after repair, staleness fires when sweeps stop, runs
// that swept nothing change no alert (zarvel-rules.test.yml).
TEST(Examples, AlertingRulesPassTheirPromtoolTests) {
    e2e::Run r = e2e::sandbox("cd \"$STAGE/share/doc/zarvel/examples\" && promtool test rules zarvel-rules.test.yml");
    EXPECT_EQ(0, r.code) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "SUCCESS")) << r.out << r.err;
}

}  // namespace

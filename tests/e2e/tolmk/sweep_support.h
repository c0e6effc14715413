// What the sweep's end-to-end cases share: the verdict table read back
// into rows, the machine's online processors, tool wrappers that misbehave
// only when bound to one processor, and the checks of the JSON lines and
// the metrics file.
#ifndef E2E_SWEEP_SUPPORT_H
#define E2E_SWEEP_SUPPORT_H

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace sweep_e2e {

using support::has;

// A row of the verdict table, with the detail lines below it.
struct Row {
    std::vector<std::string> cells;  // CPU INST CLASS VERDICT ROUNDS EXIT MEANING PASSES FIRST
    std::vector<std::string> details;
    const std::string& cpu() const { return cells[0]; }
    const std::string& cls() const { return cells[2]; }
    const std::string& verdict() const { return cells[3]; }
    const std::string& rounds() const { return cells[4]; }
    const std::string& exit() const { return cells[5]; }
    const std::string& meaning() const { return cells[6]; }
    const std::string& passes() const { return cells[7]; }
    const std::string& first() const { return cells[8]; }
};

struct Table {
    std::vector<Row> rows;
    std::vector<std::string> footer;  // the lines after the blank one
    const Row* cpu(int n) const {
        for (const Row& r : rows)
            if (r.cpu() == std::to_string(n)) return &r;
        return nullptr;
    }
};

constexpr size_t columns = 9;

inline Table parse_table(const std::string& out) {
    Table t;
    std::vector<std::string> lines = e2e::lines(out);
    size_t i = 0;
    // Progress or diagnostics may come first when the table shares a stream.
    static const std::regex head("^CPU +INST +CLASS +VERDICT ");
    while (i < lines.size() && !std::regex_search(lines[i], head)) ++i;
    if (i == lines.size()) {
        ADD_FAILURE() << "no table header:\n" << out;
        return t;
    }
    static const std::regex gap(" {2,}");
    for (++i; i < lines.size() && !lines[i].empty(); ++i) {
        if (lines[i].rfind("    ", 0) == 0) {
            if (!t.rows.empty()) t.rows.back().details.push_back(lines[i].substr(4));
            continue;
        }
        Row r;
        std::string rest = lines[i];
        std::smatch m;
        while (r.cells.size() + 1 < columns && std::regex_search(rest, m, gap)) {
            r.cells.push_back(rest.substr(0, static_cast<size_t>(m.position(0))));
            rest = m.suffix();
        }
        r.cells.push_back(rest);
        EXPECT_EQ(columns, r.cells.size()) << lines[i];
        r.cells.resize(columns);
        t.rows.push_back(r);
    }
    for (++i; i < lines.size(); ++i) t.footer.push_back(lines[i]);
    return t;
}

inline std::vector<int> online_cpus() {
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

inline std::string with_cpu(std::string text, int cpu) {
    for (size_t at; (at = text.find("CPU")) != std::string::npos;) text.replace(at, 3, std::to_string(cpu));
    return text;
}

// The processor the wrapper runs on: its affinity, which zarvel sets to
// exactly one processor before it starts a tool.
inline const char* const bound_cpu = R"(cpus=$(awk "/^Cpus_allowed_list/ {print \$2}" /proc/self/status))";

// An uncompress that flips bit 3 of byte 1000 of its output, only when it
// runs bound to processor CPU (with_cpu fills it in); ALL for every one.
inline std::string flip_uncompress(const std::string& which) {
    return std::string("stub_tool /usr/bin/uncompress '") + bound_cpu + "\n" +
           (which == "ALL" ? "" : "[ \"$cpus\" = " + which + " ] || exec /mnt/.stubs/uncompress.real \"$@\"\n") +
           R"sh(f=/mnt/.stubs/u.$$
/mnt/.stubs/uncompress.real "$@" > $f || exit
b=$(od -An -tu1 -j 1000 -N1 $f)
printf "\\$(printf %03o $(( b ^ 8 )))" | dd of=$f bs=1 seek=1000 conv=notrunc 2>/dev/null
cat $f
rm -f $f'
)sh";
}

// An uncompress that never ends when bound to processor WHICH (ALL: on
// every one); it says so by creating $STUBS/hung.<cpu>. It sleeps, or with
// spin it spins.
inline std::string hang_uncompress(const std::string& which, bool spin = false) {
    return std::string("stub_tool /usr/bin/uncompress '") + bound_cpu + "\n" +
           (which == "ALL" ? "" : "[ \"$cpus\" = " + which + " ] || exec /mnt/.stubs/uncompress.real \"$@\"\n") +
           "touch /mnt/.stubs/hung.$cpus\n" + (spin ? "while :; do :; done" : "exec sleep 1000") + "'\n";
}

// A compress that runs BODY instead of its work when bound to processor
// WHICH; the real one elsewhere.
inline std::string compress_on(const std::string& which, const std::string& body) {
    return std::string("stub_tool /usr/bin/compress '") + bound_cpu + "\n[ \"$cpus\" = " + which +
           " ] || exec /mnt/.stubs/compress.real \"$@\"\n" + body + "'\n";
}

// Validates $OUT/j against the shipped schema (python3-jsonschema).
inline const char* const validate_json =
    "\npython3 $SRC/tests/e2e/tolmk/sweep_check_json.py $SRC/tools/tolmk/sweep/sweep.schema.json $OUT/j "
    "|| echo 'json invalid'\n";

// Checks the shape of a metrics file $OUT/m.prom: HELP and TYPE before
// every family's series, each series once, a value and no time stamp.
inline const char* const check_prom = R"sh(
awk '
/^# HELP / { help[$3] = 1; next }
/^# TYPE / { if (!help[$3]) print "TYPE before HELP: " $3; type[$3] = $4; next }
/^#/ { print "comment: " $0; next }
{
  name = $1; sub(/\{.*/, "", name)
  if (!type[name]) print "no TYPE for " name
  if (seen[$1]++) print "repeated: " $1
  if (NF != 2) print "not name and value: " $0
}' $OUT/m.prom
)sh";

}  // namespace sweep_e2e

#endif

// Every command README.md shows is run here as the README shows it, or is
// pinned to the case that runs it. A command is a line of an indented
// block that starts with a prompt: "# " for root, "$ " for an ordinary
// user. The lines under it are its output as shown: each must come out, in
// that order ("... TEXT" ends a line, "..." stands for lines left out).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"
#include "zarvel_version.h"

namespace {

struct Shown {
    std::string prompt;  // "# " or "$ "
    std::string command;
    std::vector<std::string> output;
};

std::vector<Shown> readme_commands() {
    std::ifstream in(e2e::source_dir() + "/README.md");
    std::vector<Shown> out;
    std::string line;
    bool in_block = false;
    while (std::getline(in, line)) {
        const bool indented = line.rfind("    ", 0) == 0;
        if (!indented && !line.empty()) in_block = false;
        if (!indented) {
            // A blank line inside a block keeps it open; before a block it
            // only separates.
            if (line.empty() && in_block) continue;
            in_block = false;
            continue;
        }
        const std::string text = line.substr(4);
        if (text.rfind("# ", 0) == 0 || text.rfind("$ ", 0) == 0) {
            out.push_back({text.substr(0, 2), text.substr(2), {}});
            in_block = true;
        } else if (in_block && !out.empty()) {
            out.back().output.push_back(text);
        }
    }
    return out;
}

// How the suite runs a command: here in the sandbox (setup first, the
// programs from the staged tree on PATH, in the source tree), or in the
// case whose file holds the text.
struct Way {
    std::string prompt, command;
    int code = 0;               // when run here
    std::string setup;          // when run here
    std::string pin_file;       // when run elsewhere: a file of the source tree
    std::string pin_text;       // that holds this
};

const std::string deb = std::string("zarvel_") + ZARVEL_VERSION + "-1_amd64.deb";

// Settings, state and syslog of the case's own for the health check.
const char* const healthcheck_setup =
    "mount -t tmpfs -o mode=755 tmpfs /var/lib; [ ! -d /etc/zarvel ] || mount -t tmpfs tmpfs /etc/zarvel\n"
    "[ ! -e /dev/log ] || [ -L /dev/log ] || mount --bind /dev/null /dev/log\n";

const std::vector<Way> ways = {
    {"# ", "apt-get update && apt-get install -y make && make run", 0, "", "tests/e2e/minbase/minbase_test.sh",
     "first='apt-get update && apt-get install -y make && make run'"},
    {"# ", "make test", 0, "", "Makefile", "\ntest: "},
    {"# ", "make deb", 0, "", "tests/e2e/minbase/minbase_test.sh", "cd /root/zarvel && make deb"},
    {"# ", "apt install ./build-deb/" + deb, 0, "", "tests/e2e/minbase/minbase_test.sh",
     "apt-get install -y -qq /root/$(basename \"$deb\")"},
    {"# ", "tolmk sweep", 0, "", "", ""},
    {"# ", "tolmk sweep --cpus 0,1 -- -o count=20", 0, "", "", ""},
    {"# ", "tolmk sweep --cpus 0,1", 0, "", "", ""},
    {"# ", "systemctl enable --now zarvel-healthcheck.timer", 0, "", "tests/e2e/package/package_test.sh",
     "systemctl enable zarvel-healthcheck.timer"},
    {"# ", "zarvel-healthcheck --cpus 0,1 --duration 5", 0, healthcheck_setup, "", ""},
    // The operator's flow on a node with nothing on record (the cluster
    // case runs it on a drained node: tests/e2e/fleet/hooks_case.sh).
    {"# ", "zarvel-healthcheck --status", 0, healthcheck_setup, "", ""},
    {"# ", "zarvel-healthcheck --clear", 0, healthcheck_setup, "", ""},
    // Not bound to exactly one processor: every online one.
    {"# ", "zarvel -v", 5, "taskset -cp \"$(cat /sys/devices/system/cpu/online)\" $$ > /dev/null\n", "", ""},
    {"# ", "zarvel -v -o dev=cpu-unit0", 0, "", "", ""},
    {"$ ", "zarvel -v -o dev=cpu-unit0", 5, "", "", ""},
    {"# ", "zarvel -v -o dev=cpu-unit0", 5, "hide_tool /usr/bin/compress\n", "", ""},
    {"# ", "zarvel --version", 97, "", "", ""},
    {"# ", "tolmk swep", 127, "", "", ""},
    {"# ", "tolmk sweep -o count=5", 64, "", "", ""},
    {"$ ", "man ./zarvel/zarvel.1", 0, "", "", ""},
    {"$ ", "man ./tools/tolmk/tolmk.1", 0, "", "", ""},
    {"$ ", "man ./fleet/zarvel-healthcheck.8", 0, "", "", ""},
};

std::string read_source(const std::string& name) {
    std::ifstream in(e2e::source_dir() + "/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The shown lines come out in order; "..." lines are passed over and
// "... TEXT" is the end of a line.
std::string missing_output(const std::vector<std::string>& shown, const std::vector<std::string>& got) {
    size_t at = 0;
    for (const std::string& want : shown) {
        if (want == "...") continue;
        const bool tail = want.rfind("... ", 0) == 0;
        const std::string part = tail ? want.substr(4) : want;
        bool found = false;
        for (; at < got.size() && !found; ++at) {
            const std::string& g = got[at];
            found = tail ? g.size() >= part.size() && g.compare(g.size() - part.size(), part.size(), part) == 0
                         : g == part;
        }
        if (!found) return want;
    }
    return "";
}

TEST(Readme, ShowsOnlyCommandsTheSuiteRuns) {
    std::vector<Shown> shown = readme_commands();
    std::vector<std::string> listed, known;
    for (const Shown& s : shown) listed.push_back(s.prompt + s.command);
    for (const Way& w : ways) known.push_back(w.prompt + w.command);
    EXPECT_EQ(known, listed) << "README.md's commands and this case's list differ";
}

TEST(Readme, PinnedCommandsAreRunByTheirCases) {
    for (const Way& w : ways) {
        if (w.pin_file.empty()) continue;
        SCOPED_TRACE(w.command);
        EXPECT_NE(std::string::npos, read_source(w.pin_file).find(w.pin_text)) << w.pin_file << ": " << w.pin_text;
    }
}

TEST(Readme, CommandsRunAsShown) {
    std::vector<Shown> shown = readme_commands();
    ASSERT_EQ(ways.size(), shown.size());
    for (size_t i = 0; i < ways.size(); ++i) {
        const Way& w = ways[i];
        if (!w.pin_file.empty()) continue;
        SCOPED_TRACE(w.prompt + w.command);
        const std::string user = w.prompt == "$ " ? "as_user " : "";
        e2e::Run r = e2e::sandbox(w.setup + "cd $SRC && export PATH=$STAGE/bin:$PATH MANPAGER=cat MANWIDTH=80\n" +
                                  user + "bash -c '" + w.command + "' > /tmp/out 2>&1\necho $? > $OUT/rc\n" +
                                  "cp /tmp/out $OUT/out\n");
        EXPECT_EQ(std::to_string(w.code) + "\n", r.file("rc")) << r.file("out") << r.err;
        EXPECT_EQ("", missing_output(shown[i].output, e2e::lines(r.file("out")))) << r.file("out");
    }
}

}  // namespace

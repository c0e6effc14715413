#include "host.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "common/lines.h"
#include "common/read_file.h"

namespace tolmk {

namespace {

std::string read_small(const char* path, size_t limit, std::string_view end = {}) {
    return read_small_file(path, limit, O_NONBLOCK, end);
}

}  // namespace

std::string cpuinfo_field(std::string_view text, std::string_view key) {
    for (size_t at = 0; at < text.size();) {
        std::string_view line = next_line(text, at);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (trim(line.substr(0, colon)) == key) return trim(line.substr(colon + 1));
    }
    return "";
}

HostFacts read_host_facts() {
    HostFacts h;
    utsname u{};
    if (uname(&u) == 0) {
        h.host = u.nodename;
        h.kernel = u.release;
    }
    h.machine_id = trim(read_small("/etc/machine-id", 64));
    if (h.machine_id.empty()) h.machine_id = trim(read_small("/var/lib/dbus/machine-id", 64));
    // The first processor's entry is enough: the header names the model.
    // Each entry costs the kernel a look at that processor, so the rest is
    // not read.
    std::string cpuinfo = read_small("/proc/cpuinfo", 16384, "\n\n");
    h.cpu_model = cpuinfo_field(cpuinfo, "model name");
    if (h.cpu_model.empty()) h.cpu_model = cpuinfo_field(cpuinfo, "cpu");  // sparc, powerpc
    h.microcode = cpuinfo_field(cpuinfo, "microcode");
    return h;
}

}  // namespace tolmk

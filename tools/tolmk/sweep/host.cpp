#include "host.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "common/lines.h"
#include "common/read_file.h"

namespace tolmk {

namespace {

// At most limit bytes of a file, empty when it cannot be read; with an
// end, no more reads once the text holds it.
std::string read_small(const char* path, size_t limit, std::string_view end = {}) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "";
    std::string out;
    read_up_to(fd, out, limit, end);
    close(fd);
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return std::string(s);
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

namespace {

std::optional<uint64_t> leading_number(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr == s.data()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<uint64_t> meminfo_available(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        std::string_view line = next_line(text, at);
        if (line.rfind("MemAvailable:", 0) != 0) continue;
        std::optional<uint64_t> kb = leading_number(line.substr(13));
        if (!kb || *kb > UINT64_MAX / 1024) return std::nullopt;
        return *kb * 1024;
    }
    return std::nullopt;
}

std::optional<std::string> cgroup_path(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        std::string_view line = next_line(text, at);
        if (line.rfind("0::/", 0) == 0) return std::string(line.substr(3));
    }
    return std::nullopt;
}

std::optional<uint64_t> cgroup_room(std::string_view max, std::string_view current) {
    if (max.rfind("max", 0) == 0) return std::nullopt;
    std::optional<uint64_t> limit = leading_number(max), used = leading_number(current);
    if (!limit) return std::nullopt;
    const uint64_t u = used.value_or(0);
    return *limit > u ? *limit - u : 0;
}

std::optional<uint64_t> memory_room() {
    std::optional<uint64_t> room = meminfo_available(read_small("/proc/meminfo", 16384));
    std::optional<std::string> path = cgroup_path(read_small("/proc/self/cgroup", 4096));
    // The cgroup and each one above it: a parent's limit binds as well.
    while (path) {
        const std::string dir = "/sys/fs/cgroup" + (*path == "/" ? std::string() : *path);
        std::optional<uint64_t> r = cgroup_room(read_small((dir + "/memory.max").c_str(), 64),
                                                read_small((dir + "/memory.current").c_str(), 64));
        if (r) room = room ? std::min(*room, *r) : *r;
        if (*path == "/" || path->empty()) break;
        size_t slash = path->rfind('/');
        *path = slash == 0 || slash == std::string::npos ? "/" : path->substr(0, slash);
    }
    return room;
}

uint64_t instance_memory_bytes(uint64_t pattern_bytes) { return pattern_bytes / 10 * 33 + (1 << 20); }

}  // namespace tolmk

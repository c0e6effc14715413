/*
 * Collects descriptive facts about the machine and works out how many bytes of memory are still
 * free for use, both from small system files. The parsers take text as arguments, and the
 * functions that read files pass them what they read. A source that yields nothing gives an empty
 * string or no value, and the remaining sources are still used. For memory, each limit found can
 * only lower the result, so the tightest one decides.
 */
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

std::string read_small(const char* path, size_t limit, std::string_view end = {}) {
    return read_small_file(path, limit, O_NONBLOCK, end);
}

}  // namespace

// Keys are compared whole after trimming, so asking for "cpu" does not stop at "cpu family". Only
// the first colon splits the line; later ones stay in the value. The first match ends the search
// even when its value is empty.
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
    // If uname fails, host and kernel stay empty and the other facts are still gathered.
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

// Blanks are skipped here because from_chars does not skip them. Text after the digits is ignored,
// so "  2048 kB" gives 2048; no digits, a sign or a value beyond 64 bits gives nothing.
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
        // Checked before multiplying, so that a huge count cannot wrap to a small one.
        // "MemAvailable: 2048 kB" gives 2097152.
        if (!kb || *kb > UINT64_MAX / 1024) return std::nullopt;
        return *kb * 1024;
    }
    return std::nullopt;
}

std::optional<std::string> cgroup_path(std::string_view text, std::string_view controller) {
    for (size_t at = 0; at < text.size();) {
        std::string_view line = next_line(text, at);
        // "<id>:<controllers>:<path>"
        size_t first = line.find(':'), second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos || second + 1 >= line.size() || line[second + 1] != '/') continue;
        // In "4:cpu,memory:/a/b" first is 1 and second is 12, so list is "cpu,memory" and the path
        // is "/a/b". Further colons belong to the path.
        std::string_view list = line.substr(first + 1, second - first - 1);
        if (controller.empty()) {
            if (line.substr(0, first) == "0" && list.empty()) return std::string(line.substr(second + 1));
            continue;
        }
        // Whole names are compared between commas, so "memory" cannot match part of a longer name.
        // At the last name comma becomes list.size(), which pushes c past the end and stops the
        // loop.
        for (size_t c = 0; c <= list.size();) {
            size_t comma = list.find(',', c);
            if (comma == std::string_view::npos) comma = list.size();
            if (list.substr(c, comma - c) == controller) return std::string(line.substr(second + 1));
            c = comma + 1;
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> cgroup_room(std::string_view max, std::string_view current) {
    if (max.rfind("max", 0) == 0) return std::nullopt;
    std::optional<uint64_t> limit = leading_number(max), used = leading_number(current);
    if (!limit) return std::nullopt;
    // An unreadable usage counts as zero, which leaves the whole limit as room.
    const uint64_t u = used.value_or(0);
    // Usage at or above the limit gives 0; the unsigned subtraction would otherwise wrap to an
    // enormous room.
    return *limit > u ? *limit - u : 0;
}

namespace {

// The least room of the cgroup at path (under root) and of those above it.
std::optional<uint64_t> least_room(std::optional<std::string> path, const std::string& root, const char* limit,
                                   const char* usage) {
    std::optional<uint64_t> room;
    // Goes from the cgroup itself up to the root: "/a/b", "/a", "/". A level without a readable
    // limit leaves room as it is, and no path at all gives no value.
    while (path) {
        const std::string dir = root + (*path == "/" ? std::string() : *path);
        std::optional<uint64_t> r =
            cgroup_room(read_small((dir + "/" + limit).c_str(), 64), read_small((dir + "/" + usage).c_str(), 64));
        if (r) room = room ? std::min(*room, *r) : *r;
        // The root is left only after its own limit has been looked at; its parent would be "/"
        // again and the loop would not end.
        if (*path == "/" || path->empty()) break;
        size_t slash = path->rfind('/');
        *path = slash == 0 || slash == std::string::npos ? "/" : path->substr(0, slash);
    }
    return room;
}

// A missing value means no known bound, not zero, so the other one stands.
std::optional<uint64_t> least(std::optional<uint64_t> a, std::optional<uint64_t> b) {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

}  // namespace

std::optional<uint64_t> memory_room() {
    std::optional<uint64_t> room = meminfo_available(read_small("/proc/meminfo", 16384));
    const std::string cgroups = read_small("/proc/self/cgroup", 16384);
    // A parent's limit binds as well; version 1 and 2 may both be there.
    room = least(room, least_room(cgroup_path(cgroups), "/sys/fs/cgroup", "memory.max", "memory.current"));
    room = least(room, least_room(cgroup_path(cgroups, "memory"), "/sys/fs/cgroup/memory", "memory.limit_in_bytes",
                                  "memory.usage_in_bytes"));
    return room;
}

// Dividing first drops the last decimal digit of pattern_bytes. 1000000 gives 3300000 plus
// 1048576, so 4348576; below 10 only the fixed 1 MiB remains.
uint64_t instance_memory_bytes(uint64_t pattern_bytes) { return pattern_bytes / 10 * 33 + (1 << 20); }

}  // namespace tolmk

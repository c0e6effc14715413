#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/diag.h"

namespace tolmk {

namespace {

constexpr uint64_t page = 4096;
// The pid file, the lock files and the directories, whatever the count.
constexpr uint64_t fixed_room = 1 << 20;

uint64_t pages(uint64_t bytes) { return (bytes + page - 1) / page * page; }

// True when path is /tmp or lies under it.
bool under_tmp(const std::string& path) { return path == "/tmp" || path.rfind("/tmp/", 0) == 0; }

}  // namespace

uint64_t full_listing_bytes(uint64_t bytes) {
    uint64_t width = 1;
    for (uint64_t n = bytes; n >= 10; n /= 10) ++width;
    // "%*d %3o %3o\n"
    return bytes * (width + 9);
}

uint64_t record_queue_bytes(uint64_t instances) {
    constexpr uint64_t per_instance = 64 * 1024, most = 8 << 20;
    return std::min(most, std::max<uint64_t>(1, instances) * per_instance);
}

uint64_t private_tmp_bytes(uint64_t instances, uint64_t pattern_bytes) {
    // LZW codes are at most 16 bits and stand for at least one byte each:
    // a compressed file is at most twice its input and a 3-byte header.
    const uint64_t grown = 2 * pattern_bytes + 3;
    const uint64_t one = pages(pattern_bytes) + 2 * pages(grown) + pages(full_listing_bytes(pattern_bytes));
    return instances * one + fixed_room;
}

std::string tidy_path(const std::string& path) {
    std::string out;
    size_t at = 0;
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        at = slash == std::string::npos ? path.size() : slash + 1;
        if (part == "..") return "";
        if (part.empty() || part == ".") continue;
        out += "/" + part;
    }
    if (path.empty() || path[0] != '/') return out.empty() ? path : out.substr(1);
    return out.empty() ? "/" : out;
}

std::string path_inside(const std::string& path, const std::string& real) {
    const std::string tidy = tidy_path(path);
    const std::string& mapped = under_tmp(tidy) ? tidy : under_tmp(real) ? real : std::string();
    if (mapped.empty()) return path;
    return caller_tmp_inside + mapped.substr(4);
}

Sandbox::~Sandbox() {
    if (caller_tmp_ >= 0) close(caller_tmp_);
}

bool Sandbox::hold_caller_tmp(std::string& error) {
    caller_tmp_ = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (caller_tmp_ < 0) {
        error = std::string("cannot open /tmp: ") + strerror(errno);
        return false;
    }
    return true;
}

void Sandbox::enter(uint64_t tmp_bytes, const std::string& program) {
    program_ = program;
    std::string why;
    private_ = make(tmp_bytes, program, why);
    if (!private_) diag("no sandbox of its own (%s): the sweep runs in the host's /tmp and System V IPC", why.c_str());
}

void Sandbox::make_room_for_records(uint64_t bytes) {
    if (!private_) return;
    // The namespace's default for new queues: the kernel queue is made
    // after this. A value that cannot be read or written leaves the
    // default, which works, only slower.
    const char* path = "/proc/sys/kernel/msgmnb";
    FILE* f = fopen(path, "r+e");
    if (f == nullptr) return;
    unsigned long long now = 0;
    if (fscanf(f, "%llu", &now) == 1 && now < bytes) {
        rewind(f);
        fprintf(f, "%llu\n", static_cast<unsigned long long>(bytes));
    }
    fclose(f);
}

bool Sandbox::make(uint64_t tmp_bytes, const std::string& program, std::string& why) {
    auto failed = [&](const char* step) {
        why = std::string(step) + ": " + strerror(errno);
        return false;
    };
    // In a chroot whose root is not a mount point the mounts cannot be made
    // private, and a mount made there could propagate back to the host's
    // mount table: the sweep stays in the host's namespaces.
    struct statx root {};
    if (statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &root) == 0 && (root.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
        !(root.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
        why = "/ is not a mount point";
        return false;
    }
    if (caller_tmp_ < 0) {
        why = "/tmp is not open";
        return false;
    }
    // The program's path as the caller would run it, before anything moves.
    std::string absolute = program;
    if (!absolute.empty() && absolute[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return failed("getcwd");
        absolute = std::string(cwd) + "/" + absolute;
    }
    char real[PATH_MAX];
    const std::string inside = path_inside(absolute, realpath(program.c_str(), real) ? real : "");
    // Under the caller's /tmp, by its name or where it really lies.
    const bool under_caller_tmp = inside != absolute;

    // Both at once: a failure leaves the process in the host's namespaces.
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) return failed("unshare");
    // From here on the process has namespaces of its own, which nobody else
    // shares; a failure leaves the host's /tmp in place (the same files)
    // and a private IPC namespace, harmless to the sweep.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private mounts");
    // The caller's /tmp as this namespace has it (a bind takes its source
    // from the process's own namespace), for a program under it.
    const int old_tmp = under_caller_tmp ? open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (under_caller_tmp && old_tmp < 0) return failed("open /tmp");
    char options[96];
    snprintf(options, sizeof options, "mode=1777,uid=0,gid=0,size=%llu", static_cast<unsigned long long>(tmp_bytes));
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
        if (old_tmp >= 0) close(old_tmp);
        return failed("tmpfs on /tmp");
    }
    if (old_tmp >= 0) {
        // A program under the caller's /tmp: that /tmp, bound where the
        // instances reach it. Not recursively: the private tmpfs now sits
        // on the caller's /tmp and would come along.
        char source[64];
        snprintf(source, sizeof source, "/proc/self/fd/%d", old_tmp);
        const bool bound = mkdir(caller_tmp_inside, 0700) == 0 &&
                           mount(source, caller_tmp_inside, nullptr, MS_BIND, nullptr) == 0;
        const int err = errno;
        close(old_tmp);
        if (!bound) {
            why = std::string("cannot reach ") + program + " from the private /tmp: " + strerror(err);
            umount2("/tmp", MNT_DETACH);
            return false;
        }
    }
    program_ = inside;
    return true;
}

}  // namespace tolmk

#include "trust.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.h"

namespace tolmk::healthcheck {

namespace {

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// Others (group or world) may change it, and it is not sticky.
bool others_may_change(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

}  // namespace

namespace {

// The directory and those above it: none that others may change (unless
// sticky); owned by root all the way, or (outputs) the directory itself.
bool walk_up(const std::string& dir, bool all_roots, std::string& why) {
    std::string p = real_path(dir);
    if (p.empty()) {
        why = "cannot resolve " + dir + ": " + strerror(errno);
        return false;
    }
    for (bool first = true;; first = false) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0) {
            why = p + ": " + strerror(errno);
            return false;
        }
        if (!S_ISDIR(st.st_mode) || ((all_roots || first) && st.st_uid != 0) || others_may_change(st)) {
            why = p + " is not a directory only root can change";
            return false;
        }
        if (p == "/") return true;
        p = folder_of(p);
    }
}

}  // namespace

bool trusted_directories(const std::string& dir, std::string& why) { return walk_up(dir, true, why); }

bool trusted_settings(const std::string& file, std::string& why) {
    // The file the name leads to, and the directories of the name itself
    // (where a link could be swapped).
    std::string real = real_path(file);
    if (real.empty()) {
        why = "cannot resolve it: " + std::string(strerror(errno));
        return false;
    }
    struct stat st;
    if (lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = real + " is not root's alone";
        return false;
    }
    return trusted_directories(folder_of(real), why) && trusted_directories(folder_of(file), why);
}

bool output_directory(const std::string& file, std::string& why) {
    if (file.empty() || file[0] != '/') {
        why = file + " is not an absolute path";
        return false;
    }
    // Every component on the way: a link there must be root's.
    for (size_t at = 1; at < file.size();) {
        size_t slash = file.find('/', at);
        if (slash == std::string::npos) break;
        std::string prefix = file.substr(0, slash);
        struct stat st;
        if (lstat(prefix.c_str(), &st) != 0) {
            why = prefix + ": " + strerror(errno);
            return false;
        }
        if (S_ISLNK(st.st_mode) && st.st_uid != 0) {
            why = prefix + " is a link of another user";
            return false;
        }
        at = slash + 1;
    }
    // A system account may own a directory above (Debian's
    // /var/lib/prometheus is prometheus's), never the one written to.
    return walk_up(folder_of(file), false, why);
}

HeldDirectory::~HeldDirectory() {
    if (fd_ >= 0) close(fd_);
}

bool HeldDirectory::open(const std::string& dir, std::string& why) {
    if (fd_ >= 0) close(fd_);
    fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) why = dir + ": " + strerror(errno);
    return fd_ >= 0;
}

std::string HeldDirectory::path(const std::string& name) const {
    return "/proc/self/fd/" + std::to_string(fd_) + "/" + name;
}

int open_own_file(const std::string& file, int flags, std::string& why) {
    if (!output_directory(file, why)) return -1;
    int fd = open(file.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        why = file + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        why = file + " is not a file of root's alone (another user's, a device, or a hard link)";
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace tolmk::healthcheck

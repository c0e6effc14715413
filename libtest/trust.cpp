// Whose files the library takes its texts from. A privileged process
// (root, or started set-user-id, set-group-id or with file capabilities)
// trusts only what root owns (or, set-user-id, the program's owner: its
// effective user) and neither group nor others may write, in directories
// of the same kind all the way up, reached without a link that is not
// theirs: anything else would let another local user steer it. The user
// who started it is never a trusted owner of its texts. A process
// that is not privileged has nothing to lose to its own user, so it also
// trusts its user's files that only that user (and root) can change:
// writable by the group when that group is the user's private one.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal.h"

namespace {

// The user's private group: named like the user, with the user's id as its
// id, and no listed members. That no other account has it as its primary
// group is not checked: it would take enumerating every account, which a
// directory service (LDAP, sssd) may not allow.
bool private_group_of(uid_t uid, gid_t gid) {
    if (static_cast<uid_t>(gid) != uid) return false;
    std::vector<char> pbuf(16384), gbuf(16384);
    passwd pw{};
    passwd* pwp = nullptr;
    group gr{};
    group* grp = nullptr;
    if (getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &pwp) != 0 || pwp == nullptr) return false;
    // A group too large for the buffer has members: not a private one.
    if (getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &grp) != 0 || grp == nullptr) return false;
    if (gr.gr_name == nullptr || pw.pw_name == nullptr || strcmp(gr.gr_name, pw.pw_name) != 0) return false;
    return gr.gr_mem == nullptr || gr.gr_mem[0] == nullptr;
}

}  // namespace

bool trusted_owner(uid_t uid) { return uid == 0 || uid == getuid() || uid == geteuid(); }

bool privileged() { return geteuid() == 0 || getauxval(AT_SECURE) != 0; }

namespace {

// The owners whose texts a process takes: for a privileged one root, and
// the effective user only when it is not the one who started it.
bool text_owner(uid_t uid) {
    if (!privileged()) return trusted_owner(uid);
    return uid == 0 || (geteuid() != getuid() && uid == geteuid());
}

constexpr int max_links = 40;

// A walk from "/" by openat, one name at a time, never following a link
// by itself: the directory held is the one checked (trusted_node on its
// descriptor), and a link is followed only when its owner is a
// trusted one, its target walked in the same way. Relative paths start
// from the working directory's real path.
class Walk {
public:
    ~Walk() {
        if (fd_ >= 0) close(fd_);
    }
    Walk() = default;
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // Walks path; with keep_last its last name is opened by the caller
    // through open_last. False with errno (EACCES: refused by the rule).
    bool run(const char* path, bool keep_last) {
        std::string full = path;
        if (full.empty()) return fail(ENOENT);
        if (full[0] != '/') {
            char cwd[PATH_MAX];
            if (getcwd(cwd, sizeof cwd) == nullptr) return false;
            std::string joined(cwd);
            joined.append("/").append(path);
            full.swap(joined);
        }
        if (!restart()) return false;
        std::vector<std::string> names;
        push_names(full, names);
        while (!names.empty()) {
            std::string name = names.back();
            names.pop_back();
            if (name == ".") continue;
            if (name == "..") {
                // One descriptor at a time (a process may have few left):
                // the directory above is opened again, and checked again.
                if (sticky_.size() > 1) {
                    int up = openat(fd_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
                    struct stat st {};
                    if (up < 0 || fstat(up, &st) != 0) {
                        if (up >= 0) close(up);
                        return false;
                    }
                    close(fd_);
                    fd_ = up;
                    sticky_.pop_back();
                    sticky_.pop_back();
                    real_.resize(real_.rfind('/') == 0 ? 1 : real_.rfind('/'));
                    if (!pass(st)) return fail(EACCES);
                }
                continue;
            }
            int fd = openat(fd_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return false;
            struct stat st {};
            if (fstat(fd, &st) != 0) {
                close(fd);
                return false;
            }
            if (S_ISLNK(st.st_mode)) {
                if (!follow(fd, st, names)) return false;
                continue;
            }
            if (keep_last && names.empty()) {
                close(fd);
                last_ = name;
                return !sticky_.back() || fail(EACCES);
            }
            if (!S_ISDIR(st.st_mode)) {
                close(fd);
                return fail(ENOTDIR);
            }
            close(fd_);
            fd_ = fd;
            if (real_ != "/") real_.push_back('/');
            real_.append(name);
            if (!pass(st)) return fail(EACCES);
        }
        if (keep_last) return fail(EISDIR);
        return !sticky_.back() || fail(EACCES);
    }

    int open_last(int flags) const { return openat(fd_, last_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC); }
    const std::string& real() const { return real_; }

private:
    static bool fail(int err) {
        errno = err;
        return false;
    }

    bool restart() {
        if (fd_ >= 0) close(fd_);
        sticky_.clear();
        fd_ = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return false;
        real_.assign(1, '/');
        struct stat st {};
        if (fstat(fd_, &st) != 0) return false;
        return pass(st) || fail(EACCES);
    }

    // A directory on the way: trusted_node's, or a sticky one of a trusted
    // owner (/tmp), whose entries nobody else can replace; the directory
    // the walk ends in, or that holds the file, must not be the latter.
    bool pass(const struct stat& st) {
        const bool sticky = !trusted_node(st) && (st.st_mode & S_ISVTX) != 0 && text_owner(st.st_uid);
        sticky_.push_back(sticky);
        return sticky || trusted_node(st);
    }

    // The names of path, the first last (the walk pops from the back).
    static void push_names(const std::string& path, std::vector<std::string>& names) {
        std::vector<std::string> in;
        for (size_t at = 0; at <= path.size();) {
            size_t slash = path.find('/', at);
            if (slash == std::string::npos) slash = path.size();
            if (slash > at) in.push_back(path.substr(at, slash - at));
            at = slash + 1;
        }
        names.insert(names.end(), in.rbegin(), in.rend());
    }

    bool follow(int fd, const struct stat& st, std::vector<std::string>& names) {
        char target[PATH_MAX];
        ssize_t n = readlinkat(fd, "", target, sizeof target - 1);
        int err = errno;
        close(fd);
        if (!text_owner(st.st_uid)) return fail(EACCES);
        if (n <= 0) return fail(n < 0 ? err : ENOENT);
        if (++links_ > max_links) return fail(ELOOP);
        target[n] = '\0';
        if (target[0] == '/' && !restart()) return false;
        push_names(target, names);
        return true;
    }

    int fd_ = -1;               // the directory the walk is in
    std::vector<bool> sticky_;  // passed only as a sticky directory, per level
    std::string real_, last_;
    int links_ = 0;
};

}  // namespace

bool trusted_node(const struct stat& st) {
    if (!text_owner(st.st_uid) || (st.st_mode & S_IWOTH) != 0) return false;
    if ((st.st_mode & S_IWGRP) == 0) return true;
    return !privileged() && st.st_uid == getuid() && private_group_of(st.st_uid, st.st_gid);
}

bool trusted_directory(const char* dir, std::string* resolved) {
    if (dir == nullptr) return false;
    // Every directory from the top: one that others may change could have
    // its entries swapped.
    Walk w;
    if (!w.run(dir, false)) return false;
    *resolved = w.real();
    return true;
}

int open_walked(const char* path, int flags, bool* refused) {
    *refused = false;
    Walk w;
    if (w.run(path, true)) return w.open_last(flags);
    // Refused on the way: said (by the caller) only when there is a file
    // to refuse; a name that leads nowhere is not worth a WARNING.
    int err = errno;
    struct stat st {};
    *refused = err == EACCES && stat(path, &st) == 0 && S_ISREG(st.st_mode);
    errno = err;
    return -1;
}

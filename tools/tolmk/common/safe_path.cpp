/*
 * Walks an absolute path from "/" one name at a time, keeping an O_PATH descriptor for each
 * directory, so that the checks and the final open act on the same objects. Both entry points
 * build a Walk, call run first and use the directory on top only once it has succeeded. run takes
 * names off a queue: push stacks a directory and checks it, follow puts a link's target at the
 * front of the queue, and reached applies the stricter test to the last directory. The first
 * failure sets the reason and the error number and ends the walk.
 */
#include "common/safe_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace tolmk {

namespace {

constexpr int max_links = 40;

// Others (group or world) may change it, and it is not sticky.
bool others_may_change(const struct stat& st) {
    // 0775 gives true, 0755 and 1777 give false: in a sticky directory others may add names, but
    // not rename or remove an entry of root's.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// Empty names are dropped, so "/a//b/" gives a, b and a trailing slash does not count. The names
// go in front of what out holds: a link target "x/y" with z still to walk gives x, y, z.
void split_into(const std::string& path, std::deque<std::string>& out) {
    std::deque<std::string> names;
    for (size_t at = 0; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) names.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    out.insert(out.begin(), names.begin(), names.end());
}

// The directories held from "/" down to where the walk is.
class Walk {
public:
    Walk(const WalkRule& rule, std::string& why) : rule_(rule), why_(why) {}
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() {
        for (const Held& h : held_) close(h.fd);
    }

    // Walks path; with keep_last its last name is left for the caller in
    // last (a root's link there is followed by the rule when follow_last).
    bool run(const std::string& path, bool keep_last, std::string& last) {
        // Names are resolved from "/" alone; a relative path would depend on the working
        // directory, which this walk does not check.
        if (path.empty() || path[0] != '/') return fail(path + " is not an absolute path");
        if (!restart()) return false;
        std::deque<std::string> names;
        split_into(path, names);
        for (;;) {
            if (names.empty()) {
                if (keep_last) return fail(path + " is not a file name");
                return reached();
            }
            // A final "." or ".." is no name to open, so it falls through to the steps below; the
            // queue then runs empty and the path is refused as not a file name.
            if (keep_last && names.size() == 1 && names.front() != "." && names.front() != "..") {
                last = names.front();
                if (!rule_.follow_last) return reached();
                int fd = openat(top(), last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) return reached();  // missing: the caller's open says so
                struct stat st {};
                bool link = fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
                if (!link) {
                    close(fd);
                    return reached();
                }
                // The target takes the place of the last name, so the queue must be empty before
                // follow fills it. The target's own last name then comes through this same branch,
                // and a chain of links is checked link by link.
                names.clear();
                if (!follow(fd, st, last, names)) return false;
                continue;
            }
            std::string name = names.front();
            names.pop_front();
            if (name == ".") continue;
            if (name == "..") {
                // Going up returns to the parent descriptor already held and checked, not to
                // whatever ".." names now. The "/" entry stays, so "/.." is "/".
                if (held_.size() > 1) {
                    close(held_.back().fd);
                    held_.pop_back();
                }
                continue;
            }
            const std::string shown = here(name);
            // With O_PATH and O_NOFOLLOW a link is opened as itself, so the fstat below sees the
            // link and not its target.
            int fd = openat(top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return fail(shown + ": " + strerror(errno), errno);
            struct stat st {};
            if (fstat(fd, &st) != 0) {
                close(fd);
                return fail(shown + ": " + strerror(errno), errno);
            }
            if (S_ISLNK(st.st_mode)) {
                if (!follow(fd, st, name, names)) return false;
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                close(fd);
                return fail(shown + ": " + strerror(ENOTDIR), ENOTDIR);
            }
            if (!push(fd, st, shown)) return false;
        }
    }

    int top() const { return held_.back().fd; }
    const std::string& top_path() const { return held_.back().path; }
    std::string here(const std::string& name) const { return top_path() == "/" ? "/" + name : top_path() + "/" + name; }

    // The errno of the failure (EACCES for a refusal by the rule).
    int error() const { return err_; }

    // The directory reached, handed over to the caller.
    int take_top() {
        // Taking the entry off the stack keeps the destructor from closing the descriptor.
        // Afterwards top is the parent, so this must be the last use of the walk.
        int fd = held_.back().fd;
        held_.pop_back();
        return fd;
    }

private:
    // A directory on the stack: its descriptor, owned by the Walk, and the path it was reached by,
    // used for messages only.
    struct Held {
        int fd;
        std::string path;
    };

    // A refusal by the rule reads as EACCES; a failed call keeps its errno.
    bool fail(const std::string& why, int err = EACCES) {
        why_ = why;
        err_ = err;
        return false;
    }

    // Also used in mid-walk for an absolute link target. links_ is left as it is, so links that
    // lead back to "/" still run into the limit.
    bool restart() {
        for (const Held& h : held_) close(h.fd);
        held_.clear();
        int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(std::string("/: ") + strerror(errno), errno);
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            close(fd);
            return fail(std::string("/: ") + strerror(errno), errno);
        }
        return push(fd, st, "/");
    }

    // The descriptor is stacked before the check, so a refused directory is closed by the
    // destructor and callers need not close it.
    bool push(int fd, const struct stat& st, const std::string& shown) {
        held_.push_back({fd, shown});
        if (others_may_change(st) || (!rule_.any_owner_above && st.st_uid != 0))
            return fail(shown + " is not a directory only root can change");
        return true;
    }

    // The directory the walk ends in is root's, whoever owns those above.
    bool reached() {
        struct stat st {};
        // Needed on top of push's check, which lets a directory of any owner pass under
        // any_owner_above; here the owner must be root in either case.
        if (fstat(top(), &st) != 0) return fail(top_path() + ": " + strerror(errno), errno);
        if (st.st_uid != 0 || others_may_change(st))
            return fail(top_path() + " is not a directory only root can change");
        return true;
    }

    // A link (fd, O_PATH) in the directory on top: root's, or refused; its
    // target goes in front of the names still to walk.
    bool follow(int fd, const struct stat& st, const std::string& name, std::deque<std::string>& names) {
        // Takes over fd and closes it on every way out. The link itself is never stacked, so a
        // relative target goes on from the directory that holds it.
        const std::string shown = here(name);
        if (st.st_uid != 0) {
            close(fd);
            return fail(shown + " is a link of another user");
        }
        char target[PATH_MAX];
        ssize_t n = readlinkat(fd, "", target, sizeof target - 1);
        int err = errno;
        close(fd);
        if (n <= 0) return fail(shown + ": " + strerror(n < 0 ? err : ENOENT), n < 0 ? err : ENOENT);
        // Counted over the whole walk: the 40th link is still followed, the 41st ends it with
        // ELOOP, which also stops links that form a circle.
        if (++links_ > max_links) return fail(shown + ": " + strerror(ELOOP), ELOOP);
        target[n] = '\0';
        if (target[0] == '/' && !restart()) return false;
        split_into(target, names);
        return true;
    }

    const WalkRule& rule_;
    std::string& why_;
    std::vector<Held> held_;
    int links_ = 0;
    int err_ = 0;
};

}  // namespace

int open_safe_directory(const std::string& path, const WalkRule& rule, std::string& why) {
    int fd = -1, err = 0;
    {
        Walk w(rule, why);
        std::string unused;
        if (w.run(path, false, unused)) fd = w.take_top();
        else err = w.error();
    }
    // Set after the block, as the Walk's destructor closes descriptors and may change errno. On
    // success errno becomes 0.
    errno = err;
    return fd;
}

int open_safe(const std::string& path, int flags, mode_t mode, const WalkRule& rule, std::string& why, int* dir_fd) {
    if (dir_fd != nullptr) *dir_fd = -1;
    int fd = -1, err = 0;
    {
        Walk w(rule, why);
        std::string last;
        if (!w.run(path, true, last)) {
            err = w.error();
        } else if ((fd = openat(w.top(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)) < 0) {
            err = errno;
            why = w.here(last) + ": " + strerror(err);
        } else if (dir_fd != nullptr) {
            *dir_fd = w.take_top();
        }
    }
    errno = err;
    return fd;
}

}  // namespace tolmk

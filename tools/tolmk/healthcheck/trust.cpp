/*
 * Turns names into descriptors for a root process, or into a refusal with a reason. The functions
 * pick a WalkRule, have open_safe or open_safe_directory reach the name by it, and judge files by
 * fstat on the descriptor obtained, so a later change of the name does not alter what was judged.
 * Functions returning int leave closing to the caller; those returning bool close it themselves,
 * except HeldDirectory, which keeps it for path().
 */
#include "trust.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.h"
#include "common/read_file.h"
#include "common/safe_path.h"

namespace tolmk::healthcheck {

namespace {

constexpr WalkRule roots_all_the_way{false, true};
constexpr WalkRule output_rule{true, false};

// A regular file of root's alone, reached by the walk; opened with flags.
int open_roots_file(const std::string& file, int flags, std::string& why) {
    int fd = open_safe(file, flags, 0, roots_all_the_way, why);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !roots_alone(st)) {
        why = file + " is not root's alone";
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool trusted_directories(const std::string& dir, std::string& why) {
    int fd = open_safe_directory(dir, roots_all_the_way, why);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

int open_settings(const std::string& file, std::string& why) {
    // Non-blocking: a FIFO planted by root's mistake cannot hold the run.
    return open_roots_file(file, O_RDONLY | O_NONBLOCK | O_NOCTTY, why);
}

int open_program(const std::string& file, std::string& why) {
    int fd = open_roots_file(file, O_PATH, why);
    struct stat st;
    // The owner's execute bit is enough, the owner being root: 0755 has 0100 set, 0644 does not.
    if (fd >= 0 && (fstat(fd, &st) != 0 || (st.st_mode & S_IXUSR) == 0)) {
        why = file + " is not a program";
        close(fd);
        return -1;
    }
    return fd;
}

bool output_directory(const std::string& file, std::string& why) {
    if (file.empty() || file[0] != '/') {
        why = file + " is not an absolute path";
        return false;
    }
    // A system account may own a directory above (Debian's
    // /var/lib/prometheus is prometheus's), never the one written to.
    int fd = open_safe_directory(folder_of(file), output_rule, why);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

HeldDirectory::~HeldDirectory() {
    if (fd_ >= 0) close(fd_);
}

bool HeldDirectory::open(const std::string& dir, std::string& why, bool any_owner_above) {
    if (fd_ >= 0) close(fd_);
    // A failed open stores -1, so is_open() turns false and the descriptor just closed is not
    // closed again.
    fd_ = open_safe_directory(dir, any_owner_above ? output_rule : roots_all_the_way, why);
    return fd_ >= 0;
}

std::string HeldDirectory::path(const std::string& name) const {
    // The lookup starts at the held directory, not at its name: with fd_ 7, "f" becomes
    // "/proc/self/fd/7/f". This works only in a process that holds the descriptor.
    return "/proc/self/fd/" + std::to_string(fd_) + "/" + name;
}

int open_own_file(const std::string& file, int flags, std::string& why) {
    int fd = open_safe(file, flags | O_CREAT | O_NOCTTY | O_NONBLOCK, 0600, output_rule, why);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        why = file + " is not a file of root's alone (another user's, a device, or a hard link)";
        close(fd);
        return -1;
    }
    // O_NONBLOCK served only the opening, where a FIFO could stall; the caller's own flags, such
    // as O_APPEND, stay.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool read_own_record(const std::string& path, size_t limit, std::string& text, std::string& error) {
    text.clear();
    std::string why;
    int fd = open_safe(path, O_RDONLY | O_NONBLOCK, 0, WalkRule{false, false}, why);
    if (fd < 0) {
        // Tested at once, before another call can change errno; a record not yet written counts as
        // empty, not as an error.
        if (errno == ENOENT) return true;
        error = "cannot read " + path + ": " + why;
        return false;
    }
    struct stat st;
    // The mask 077 covers reading too: 0600 passes, while 0640 leaves 040 and is refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
        close(fd);
        error = path + " is not root's alone: not read";
        return false;
    }
    read_up_to(fd, text, limit);
    close(fd);
    return true;
}

}  // namespace tolmk::healthcheck

// Open first, then check what was opened: the way a root run reaches a
// path that other users may be able to swap under it (settings, outputs,
// the programs it runs).
//
// The walk starts at "/" and goes component by component with openat and
// O_NOFOLLOW from the directory held before, so what is checked (by fstat on
// the descriptor) is what is then used, whatever happens to the names on
// the way meanwhile. A symbolic link is followed only when root owns it; its
// target is walked by the same rule (at most 40 links). Every directory on
// the way must be one that nobody but its owner can change (not writable by
// group or others, unless sticky); the directory reached must be root's,
// and so must every one above it unless `any_owner_above` (Debian's
// /var/lib/prometheus is the prometheus account's).
//
// Failures come back as -1 with the reason in `why`, worded for a log line:
//   "<path> is a link of another user"
//   "<path> is not a directory only root can change"
//   "<path>: <strerror>"
// Not for signal handlers.
#ifndef TOLMK_COMMON_SAFE_PATH_H
#define TOLMK_COMMON_SAFE_PATH_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace tolmk {

struct WalkRule {
    bool any_owner_above = false;  // directories above the one reached may be anyone's
    bool follow_last = true;       // the last name may be root's link (false: never a link)
};

// The directory at path (absolute), O_PATH|O_DIRECTORY|O_CLOEXEC.
int open_safe_directory(const std::string& path, const WalkRule& rule, std::string& why);

// The file at path (absolute): its directory by the walk, the last name
// opened with flags | O_NOFOLLOW | O_CLOEXEC (mode when O_CREAT is given).
// The caller checks what it got with fstat. dir_fd, when given, receives
// the directory's descriptor (the caller closes it).
int open_safe(const std::string& path, int flags, mode_t mode, const WalkRule& rule, std::string& why,
              int* dir_fd = nullptr);

// A file of root's that nobody else may write.
inline bool roots_alone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

}  // namespace tolmk

#endif

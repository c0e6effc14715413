// A mount namespace of one's own whose mounts are all private, with / a
// mount point, also in a chroot: what every test that mounts anything
// starts in (in_private_ns, and the private-mounts program before the
// sandbox, the package case and the fuzz runs).
//
// In a chroot / is a directory of the host's root mount, which cannot be
// made private by its name (EINVAL), and a mount on it would propagate to
// the host when that mount is shared. So the copies in the new namespace
// are made private from its own root first (setns into itself, only to
// name them; nothing is read there), then the chroot is entered again and
// bound onto itself, so that it is a mount point like any root (a nested
// `unshare --mount` works too). Call it single-threaded (setns needs it).
#ifndef TESTS_SUPPORT_PRIVATE_MOUNTS_H
#define TESTS_SUPPORT_PRIVATE_MOUNTS_H

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace support {

// nullptr when done; else the step that failed (errno tells why). The
// working directory is kept.
inline const char* make_mounts_private() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return "cannot read the working directory";
    if (unshare(CLONE_NEWNS) != 0) return "cannot make a mount namespace";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno != EINVAL) return "cannot make the mounts private";
        // / is not a mount point: a chroot.
        int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        int self = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (root < 0 || self < 0) return "cannot open the root or /proc/self/ns/mnt";
        if (setns(self, CLONE_NEWNS) != 0) return "cannot reach the namespace's own root";
        close(self);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make the mounts private";
        if (fchdir(root) != 0 || chroot(".") != 0) return "cannot enter the root again";
        close(root);
        // Bind the root onto itself and make the new mount the root.
        int tree = open_tree(AT_FDCWD, "/", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
        if (tree < 0) return "cannot copy the root's mounts";
        if (move_mount(tree, "", AT_FDCWD, "/", MOVE_MOUNT_F_EMPTY_PATH) != 0) return "cannot bind the root onto itself";
        if (fchdir(tree) != 0 || chroot(".") != 0) return "cannot enter the bound root";
        close(tree);
    }
    if (chdir(cwd) != 0) return "cannot go back to the working directory";
    return nullptr;
}

}  // namespace support

#endif

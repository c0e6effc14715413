// private-mounts COMMAND [ARG...]: runs COMMAND in a mount namespace of its
// own whose mounts are all private, with / a mount point, so that what the
// command mounts (and its own `unshare --mount`) works and never reaches the
// namespace it was started from.
//
// In a chroot / is a directory of the host's root mount, which cannot be
// made private by its name (unshare fails with "cannot change root
// filesystem propagation"), and a mount on it would propagate to the host
// when that mount is shared. So the copies of this namespace are made
// private from its own root first (setns into itself, only to name them;
// nothing is read there), then the chroot is entered again and bound onto
// itself, so that it is a mount point like any root.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "private-mounts: %s: %s\n", what, strerror(errno));
    _exit(125);
}

// Binds the current root onto itself and makes the new mount the root.
void bind_root_onto_itself() {
    int tree = open_tree(AT_FDCWD, "/", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
    if (tree < 0) die("cannot copy the root's mounts");
    if (move_mount(tree, "", AT_FDCWD, "/", MOVE_MOUNT_F_EMPTY_PATH) != 0)
        die("cannot bind the root onto itself");
    if (fchdir(tree) != 0 || chroot(".") != 0 || chdir("/") != 0) die("cannot enter the bound root");
    close(tree);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs("usage: private-mounts COMMAND [ARG...]\n", stderr);
        return 64;
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) die("cannot read the working directory");
    if (unshare(CLONE_NEWNS) != 0) die("cannot make a mount namespace");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno != EINVAL) die("cannot make the mounts private");
        // / is not a mount point: a chroot.
        int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        int self = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (root < 0 || self < 0) die("cannot open the root or /proc/self/ns/mnt");
        if (setns(self, CLONE_NEWNS) != 0) die("cannot reach the namespace's own root");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("cannot make the mounts private");
        if (fchdir(root) != 0 || chroot(".") != 0) die("cannot enter the root again");
        close(root);
        close(self);
        bind_root_onto_itself();
    }
    if (chdir(cwd) != 0) die("cannot go back to the working directory");
    execvp(argv[1], argv + 1);
    fprintf(stderr, "private-mounts: cannot run %s: %s\n", argv[1], strerror(errno));
    return errno == ENOENT ? 127 : 126;
}

// private-mounts COMMAND [ARG...]: runs COMMAND in a mount namespace of its
// own whose mounts are all private, with / a mount point (private_mounts.h),
// so that what the command mounts, and its own `unshare --mount`, works
// also in a chroot and never reaches the namespace it was started from.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "private_mounts.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs("usage: private-mounts COMMAND [ARG...]\n", stderr);
        return 64;
    }
    if (const char* failed = support::make_mounts_private()) {
        fprintf(stderr, "private-mounts: %s: %s\n", failed, strerror(errno));
        return 125;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "private-mounts: cannot run %s: %s\n", argv[1], strerror(errno));
    return errno == ENOENT ? 127 : 126;
}

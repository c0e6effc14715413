// usage_floor: the least a program can do to print a text and exit.
//
//   usage_floor OUT-TEXT ERR-TEXT
//
// Linked statically; writes OUT-TEXT to standard output and ERR-TEXT to
// standard error, each in one write where the kernel allows, and exits 0.
// The benchmark hands it the exact text the diagnostic printed for -u.
#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace {

int put(int fd, const char* s) {
    size_t n = strlen(s);
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 1;
        s += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    return put(1, argv[1]) | put(2, argv[2]);
}

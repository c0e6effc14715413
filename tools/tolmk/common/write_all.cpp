/*
 * Loops over write(2), dropping the written front of the view each time, until nothing is left or
 * a write fails.
 */
#include "common/write_all.h"

#include <errno.h>
#include <unistd.h>

namespace tolmk {

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = write(fd, bytes.data(), bytes.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return -1;
        bytes.remove_prefix(static_cast<size_t>(w));
    }
    return 0;
}

}  // namespace tolmk

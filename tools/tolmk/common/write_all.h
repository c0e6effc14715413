// Writing a whole buffer to a descriptor, again after EINTR and after a
// short write. It calls write(2) only, so it is safe in a signal handler.
#ifndef TOLMK_COMMON_WRITE_ALL_H
#define TOLMK_COMMON_WRITE_ALL_H

#include <errno.h>
#include <unistd.h>

#include <string_view>

namespace tolmk {

// 0 when every byte was written; the errno of the write that failed; -1
// when a write wrote nothing.
inline int write_all(int fd, std::string_view bytes) {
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

#endif

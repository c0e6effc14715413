// Reading a small file whole, with a bound on what is kept.
#ifndef TOLMK_COMMON_READ_FILE_H
#define TOLMK_COMMON_READ_FILE_H

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace tolmk {

// Appends what fd gives to text until its end, or until text holds limit
// bytes or more (no read after that), or, with an end, until text holds
// that. 0, or the errno of a read that failed.
inline int read_up_to(int fd, std::string& text, size_t limit, std::string_view end = {}) {
    char buf[4096];  // a page: /proc files are made a page at a time
    while (text.size() < limit) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (!end.empty() && text.find(end) != std::string::npos) break;
    }
    return 0;
}

// At most limit bytes of the file at path, opened with O_RDONLY, O_CLOEXEC
// and flags; empty when it cannot be read. With an end, no more reads once
// the text holds it.
inline std::string read_small_file(const char* path, size_t limit, int flags = 0, std::string_view end = {}) {
    std::string out;
    int fd = open(path, O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return out;
    read_up_to(fd, out, limit, end);
    close(fd);
    if (out.size() > limit) out.resize(limit);
    return out;
}

}  // namespace tolmk

#endif

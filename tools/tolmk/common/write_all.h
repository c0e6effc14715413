// Writing a whole buffer to a descriptor, again after EINTR and after a
// short write. It calls write(2) only, so it is safe in a signal handler.
#ifndef TOLMK_COMMON_WRITE_ALL_H
#define TOLMK_COMMON_WRITE_ALL_H

#include <string_view>

namespace tolmk {

// 0 when every byte was written; the errno of the write that failed; -1
// when a write wrote nothing.
int write_all(int fd, std::string_view bytes);

}  // namespace tolmk

#endif

// The folder and the last name of a path, as the path spells them (no
// look at the file system).
#ifndef TOLMK_COMMON_PATHS_H
#define TOLMK_COMMON_PATHS_H

#include <string>

namespace tolmk {

// "a/b" -> "a", "/b" -> "/", "b" -> ".".
inline std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// "a/b" -> "b", "b" -> "b".
inline std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace tolmk

#endif

// A directory of the test's own under /tmp, removed with everything in it
// when the test ends.
#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace support {

class TempDir {
public:
    // /tmp/<prefix>.XXXXXX with the given mode (mkdtemp makes it 0700);
    // path() is empty when it could not be made.
    explicit TempDir(const std::string& prefix, mode_t mode = 0700) {
        std::string name = "/tmp/" + prefix + ".XXXXXX";
        if (mkdtemp(name.data()) == nullptr) return;
        path_ = name;
        if (mode != 0700) chmod(path_.c_str(), mode);
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const { return path_ + "/" + name; }
    // Removes everything in it, for the next case of a table.
    void clear() const {
        std::error_code ignored;
        if (path_.empty()) return;
        for (const auto& e : std::filesystem::directory_iterator(path_, ignored))
            std::filesystem::remove_all(e.path(), ignored);
    }

private:
    std::string path_;
};

}  // namespace support

#endif

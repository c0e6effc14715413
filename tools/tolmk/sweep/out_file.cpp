#include "out_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tolmk {

OutFile::~OutFile() {
    if (!stdout_ && fd_ >= 0) {
        ::close(fd_);
        unlink(temp_.c_str());
    }
}

bool OutFile::open(const std::string& path, std::string& error) {
    if (path == "-") {
        fd_ = 1;
        stdout_ = true;
        return true;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        error = path + " names a folder, not a file";
        return false;
    }
    std::string temp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot make a file in " + dir + " for " + path + ": " + strerror(errno);
        return false;
    }
    fchmod(fd, 0644);
    fd_ = fd;
    path_ = path;
    temp_ = name.data();
    return true;
}

bool OutFile::write(std::string_view text) {
    if (fd_ < 0 || failed_) return false;
    while (!text.empty()) {
        ssize_t w = ::write(fd_, text.data(), text.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            failed_ = true;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

bool OutFile::commit(std::string& error) {
    if (stdout_) return !failed_;
    if (fd_ < 0) return false;
    bool ok = !failed_ && fsync(fd_) == 0;
    int err = failed_ ? EIO : errno;
    ::close(fd_);
    fd_ = -1;
    if (ok && rename(temp_.c_str(), path_.c_str()) == 0) return true;
    if (ok) err = errno;
    unlink(temp_.c_str());
    error = "cannot write " + path_ + ": " + strerror(err);
    return false;
}

}  // namespace tolmk

#include "out_file.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace tolmk {

bool OutFile::open(const std::string& path, std::string& error) {
    if (path == "-") {
        stdout_ = true;
        return true;
    }
    return file_.open(path, 0644, error);
}

bool OutFile::write(std::string_view text) {
    if (failed_) return false;
    if (!stdout_) return !(failed_ = !file_.write(text));
    while (!text.empty()) {
        ssize_t w = ::write(1, text.data(), text.size());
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
    if (!stdout_) return file_.commit(error);
    if (failed_) error = std::string("cannot write to standard output: ") + strerror(EIO);
    return !failed_;
}

}  // namespace tolmk

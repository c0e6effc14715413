/*
 * Sends text either straight to descriptor 1 or into file_, and makes the first failed write
 * final: later writes return false at once, and error() keeps that first errno.
 */
#include "out_file.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "common/write_all.h"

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
    if (stdout_) {
        int err = write_all(1, text);
        err_ = err > 0 ? err : EIO;
        failed_ = err != 0;
    } else {
        failed_ = !file_.write(text);
        err_ = errno != 0 ? errno : EIO;
    }
    if (!failed_) err_ = 0;
    return !failed_;
}

bool OutFile::commit(std::string& error) {
    // Standard output has nothing left to put in place, so only an earlier failed write is
    // reported for it.
    if (!stdout_) return file_.commit(error);
    if (failed_) error = std::string("cannot write to standard output: ") + strerror(err_);
    return !failed_;
}

}  // namespace tolmk

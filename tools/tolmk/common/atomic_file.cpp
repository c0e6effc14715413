/*
 * Writes a file under a temporary name in its target folder and renames it into place once its
 * content has been flushed. open() creates the temporary file, write() appends to it, and commit()
 * syncs, closes and renames, in that order. A failed write is kept in write_errno_ and comes out
 * as commit()'s error. discard() drops whatever is still held, on failure, on reuse and at
 * destruction.
 */
#include "common/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/paths.h"
#include "common/write_all.h"

namespace tolmk {

namespace {

// Twelve random letters and digits for the temporary name.
std::string random_tag() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[12] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // getrandom cannot fail for 12 bytes once the pool is ready; the pid
        // and the clock make a name that O_EXCL still protects.
        unsigned long mix = static_cast<unsigned long>(getpid()) * 2654435761UL ^ static_cast<unsigned long>(time(nullptr));
        // Each byte takes the low eight bits after a further shift by three, so the twelve bytes
        // differ though they come from one number.
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(mix >>= 3);
    }
    std::string tag;
    // The - 1 leaves out the terminating NUL, so the index is 0 to 35: byte 200 gives 200 % 36 =
    // 20, the letter u.
    for (unsigned char b : bytes) tag += alphabet[b % (sizeof alphabet - 1)];
    return tag;
}

}  // namespace

AtomicFile::~AtomicFile() { discard(); }

// May run at any stage and more than once, as each member goes back to its empty value. The unlink
// works through dir_, so the folder is closed last.
void AtomicFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty() && dir_ >= 0) unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
    if (dir_ >= 0) ::close(dir_);
    dir_ = -1;
}

bool AtomicFile::open(const std::string& path, mode_t mode, std::string& error) {
    discard();
    path_ = path;
    write_errno_ = 0;
    if (path.empty() || path.back() == '/') {
        error = "'" + path + "' is not a file name";
        return false;
    }
    base_ = base_name(path);
    dir_ = ::open(folder_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) {
        error = "cannot create a new file beside " + path + ": " + strerror(errno);
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = "." + base_ + "." + random_tag() + ".tmp";
        int fd = openat(dir_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            // Recorded before fchmod, so that discard() can remove the file if that fails.
            fd_ = fd;
            temp_ = temp;
            // The mode asked for, whatever the umask (a metrics file others
            // could write would let them report for the node).
            if (fchmod(fd, mode) != 0) {
                error = "cannot create a new file beside " + path + ": " + strerror(errno);
                discard();
                return false;
            }
            return true;
        }
        if (errno != EEXIST) {
            // The message is built before discard(), whose system calls may change errno.
            error = "cannot create a new file beside " + path + ": " + strerror(errno);
            discard();
            return false;
        }
    }
    error = "cannot create a new file beside " + path + ": every name tried was taken";
    discard();
    return false;
}

bool AtomicFile::write(std::string_view bytes) {
    if (fd_ < 0 || write_errno_ != 0) return false;
    if (int err = write_all(fd_, bytes); err != 0) {
        // The stored value must not be 0, which stands for no error, nor negative, as strerror()
        // gets it later.
        write_errno_ = err > 0 ? err : EIO;
        return false;
    }
    return true;
}

bool AtomicFile::commit(std::string& error) {
    if (fd_ < 0) {
        error = "no file to write";
        return false;
    }
    int err = write_errno_;
    if (err == 0 && fsync(fd_) != 0) err = errno;
    // fd_ is given up before the close, so that discard() cannot close the same number again.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && renameat(dir_, temp_.c_str(), dir_, base_.c_str()) != 0) err = errno;
    if (err != 0) {
        error = "cannot write " + path_ + ": " + strerror(err);
        discard();
        return false;
    }
    // After the rename the temporary name is gone; clearing it keeps discard() from unlinking.
    temp_.clear();
    discard();
    return true;
}

bool write_file_atomically(const std::string& path, std::string_view text, mode_t mode, std::string& error) {
    AtomicFile file;
    if (!file.open(path, mode, error)) return false;
    // The result can be ignored, because commit() refuses to rename after a failed write.
    file.write(text);
    return file.commit(error);
}

}  // namespace tolmk

// A file tolmk writes for the user (the sweep's --json and metrics files),
// replaced as a whole: the content goes to a new file beside the name
// (O_CREAT|O_EXCL|O_NOFOLLOW, so nothing planted there is written through),
// is flushed to disk, and is renamed over the name. Whatever sits at the
// name, a symbolic link included, is replaced and never followed; a reader
// sees the old file or the new one, never a part. The folder is held by a
// descriptor from open() on, so the file lands where the name meant when it
// was opened, also after the process has moved to a mount namespace of its
// own (the sweep's sandbox).
//
// Not thread-safe per object; not for signal handlers.
#ifndef TOLMK_COMMON_ATOMIC_FILE_H
#define TOLMK_COMMON_ATOMIC_FILE_H

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tolmk {

class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFile();

    // Creates the temporary file for path, with mode (set with fchmod, so
    // the umask does not change it).
    // False with the reason in error.
    bool open(const std::string& path, mode_t mode, std::string& error);
    // Appends bytes; false (and the error kept for commit) when it fails.
    bool write(std::string_view bytes);
    // fsync, close, rename into place. False with the reason in error; the
    // name is then left as it was.
    bool commit(std::string& error);

    int fd() const { return fd_; }

private:
    void discard();

    int dir_ = -1;  // the folder, O_PATH
    int fd_ = -1;
    int write_errno_ = 0;
    std::string path_;
    std::string base_;  // the name in the folder
    std::string temp_;  // the temporary file's name in the folder
};

// The whole text to path at once, as above.
bool write_file_atomically(const std::string& path, std::string_view text, mode_t mode, std::string& error);

}  // namespace tolmk

#endif

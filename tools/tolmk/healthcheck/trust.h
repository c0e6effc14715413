// Where a root run may read, write and run: a name leads to a file only
// root can change, and what it writes never goes through a link or into a
// directory that someone else planted or may change. Every name is reached
// by the walk of common/safe_path.h, and what is checked is the descriptor
// that is then used.
//
//   trusted_directories  the directory and every one above it are root's,
//                        and none may be changed by anyone else (one that
//                        others may write must be sticky)
//   open_settings        a regular file of root's that nobody else may
//                        write, named through trusted directories (a link
//                        on the way only root's); opened for reading
//   open_program         the same for a program to run (O_PATH, for
//                        execveat: what was checked is what runs)
//   output_directory     the directory an output file goes to: no link of
//                        another user on the way, root's and changed by
//                        nobody else; those above it changed by none but
//                        their owners
//   open_own_file        opens (creating it 0600) a file of root's in a
//                        trusted directory to append or lock: never through
//                        a link, never another user's file or a hard link
// False (or -1) with the reason.
#ifndef TOLMK_HEALTHCHECK_TRUST_H
#define TOLMK_HEALTHCHECK_TRUST_H

#include <string>

namespace tolmk::healthcheck {

// A directory held open from the moment it was checked: what is written
// later goes there whatever happens to the names on the way (or to the
// mount namespace the process is in by then), through path().
class HeldDirectory {
public:
    HeldDirectory() = default;
    HeldDirectory(const HeldDirectory&) = delete;
    HeldDirectory& operator=(const HeldDirectory&) = delete;
    ~HeldDirectory();
    // The directory by the walk: trusted_directories' rule, or with
    // any_owner_above output_directory's.
    bool open(const std::string& dir, std::string& why, bool any_owner_above = false);
    bool is_open() const { return fd_ >= 0; }
    // "/proc/self/fd/N/NAME": the name in the directory held.
    std::string path(const std::string& name) const;

private:
    int fd_ = -1;
};

bool trusted_directories(const std::string& dir, std::string& why);
int open_settings(const std::string& file, std::string& why);
int open_program(const std::string& file, std::string& why);
bool output_directory(const std::string& file, std::string& why);
int open_own_file(const std::string& file, int flags, std::string& why);
// Reads up to limit bytes of a record of the check's own (the state, the
// fault record, the jobs' history): reached by the safe walk, a regular
// file of root's that nobody else may read or write. A missing file is
// true with text empty; anything else that is wrong is false with error.
bool read_own_record(const std::string& path, size_t limit, std::string& text, std::string& error);

}  // namespace tolmk::healthcheck

#endif
